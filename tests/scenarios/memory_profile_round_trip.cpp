// A memory profile with a present tensor and a region that lives until the last phase
// survives a write and a read.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "qel_package/memory_profile.hpp"

namespace qel_package::memory_profile {

TEST(memory_profile_tests, memory_profile_round_trip) {
  const MemoryRegion region{.address = 0xa0000,
                            .size = 4096,
                            .category = "home",
                            .name = "left",
                            .tensor = 9,
                            .live_from = 0,
                            .live_until = std::numeric_limits<std::uint64_t>::max()};
  const TileMemory tile{.logical_tile = 3, .physical_tile = 67, .regions = {region}};
  const MemoryProfile profile{.memory_base = 0x4c000, .memory_size = 624 * 1024, .tiles = {tile}};

  Bytes bytes;
  const auto written = profile.write(bytes);
  ASSERT_TRUE(written.has_value()) << written.error();
  const auto read = MemoryProfile::read(bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(*read, profile);
}

}  // namespace qel_package::memory_profile
