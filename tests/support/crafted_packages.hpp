#pragma once
// Whole packages built from crafted keys, small enough for a fuzz corpus.

#include "qel_package/application.hpp"

namespace qel_package::testing {

// Tiles and binding slices of a package, in the most compact encoding a reader accepts.
struct CollidingTilesShape {
  std::uint32_t tiles = 6144;
  std::uint32_t slices = 1024;
};

// A valid package (about 33 KB at the default shape) whose tile numbers share a few home slots
// of a number table sized for them (colliding_numbers), stored as a list of 32-bit numbers
// where tiles are expected (each tile is then its number and nothing else), followed by one
// input binding whose slices, stored as 64-bit words (tile and address), all name the tile
// listed last.
[[nodiscard]] Bytes colliding_tiles_package(CollidingTilesShape shape = {});

}  // namespace qel_package::testing
