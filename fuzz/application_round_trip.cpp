// Whatever Application::read accepts must write, and read back equal.

#include <span>

#include "blob_decoding.hpp"
#include "framing.hpp"
#include "harnesses.hpp"
#include "qel_package/application.hpp"

namespace qel_package::fuzz {

int application_round_trip(const std::uint8_t* data, std::size_t size) {
  const std::span input(data, size);
  const auto application = Application::read(input);
  if (!application) return 0;
  // Read back within the decoded-blob limit that the first read had: the written package may
  // come out smaller than the one read, and the default limit follows the message's size.
  const std::uint64_t limit = blob_decoding::DecodedLimit::default_for(framing::message_size(input).value());
  require_round_trip("application_round_trip", *application,
                     [limit](std::span<const std::uint8_t> bytes) { return Application::read(bytes, limit); });
  return 0;
}

}  // namespace qel_package::fuzz

QEL_FUZZ_ENTRY(qel_package::fuzz::application_round_trip)
