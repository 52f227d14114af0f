// Application::read on arbitrary bytes. What it accepts must also rebuild the image of every
// tile that has segments: the checks of the read are what make tile_image safe on read data.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "harnesses.hpp"
#include "qel_package/application.hpp"

namespace qel_package::fuzz {
namespace {
// Rebuilding costs up to the tile memory size per tile; a few tiles exercise it well enough.
constexpr std::size_t TILES_TO_REBUILD = 4;

// "accepted", or the debug form of the error a read failed with.
std::string outcome(const Result<Application>& read) { return read ? "accepted" : debug_form(read.error()); }
}  // namespace

int application_read(const std::uint8_t* data, std::size_t size) {
  enable_logging();
  // A word-aligned input is read in place and any other is copied first: both paths must
  // reach the same outcome, whatever alignment the fuzzer's buffer has.
  std::vector<std::uint64_t> words(size / 8 + 1);
  auto* const aligned = reinterpret_cast<std::uint8_t*>(words.data());
  std::copy_n(data, size, aligned);
  std::vector<std::uint64_t> shifted_words(size / 8 + 2);
  auto* const shifted = reinterpret_cast<std::uint8_t*>(shifted_words.data()) + 1;
  std::copy_n(data, size, shifted);
  const auto application = Application::read(std::span(aligned, size));
  const auto copied = Application::read(std::span(shifted, size));
  if (application.has_value() != copied.has_value() || (application && *application != *copied) ||
      (!application && application.error().kind() != copied.error().kind())) {
    fail("application_read", "aligned and unaligned reads of the same bytes disagree: " + outcome(application) +
                                 " against " + outcome(copied));
  }
  if (!application) return 0;
  const std::size_t tiles = std::min(application->tiles.size(), TILES_TO_REBUILD);
  for (std::size_t index = 0; index < tiles; ++index) {
    const TileImage& tile = application->tiles[index];
    if (tile.segments.empty()) continue;
    if (const auto image = application->tile_image(tile.physical_tile); !image) {
      fail("application_read", "a tile of an accepted package cannot be rebuilt", image.error());
    }
  }
  return 0;
}

}  // namespace qel_package::fuzz

QEL_FUZZ_ENTRY(qel_package::fuzz::application_read)
