#pragma once
// Measures what the code under test asks of the heap while a meter is alive: the total of all
// requests, the largest single one, and the most held at once (in malloc's usable sizes, of
// blocks allocated while the meter is alive; freeing an older block lowers what is held). Linking this file replaces the global operator new and
// delete of the executable (they forward to malloc and free, so sanitizers still see every
// block); only the unit test executable uses it.

#include <cstdint>

namespace qel_package::testing {

class AllocationMeter {
 public:
  AllocationMeter() noexcept;
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  [[nodiscard]] std::uint64_t total_bytes() const noexcept;
  [[nodiscard]] std::uint64_t largest_bytes() const noexcept;
  [[nodiscard]] std::uint64_t peak_bytes() const noexcept;
};

}  // namespace qel_package::testing
