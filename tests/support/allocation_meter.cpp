/*
 * Replaces the global operator new and delete so that every heap request passes through one set of
 * process-wide atomics. An AllocationMeter's constructor zeroes the counters and turns metering
 * on. allocate then adds each request's size to the totals, and the usable size of each block it
 * got to held and peak; release takes that usable size back off before freeing. An
 * AllocationFailure counts requests from zero and turns the chosen one into a failure. The state
 * is global, so constructing a second meter or failure resets the counts of one already alive.
 */
#include "allocation_meter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <algorithm>

namespace qel_package::testing {
namespace {

std::atomic<bool> metering{false};
std::atomic<std::uint64_t> total{0};
std::atomic<std::uint64_t> largest{0};
// Held blocks in malloc's usable sizes, the one size known again when a block is freed.
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

// Lock-free maximum: a failed compare-exchange reloads seen with the current value, and the loop
// stops once value is no longer above it, so the stored maximum only grows.
void raise_to(std::atomic<std::uint64_t>& maximum, std::uint64_t value) noexcept {
  std::uint64_t seen = maximum.load(std::memory_order_relaxed);
  while (value > seen && !maximum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// total and largest count the requested size even when malloc returned null, while held and peak
// use the usable size, which can exceed the request.
void note(std::size_t size, void* block) noexcept {
  if (!metering.load(std::memory_order_relaxed)) return;
  total.fetch_add(size, std::memory_order_relaxed);
  raise_to(largest, size);
  if (block == nullptr) return;
  // fetch_add returns the old value, so the usable size is added once more to get the new total
  // held.
  const auto now = held.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed) +
                   static_cast<std::int64_t>(malloc_usable_size(block));
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// A block allocated before metering began is still subtracted here, which can push held below
// zero; peak_bytes clamps that case to 0.
void release(void* block) noexcept {
  if (block != nullptr && metering.load(std::memory_order_relaxed)) {
    held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  }
  std::free(block);
}

std::atomic<bool> failure_armed{false};
std::atomic<std::uint64_t> requests{0};
std::atomic<std::uint64_t> failing_request{0};
std::atomic<bool> failure_struck{false};

// Counts the request while a failure is armed; true for the one that must fail.
bool must_fail() noexcept {
  if (!failure_armed.load(std::memory_order_relaxed)) return false;
  // Every request made while armed advances the counter: with failing 2, the third request fails
  // and the fourth and later ones are served.
  if (requests.fetch_add(1, std::memory_order_relaxed) != failing_request.load(std::memory_order_relaxed)) return false;
  failure_struck = true;
  return true;
}

void* allocate(std::size_t size) {
  if (must_fail()) throw std::bad_alloc();
  // Zero-size requests ask malloc for 1 byte, so that operator new still returns a distinct
  // non-null block.
  void* block = std::malloc(size == 0 ? 1 : size);
  note(size, block);
  if (block) return block;
  throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t size) noexcept {
  if (must_fail()) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  note(size, block);
  return block;
}

}  // namespace

// The counters are cleared before metering is switched on, so no request is noted into stale
// values.
AllocationMeter::AllocationMeter() noexcept {
  total = 0;
  largest = 0;
  held = 0;
  peak = 0;
  metering = true;
}

AllocationMeter::~AllocationMeter() { metering = false; }

std::uint64_t AllocationMeter::total_bytes() const noexcept { return total.load(); }
std::uint64_t AllocationMeter::largest_bytes() const noexcept { return largest.load(); }
std::uint64_t AllocationMeter::peak_bytes() const noexcept {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(peak.load(), 0));
}

AllocationFailure::AllocationFailure(std::uint64_t failing) noexcept {
  requests = 0;
  failing_request = failing;
  failure_struck = false;
  failure_armed = true;
}

AllocationFailure::~AllocationFailure() { failure_armed = false; }

bool AllocationFailure::struck() const noexcept { return failure_struck.load(); }

}  // namespace qel_package::testing

void* operator new(std::size_t size) { return qel_package::testing::allocate(size); }
void* operator new[](std::size_t size) { return qel_package::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return qel_package::testing::allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return qel_package::testing::allocate_nothrow(size);
}
void operator delete(void* block) noexcept { qel_package::testing::release(block); }
void operator delete[](void* block) noexcept { qel_package::testing::release(block); }
void operator delete(void* block, std::size_t) noexcept { qel_package::testing::release(block); }
void operator delete[](void* block, std::size_t) noexcept { qel_package::testing::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { qel_package::testing::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { qel_package::testing::release(block); }
