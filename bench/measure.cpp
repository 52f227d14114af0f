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

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void* counted_allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t) ? std::malloc(size)
                                                   : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) return nullptr;
  const std::int64_t now = live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                                std::memory_order_relaxed) +
                           static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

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
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::int64_t page_bytes() { return sysconf(_SC_PAGESIZE); }

namespace allocations {
std::int64_t live() { return live_bytes.load(std::memory_order_relaxed); }
void reset_peak() { peak_bytes.store(live(), std::memory_order_relaxed); }
std::int64_t peak() { return peak_bytes.load(std::memory_order_relaxed); }
}  // namespace allocations

void Paired::start_iteration() {
  if (fresh_ == Fresh::Trim) malloc_trim(0);
}

void Paired::finish_iteration(const Cost& op, const Cost& base) {
  state_.SetIterationTime(op.seconds);
  op_ += op;
  base_ += base;
  ++iterations_;
}

void Paired::report(FaultFigure figure, double reference_bytes) {
  const double n = static_cast<double>(std::max<std::int64_t>(iterations_, 1));
  const double page = static_cast<double>(page_bytes());
  auto& counters = state_.counters;
  counters["op_s"] = op_.seconds / n;
  counters["faults"] = op_.faults / n;
  if (base_.seconds > 0) {
    counters["baseline_s"] = base_.seconds / n;
    counters["ratio"] = op_.seconds / base_.seconds;
    counters["baseline_faults"] = base_.faults / n;
  }
  counters["reference_bytes"] = reference_bytes;
  if (figure != FaultFigure::None && reference_bytes > 0) {
    const double faults = figure == FaultFigure::BeyondBaseline ? op_.faults - base_.faults : op_.faults;
    counters["fresh_ratio"] = faults / n * page / reference_bytes;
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
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return qel_bench::counted_allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return qel_bench::counted_allocate(size, 0);
}
void operator delete(void* p) noexcept { qel_bench::counted_free(p); }
void operator delete[](void* p) noexcept { qel_bench::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { qel_bench::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { qel_bench::counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { qel_bench::counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { qel_bench::counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { qel_bench::counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { qel_bench::counted_free(p); }
