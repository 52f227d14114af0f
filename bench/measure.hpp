#pragma once
// What the benchmarks measure besides time: minor page faults (fresh memory touched) and the
// bytes allocated through operator new, which this binary counts by replacing the global
// operator new and delete (the library itself never does).

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace qel_bench {

// Minor page faults of this process so far.
[[nodiscard]] std::int64_t minor_faults();
[[nodiscard]] std::int64_t page_bytes();

// Counts the bytes allocated through operator new while it exists (outside such a window
// allocation is not slowed by counting): peak() is the most that was held at once beyond
// what was held when the window opened.
class AllocationWindow {
 public:
  AllocationWindow();
  ~AllocationWindow();
  AllocationWindow(const AllocationWindow&) = delete;
  AllocationWindow& operator=(const AllocationWindow&) = delete;
  [[nodiscard]] std::int64_t peak() const;
};

struct Cost {
  double seconds = 0;
  double faults = 0;
};

// CPU time of this thread, user and system: the kernel's work on fresh pages counts, time
// spent waiting for a core on a busy machine does not.
[[nodiscard]] double cpu_seconds();

// Runs body once and returns its CPU time and minor page faults.
template <class Body>
Cost cost_of(Body&& body) {
  const std::int64_t faults_before = minor_faults();
  const double start = cpu_seconds();
  body();
  const double stop = cpu_seconds();
  const std::int64_t faults_after = minor_faults();
  return {stop - start, static_cast<double>(faults_after - faults_before)};
}

// How page faults relate to the reference size given to Paired::report.
enum class FaultFigure {
  None,            // faults are only shown
  BeyondBaseline,  // (operation - baseline) fresh bytes / reference
  Absolute,        // operation fresh bytes / reference
};

// Whether each iteration starts with freed memory handed back to the system, so that fresh
// pages are fresh in every iteration as they are in a process that runs the operation once.
enum class Fresh { Keep, Trim };

// While it exists malloc serves even the largest blocks from the heap instead of fresh
// mmap'd pages (which past M_MMAP_THRESHOLD, 32 MiB at most, it would map and unmap on every
// call), so that freed memory is reused by the next iteration: for the record benchmarks,
// which measure the work on a warm heap at sizes on both sides of that threshold.
class WarmHeap {
 public:
  WarmHeap();
  ~WarmHeap();
  WarmHeap(const WarmHeap&) = delete;
  WarmHeap& operator=(const WarmHeap&) = delete;
};

// An operation and its baseline, both run in every iteration on the same input (alternating
// which goes first). The operation's time is the iteration time; the baseline's time, the
// ratio and the page faults of both become counters.
class Paired {
 public:
  Paired(benchmark::State& state, Fresh fresh) : state_(state), fresh_(fresh) {}

  template <class Operation, class Baseline>
  void iteration(Operation&& operation, Baseline&& baseline) {
    start_iteration();
    Cost op;
    Cost base;
    if (iterations_ % 2 == 0) {
      op = cost_of(operation);
      refresh();
      base = cost_of(baseline);
    } else {
      base = cost_of(baseline);
      refresh();
      op = cost_of(operation);
    }
    finish_iteration(op, base);
  }

  // An operation without a baseline (records per second).
  template <class Operation>
  void iteration(Operation&& operation) {
    start_iteration();
    finish_iteration(cost_of(operation), Cost{});
  }

  // Sets the counters; reference_bytes is what FaultFigure divides by.
  void report(FaultFigure figure, double reference_bytes);

 private:
  void start_iteration();
  void refresh();
  void finish_iteration(const Cost& op, const Cost& base);

  benchmark::State& state_;
  Fresh fresh_;
  std::int64_t iterations_ = 0;
  std::vector<Cost> ops_;
  std::vector<Cost> bases_;
};

}  // namespace qel_bench
