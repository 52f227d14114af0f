// ProfileReport::read on arbitrary bytes; what it accepts must write and read back equal.

#include <span>

#include "harnesses.hpp"
#include "qel_package/profile.hpp"

namespace qel_package::fuzz {

int profile_read(const std::uint8_t* data, std::size_t size) {
  const auto report = ProfileReport::read(std::span(data, size));
  if (!report) return 0;
  Bytes written;
  if (!report->write(written)) fail("profile_read", "an accepted report does not write");
  const auto again = ProfileReport::read(written);
  if (!again) fail("profile_read", "a written report does not read");
  if (!(*again == *report)) fail("profile_read", "a report does not read back equal");
  return 0;
}

}  // namespace qel_package::fuzz

QEL_FUZZ_ENTRY(qel_package::fuzz::profile_read)
