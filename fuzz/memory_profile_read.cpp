// MemoryProfile::read on arbitrary bytes; what it accepts must write and read back equal.

#include <span>

#include "harnesses.hpp"
#include "qel_package/memory_profile.hpp"

namespace qel_package::fuzz {

int memory_profile_read(const std::uint8_t* data, std::size_t size) {
  const auto profile = memory_profile::MemoryProfile::read(std::span(data, size));
  if (!profile) return 0;
  Bytes written;
  if (!profile->write(written)) fail("memory_profile_read", "an accepted profile does not write");
  const auto again = memory_profile::MemoryProfile::read(written);
  if (!again) fail("memory_profile_read", "a written profile does not read");
  if (!(*again == *profile)) fail("memory_profile_read", "a profile does not read back equal");
  return 0;
}

}  // namespace qel_package::fuzz

QEL_FUZZ_ENTRY(qel_package::fuzz::memory_profile_read)
