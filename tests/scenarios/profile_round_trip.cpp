// An execution-cycle profile at the edges of its fields survives a write and a read.

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "qel_package/profile.hpp"

namespace qel_package {

TEST(tests, profile_round_trip) {
  constexpr std::array kinds{ProfileStepKind::Exchange, ProfileStepKind::Compute, ProfileStepKind::Synchronization,
                             ProfileStepKind::Idle};
  TileProfile tile{.physical_tile = 17, .samples = {}};
  for (std::uint32_t index = 0; index < kinds.size(); ++index) {
    ProfileStep step{.local_index = index,
                     .phase = 5,
                     .epoch = 8,
                     .operation = "accumulate",
                     .kind = kinds[index],
                     .kernel = "gemm_f32_accumulate",
                     .metadata = {ProfileMetadata{.name = "innerBlock", .value = "8"}}};
    // Every sample starts on a later cycle than the one on which it ends: the counter wrapped.
    tile.samples.push_back(CycleSample{.step = std::move(step),
                                       .start_cycle = std::uint32_t{0xFFFFFFF5} + index,
                                       .end_cycle = index + 7});
  }
  const ProfileReport profile{.clock_hz = 1'500'000'000, .tiles = {tile}};

  Bytes encoded;
  const auto written = profile.write(encoded);
  ASSERT_TRUE(written.has_value()) << written.error();
  const auto read = ProfileReport::read(encoded);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(*read, profile);
}

}  // namespace qel_package
