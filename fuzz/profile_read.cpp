// ProfileReport::read on arbitrary bytes; what it accepts must write and read back equal.

#include <span>

#include "harnesses.hpp"
#include "qel_package/profile.hpp"

namespace qel_package::fuzz {

int profile_read(const std::uint8_t* data, std::size_t size) {
  const auto report = ProfileReport::read(std::span(data, size));
  if (!report) return 0;
  require_round_trip("profile_read", *report);
  return 0;
}

}  // namespace qel_package::fuzz

QEL_FUZZ_ENTRY(qel_package::fuzz::profile_read)
