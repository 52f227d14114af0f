/*
 * Builds the application the scenarios start from: one 4-byte blob, added twice but stored once,
 * and tile 0 holding a single segment that maps that blob into tile memory.
 */
#include "sample.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace tests {

using namespace qel_package;

Application sample() {
  Application app;
  const Bytes bytes{0x01, 0x02, 0x03, 0x04};
  const std::uint64_t blob = app.add_blob(bytes);
  const std::uint64_t again = app.add_blob(bytes);
  // FAIL() returns from the enclosing function, which must be void: a lambda serves.
  [&] { ASSERT_EQ(blob, again) << "adding the same bytes twice returns the first index"; }();

  TileImage tile;
  tile.physical_tile = 0;
  tile.entry_point = 0x4c000;
  tile.command_address = 0x4c100;
  tile.diagnostic_address = 0x4c200;
  // The segment spans 8 bytes, but only its first 4 come from the blob, read from blob offset 0.
  tile.segments.push_back(Segment{
      .address = TILE_MEMORY_BASE, .memory_size = 8, .blob = blob, .blob_offset = 0, .file_size = 4, .flags = 5});
  app.tiles.push_back(std::move(tile));
  return app;
}

}  // namespace tests
