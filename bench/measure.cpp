/*
 * Counts heap bytes and turns paired timings into benchmark counters. Replacing the global
 * operator new and delete sends every allocation in the binary through counted_allocate and
 * counted_free. These add or subtract each block's usable size in shared atomic counters only
 * while an AllocationWindow has counting switched on, and opening a window resets both counters.
 * Paired stores each iteration's operation and baseline costs, and report folds them into medians
 * over alternating pairs. WarmHeap and Paired's Trim mode tune glibc's malloc through mallopt and
 * malloc_trim.
 */
#include "measure.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace qel_bench {
namespace {

// One thread allocates at a time while a window is open; relaxed atomics keep the counters
// sound anyway.
std::atomic<bool> counting{false};
// Frees inside a window subtract even for blocks allocated before it opened, so live_bytes can go
// below zero; peak_bytes starts at zero and only rises.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void* counted_allocate(std::size_t size, std::size_t alignment) {
  // A zero-size request gets one byte, so operator new still returns a distinct non-null pointer.
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return p;
  // The usable size, which can exceed the request, is what counted_free subtracts too, so a block
  // counted in both calls nets to zero.
  const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = live_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  // A failed compare reloads peak, so the loop ends once peak is at least now, whether stored here
  // or by another thread.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    // The block's size is read before std::free, while it is still allocated.
    live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}

// Plain operator new passes alignment 0, which takes the malloc path.
void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  if (void* p = counted_allocate(size, alignment)) return p;
  throw std::bad_alloc();
}

}  // namespace

std::int64_t minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // The calling thread's CPU clock, so time spent on other threads or waiting for a core is not
  // counted.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::int64_t page_bytes() { return sysconf(_SC_PAGESIZE); }

AllocationWindow::AllocationWindow() {
  live_bytes.store(0, std::memory_order_relaxed);
  peak_bytes.store(0, std::memory_order_relaxed);
  // The counters are zeroed before counting is switched on, so the first counted allocation starts
  // from zero.
  counting.store(true, std::memory_order_relaxed);
}

AllocationWindow::~AllocationWindow() { counting.store(false, std::memory_order_relaxed); }

std::int64_t AllocationWindow::peak() const { return peak_bytes.load(std::memory_order_relaxed); }

// glibc's default limit on the number of mmap'd blocks.
constexpr int DEFAULT_MMAP_MAX = 65536;

// M_MMAP_MAX of 0 stops malloc from mmap'ing blocks. The destructor sets glibc's default back
// instead of any earlier setting.
WarmHeap::WarmHeap() { mallopt(M_MMAP_MAX, 0); }
WarmHeap::~WarmHeap() { mallopt(M_MMAP_MAX, DEFAULT_MMAP_MAX); }

void Paired::start_iteration() { refresh(); }

void Paired::refresh() {
  // With Trim, malloc_trim(0) hands freed heap memory back to the system before each timed run.
  if (fresh_ == Fresh::Trim) malloc_trim(0);
}

void Paired::finish_iteration(const Cost& op, const Cost& base) {
  // The operation's CPU seconds, not wall time, are given to the benchmark library as this
  // iteration's time.
  state_.SetIterationTime(op.seconds);
  ops_.push_back(op);
  bases_.push_back(base);
  ++iterations_;
}

namespace {

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  // {3, 1, 2, 4} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <class Field>
double median_of(const std::vector<Cost>& costs, Field field) {
  std::vector<double> values;
  for (const Cost& cost : costs) values.push_back(field(cost));
  return median(values);
}

}  // namespace

void Paired::report(FaultFigure figure, double reference_bytes) {
  if (ops_.empty()) return;
  // Figures over pairs of iterations, one with the operation first and one with the baseline
  // first, so that whatever the second of the two gains from the first cancels out; then the
  // median over the pairs, so that a burst of load on a busy machine does not count.
  const std::size_t step = ops_.size() >= 2 ? 2 : 1;
  std::vector<Cost> op_pairs;
  std::vector<Cost> base_pairs;
  // Iterations are averaged two at a time: five iterations give pairs (0, 1) and (2, 3), and the
  // fifth is dropped.
  for (std::size_t i = 0; i + step <= ops_.size(); i += step) {
    Cost op;
    Cost base;
    for (std::size_t j = i; j < i + step; ++j) {
      op.seconds += ops_[j].seconds / static_cast<double>(step);
      op.faults += ops_[j].faults / static_cast<double>(step);
      base.seconds += bases_[j].seconds / static_cast<double>(step);
      base.faults += bases_[j].faults / static_cast<double>(step);
    }
    op_pairs.push_back(op);
    base_pairs.push_back(base);
  }
  std::vector<double> ratios;
  std::vector<double> fresh_faults;
  for (std::size_t i = 0; i < op_pairs.size(); ++i) {
    // A zero baseline gives an infinite or undefined ratio here, which is reported only under the
    // check below.
    ratios.push_back(op_pairs[i].seconds / base_pairs[i].seconds);
    fresh_faults.push_back(op_pairs[i].faults - (figure == FaultFigure::BeyondBaseline ? base_pairs[i].faults : 0));
  }

  auto& counters = state_.counters;
  counters["op_s"] = median_of(op_pairs, [](const Cost& c) { return c.seconds; });
  counters["faults"] = median_of(op_pairs, [](const Cost& c) { return c.faults; });
  // An iteration without a baseline leaves the baseline's Cost at zero, so the baseline counters
  // and the ratio are left out; only the first pair is checked.
  if (base_pairs.front().seconds > 0) {
    counters["baseline_s"] = median_of(base_pairs, [](const Cost& c) { return c.seconds; });
    counters["baseline_faults"] = median_of(base_pairs, [](const Cost& c) { return c.faults; });
    counters["ratio"] = median(ratios);
  }
  counters["reference_bytes"] = reference_bytes;
  if (figure != FaultFigure::None && reference_bytes > 0) {
    // Fault count times page size is the fresh bytes: a median of 256 faults on 4096-byte pages
    // against 1 MiB of reference gives 1.0.
    counters["fresh_ratio"] = median(fresh_faults) * static_cast<double>(page_bytes()) / reference_bytes;
  }
}

}  // namespace qel_bench

// Counting replacements of the global allocation functions (benchmark binary only).
void* operator new(std::size_t size) { return qel_bench::allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return qel_bench::allocate_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t al) {
  return qel_bench::allocate_or_throw(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return qel_bench::allocate_or_throw(size, static_cast<std::size_t>(al));
}
// The nothrow forms return null on failure instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return qel_bench::counted_allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return qel_bench::counted_allocate(size, 0);
}
// Every delete form goes to std::free, which releases blocks from both malloc and aligned_alloc;
// the size and alignment arguments are not needed.
void operator delete(void* p) noexcept { qel_bench::counted_free(p); }
void operator delete[](void* p) noexcept { qel_bench::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { qel_bench::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { qel_bench::counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { qel_bench::counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { qel_bench::counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { qel_bench::counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { qel_bench::counted_free(p); }
