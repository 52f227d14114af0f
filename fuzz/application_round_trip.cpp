// Whatever Application::read accepts must write, and read back equal.

#include <span>

#include "harnesses.hpp"
#include "qel_package/application.hpp"

namespace qel_package::fuzz {

int application_round_trip(const std::uint8_t* data, std::size_t size) {
  const auto application = Application::read(std::span(data, size));
  if (!application) return 0;
  require_round_trip("application_round_trip", *application);
  return 0;
}

}  // namespace qel_package::fuzz

QEL_FUZZ_ENTRY(qel_package::fuzz::application_round_trip)
