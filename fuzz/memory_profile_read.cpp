// MemoryProfile::read on arbitrary bytes; what it accepts must write and read back equal.

#include <span>

#include "harnesses.hpp"
#include "qel_package/memory_profile.hpp"

namespace qel_package::fuzz {

int memory_profile_read(const std::uint8_t* data, std::size_t size) {
  const auto profile = memory_profile::MemoryProfile::read(std::span(data, size));
  if (!profile) return 0;
  require_round_trip("memory_profile_read", *profile);
  return 0;
}

}  // namespace qel_package::fuzz

QEL_FUZZ_ENTRY(qel_package::fuzz::memory_profile_read)
