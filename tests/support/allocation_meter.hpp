#pragma once
// Measures what the code under test asks of the heap while a meter is alive: the total of all
// requests, the largest single one, and the most held at once (in malloc's usable sizes, of
// blocks allocated while the meter is alive; freeing an older block lowers what is held); and
// makes one chosen request fail. Linking this file replaces the global operator new and
// delete of the executable (they forward to malloc and free, so sanitizers still see every
// block); only the unit test executable uses it. Neither reaches what calls malloc itself
// (zstd, libcrypto, the message runtime's segments).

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

// While alive, makes request number failing to operator new (counted from 0 at construction)
// fail as memory exhaustion does: std::bad_alloc, or null from the nothrow forms. Every other
// request, later ones included, is served.
class AllocationFailure {
 public:
  explicit AllocationFailure(std::uint64_t failing) noexcept;
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;

  // Whether the failing request was made, and so failed.
  [[nodiscard]] bool struck() const noexcept;
};

}  // namespace qel_package::testing
