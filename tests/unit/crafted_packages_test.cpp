/*
 * Checks that the package from colliding_tiles_package reads back through Application::read as
 * crafted. It should hold the requested number of tiles, none with segments, whose physical tile
 * numbers crowd into few home slots, plus one input binding whose slices all point at the last
 * tile's TILE_MEMORY_BASE. A default-shaped package must also read, and its size must stay between
 * 30,000 and 36,000 bytes.
 */
#include "support/crafted_packages.hpp"

#include <set>

#include <gtest/gtest.h>

#include "support/crafted_keys.hpp"

namespace qel_package::testing {
namespace {

TEST(CraftedPackages, CollidingTilesPackageReadsAsTheTilesItCrafted) {
  const CollidingTilesShape shape{.tiles = 512, .slices = 64};
  const Bytes package = colliding_tiles_package(shape);
  const auto app = Application::read(package);
  ASSERT_TRUE(app) << app.error();
  ASSERT_EQ(app->tiles.size(), shape.tiles);
  std::set<std::size_t> homes;
  for (const auto& tile : app->tiles) {
    EXPECT_TRUE(tile.segments.empty());
    homes.insert(number_table_home(tile.physical_tile, shape.tiles));
  }
  // The homes are compared with the limit for step 1, under the same home model the crafted
  // numbers are checked against.
  EXPECT_LE(homes.size(), colliding_home_slots({shape.tiles, 1}));
  ASSERT_EQ(app->inputs.size(), 1U);
  ASSERT_EQ(app->inputs[0].slices.size(), shape.slices);
  for (const auto& slice : app->inputs[0].slices) {
    EXPECT_EQ(slice.tile, app->tiles.back().physical_tile);
    EXPECT_EQ(slice.tile_address, TILE_MEMORY_BASE);
  }
}

TEST(CraftedPackages, DefaultShapeFitsAFuzzCorpus) {
  const Bytes package = colliding_tiles_package();
  EXPECT_GT(package.size(), 30'000U);
  EXPECT_LT(package.size(), 36'000U);
  EXPECT_TRUE(Application::read(package));
}

}  // namespace
}  // namespace qel_package::testing
