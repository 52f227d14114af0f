// Whatever Application::read accepts must write, and read back equal.

#include <span>

#include "harnesses.hpp"
#include "qel_package/application.hpp"

namespace qel_package::fuzz {

int application_round_trip(const std::uint8_t* data, std::size_t size) {
  const auto application = Application::read(std::span(data, size));
  if (!application) return 0;
  Bytes written;
  if (!application->write(written)) fail("application_round_trip", "an accepted package does not write");
  const auto again = Application::read(written);
  if (!again) fail("application_round_trip", "a written package does not read");
  if (!(*again == *application)) fail("application_round_trip", "a package does not read back equal");
  return 0;
}

}  // namespace qel_package::fuzz

QEL_FUZZ_ENTRY(qel_package::fuzz::application_round_trip)
