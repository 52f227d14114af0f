#include "allocation_meter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qel_package::testing {
namespace {

std::atomic<bool> metering{false};
std::atomic<std::uint64_t> total{0};
std::atomic<std::uint64_t> largest{0};

void note(std::size_t size) noexcept {
  if (!metering.load(std::memory_order_relaxed)) return;
  total.fetch_add(size, std::memory_order_relaxed);
  std::uint64_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) {
  note(size);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t size) noexcept {
  note(size);
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

AllocationMeter::AllocationMeter() noexcept {
  total = 0;
  largest = 0;
  metering = true;
}

AllocationMeter::~AllocationMeter() { metering = false; }

std::uint64_t AllocationMeter::total_bytes() const noexcept { return total.load(); }
std::uint64_t AllocationMeter::largest_bytes() const noexcept { return largest.load(); }

}  // namespace qel_package::testing

void* operator new(std::size_t size) { return qel_package::testing::allocate(size); }
void* operator new[](std::size_t size) { return qel_package::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return qel_package::testing::allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return qel_package::testing::allocate_nothrow(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
