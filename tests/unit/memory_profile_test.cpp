/*
 * Checks MemoryProfile, a list of tiles each holding memory regions, against its Cap'n Proto
 * message form. Writing and then reading a profile gives an equal profile, and each field sits at
 * a fixed data-section offset. A read of a damaged message fails with the kind and detail of the
 * first fault met in reading order. CraftedMemoryProfile builds a valid message through the
 * generated builders, and each failure case edits it before it is framed and read. Further tests
 * cover defaults for absent or short parts, appending to a non-empty buffer, equality and the
 * debug form.
 */
#include "qel_package/memory_profile.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include "memory_profile.capnp.h"
#include "support/debug_string.hpp"
#include "support/report_cases.hpp"
#include "support/report_messages.hpp"
#include "support/succeeded.hpp"

namespace qel_package::memory_profile {
namespace {

using test_support::data_value;
using test_support::debug_string;
using test_support::frame;
using test_support::has_sections;
using test_support::raw;
using test_support::StoredMessage;
using test_support::struct_list;
using test_support::succeeded;

// Used as live_until in region() and as the largest tensor and lifetime values in the round-trip
// cases.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Only tensor, category and name vary. Address 0xa0000 appears as 655360 and U64_MAX as
// 18446744073709551615 in the debug string below.
MemoryRegion region(std::optional<std::uint64_t> tensor, std::string category = "home", std::string name = "left") {
  return MemoryRegion{0xa0000, 4096, std::move(category), std::move(name), tensor, 0, U64_MAX};
}

using RoundTripCase = test_support::RoundTripCase<MemoryProfile>;

class MemoryProfileRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(MemoryProfileRoundTrip, ReadsBackEqual) { test_support::expect_round_trip(GetParam().report); }

// Some cases hold values that would not make sense together: live_from 5 above live_until 4,
// overlapping regions, and memory_size 16 smaller than a region. All must come back unchanged, and
// an absent tensor must stay distinct from a tensor of 0.
INSTANTIATE_TEST_SUITE_P(
    Profiles, MemoryProfileRoundTrip,
    ::testing::Values(
        RoundTripCase{"no_tiles", MemoryProfile{0x4c000, 0x9c000, {}}},
        RoundTripCase{"tiles_without_regions", MemoryProfile{1, 2, {{3, 67, {}}, {3, 67, {}}}}},
        RoundTripCase{"empty_texts", MemoryProfile{0, 0, {{0, 0, {region(std::nullopt, "", "")}}}}},
        RoundTripCase{"tensor_absent_and_present_zero",
                      MemoryProfile{0, 0, {{1, 2, {region(std::nullopt), region(0), region(U64_MAX)}}}}},
        RoundTripCase{"largest_numbers",
                      MemoryProfile{0xffffffff, 0xffffffff,
                                    {{65535, 65535, {MemoryRegion{0xffffffff, 0xffffffff, "c", "n", 1, U64_MAX, 0}}}}}},
        RoundTripCase{"overlapping_regions_outside_memory",
                      MemoryProfile{0x4c000, 16, {{9, 9, {region(1), region(2), MemoryRegion{0, 0, "z", "e", {}, 5, 4}}}}}}),
    [](const auto& info) { return info.param.name; });

// Distinct values show which slot each field landed in.
MemoryProfile distinct_profile() {
  // Every field gets its own byte pattern, so a field written at the wrong offset or width shows
  // up as a mismatched value.
  return MemoryProfile{0x01020304, 0x05060708,
                       {{0x1112, 0x2122,
                         {MemoryRegion{0x31323334, 0x41424344, "category", "name", 0x5152535455565758,
                                       0x6162636465666768, 0x7172737475767778}}}}};
}

TEST(MemoryProfileWriter, PutsEveryFieldInItsPlace) {
  Bytes bytes;
  ASSERT_TRUE(succeeded(distinct_profile().write(bytes)));
  StoredMessage message(bytes);
  const auto root = message.root();
  ASSERT_TRUE(has_sections(root, 16, 1));
  // The root data section holds version, base and size as 4-byte values at offsets 0, 4 and 8;
  // bytes 12 to 15 are padding and must be zero.
  EXPECT_EQ(data_value(root, 0, 4), MEMORY_PROFILE_SCHEMA_VERSION);
  EXPECT_EQ(data_value(root, 4, 4), 0x01020304u);
  EXPECT_EQ(data_value(root, 8, 4), 0x05060708u);
  EXPECT_EQ(data_value(root, 12, 4), 0u);

  const auto tiles = struct_list(root.getPointerSection()[0]);
  ASSERT_EQ(tiles.size(), 1u);
  // Each tile is 8 data bytes, the logical and then the physical tile as 4-byte values, plus one
  // pointer to its regions.
  ASSERT_TRUE(has_sections(tiles[0], 8, 1));
  EXPECT_EQ(data_value(tiles[0], 0, 4), 0x1112u);
  EXPECT_EQ(data_value(tiles[0], 4, 4), 0x2122u);

  const auto regions = struct_list(tiles[0].getPointerSection()[0]);
  ASSERT_EQ(regions.size(), 1u);
  const auto region = regions[0];
  // A region is five data words: address and size share the first word, then come the hasTensor
  // flag word, the tensor, live_from and live_until, followed by the category and name pointers.
  ASSERT_TRUE(has_sections(region, 40, 2));
  EXPECT_EQ(data_value(region, 0, 4), 0x31323334u);
  EXPECT_EQ(data_value(region, 4, 4), 0x41424344u);
  EXPECT_EQ(data_value(region, 8, 8), 1u);  // hasTensor in bit 0; the rest of the word is zero
  EXPECT_EQ(data_value(region, 16, 8), 0x5152535455565758u);
  EXPECT_EQ(data_value(region, 24, 8), 0x6162636465666768u);
  EXPECT_EQ(data_value(region, 32, 8), 0x7172737475767778u);
  EXPECT_EQ(region.getPointerSection()[0].getAs<capnp::Text>(), "category");
  EXPECT_EQ(region.getPointerSection()[1].getAs<capnp::Text>(), "name");
}

// A valid memory profile message of two tiles of two regions, that a case then damages
// through the generated builders.
struct CraftedMemoryProfile {
  // root is initialized from builder, so builder must stay declared before it.
  capnp::MallocMessageBuilder builder;
  memory_profile_capnp::MemoryProfile::Builder root = builder.initRoot<memory_profile_capnp::MemoryProfile>();

  // A baseline that reads without error: logical tiles 0 and 1 on physical tiles 64 and 65, each
  // tile with two regions named home and left.
  CraftedMemoryProfile() {
    root.setSchemaVersion(MEMORY_PROFILE_SCHEMA_VERSION);
    root.setMemoryBase(0x4c000);
    root.setMemorySize(0x9c000);
    auto tiles = root.initTiles(2);
    for (std::uint32_t tile = 0; tile < 2; ++tile) {
      tiles[tile].setLogicalTile(tile);
      tiles[tile].setPhysicalTile(tile + 64);
      auto regions = tiles[tile].initRegions(2);
      for (std::uint32_t index = 0; index < 2; ++index) {
        regions[index].setCategory("home");
        regions[index].setName("left");
      }
    }
  }

  // Both accessors return builders into the same message, so a case's edits change what is later
  // framed and read.
  memory_profile_capnp::TileMemory::Builder tile(std::uint32_t index) { return root.getTiles()[index]; }
  memory_profile_capnp::MemoryRegion::Builder region(std::uint32_t tile, std::uint32_t index) {
    return root.getTiles()[tile].getRegions()[index];
  }
};

using FailureCase = test_support::FailureCase<CraftedMemoryProfile>;

class MemoryProfileReaderFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MemoryProfileReaderFailure, ReportsTheFirstFailureInReadingOrder) {
  test_support::expect_read_failure<MemoryProfile>(GetParam());
}

using Kind = PackageError::Kind;
using Crafted = CraftedMemoryProfile;
using test_support::invalid_utf8;
using test_support::point_at_struct;
using test_support::point_at_unterminated_text;

// Several cases plant two faults to pin down the order of checks. The version comes first. Then,
// tile by tile, come the logical tile, the physical tile and that tile's regions, and within a
// region the category comes before the name. A null root or an empty data section reads as version
// 0. Capnp failures carry an empty detail.
INSTANTIATE_TEST_SUITE_P(
    Messages, MemoryProfileReaderFailure,
    ::testing::Values(
        FailureCase{"version_0", [](Crafted& p) { p.root.setSchemaVersion(0); }, Kind::Invalid,
                    "unsupported memory profile schema version 0"},
        FailureCase{"version_2_before_tiles",
                    [](Crafted& p) {
                      p.root.setSchemaVersion(2);
                      // Out of range, but never reported because the version is rejected first.
                      p.tile(0).setLogicalTile(70000);
                      p.region(0, 0).setCategory(invalid_utf8());
                    },
                    Kind::Invalid, "unsupported memory profile schema version 2"},
        FailureCase{"version_max", [](Crafted& p) { p.root.setSchemaVersion(4294967295); }, Kind::Invalid,
                    "unsupported memory profile schema version 4294967295"},
        FailureCase{"null_root", [](Crafted& p) { p.builder.getRoot<capnp::AnyPointer>().clear(); }, Kind::Invalid,
                    "unsupported memory profile schema version 0"},
        FailureCase{"empty_root_data_section",
                    [](Crafted& p) { p.builder.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 1); }, Kind::Invalid,
                    "unsupported memory profile schema version 0"},
        FailureCase{"logical_tile_65536", [](Crafted& p) { p.tile(1).setLogicalTile(65536); }, Kind::Invalid,
                    "logical tile exceeds u16"},
        FailureCase{"logical_before_physical",
                    [](Crafted& p) {
                      // Both tile numbers are out of range; the logical one is checked first.
                      p.tile(0).setLogicalTile(4294967295);
                      p.tile(0).setPhysicalTile(65536);
                    },
                    Kind::Invalid, "logical tile exceeds u16"},
        FailureCase{"physical_tile_65536", [](Crafted& p) { p.tile(0).setPhysicalTile(65536); }, Kind::Invalid,
                    "physical tile exceeds u16"},
        FailureCase{"physical_tile_before_regions",
                    [](Crafted& p) {
                      p.tile(0).setPhysicalTile(70000);
                      // The regions pointer now points at a struct, which is a Capnp fault, but it
                      // is never reached because the physical tile fails first.
                      point_at_struct(raw(p.tile(0)).getPointerSection()[0]);
                    },
                    Kind::Invalid, "physical tile exceeds u16"},
        FailureCase{"earlier_tile_first",
                    [](Crafted& p) {
                      // Tile 0's regions are read completely before tile 1's numbers, so this Utf8
                      // fault is the one reported.
                      p.region(0, 1).setCategory(invalid_utf8());
                      p.tile(1).setLogicalTile(70000);
                    },
                    Kind::Utf8, "2"},
        FailureCase{"category_before_name",
                    [](Crafted& p) {
                      p.region(0, 0).setCategory(capnp::Text::Reader("\xe2\x82", 2));  // ends inside a sequence
                      // The name pointer is broken too, but the category's truncated sequence is
                      // reported first.
                      point_at_struct(raw(p.region(0, 0)).getPointerSection()[1]);
                    },
                    Kind::Utf8, "0"},
        FailureCase{"category_pointer_before_name_utf8",
                    [](Crafted& p) {
                      // The category pointer's fault is structural, so it is reported as Capnp
                      // before the name's Utf8 error is reached.
                      point_at_unterminated_text(raw(p.region(1, 0)).getPointerSection()[0]);
                      p.region(1, 0).setName(invalid_utf8());
                    },
                    Kind::Capnp, ""},
        FailureCase{"name_utf8", [](Crafted& p) { p.region(1, 1).setName(invalid_utf8()); }, Kind::Utf8, "2"},
        FailureCase{"regions_pointer", [](Crafted& p) { point_at_struct(raw(p.tile(1)).getPointerSection()[0]); },
                    Kind::Capnp, ""},
        FailureCase{"tiles_pointer", [](Crafted& p) { point_at_struct(raw(p.root).getPointerSection()[0]); },
                    Kind::Capnp, ""},
        // Zero-sized elements cost no words, so a short message can declare 2^28 of them: the
        // read stops at its budget instead of building that many records.
        FailureCase{"zero_sized_regions_beyond_budget",
                    [](Crafted& p) { raw(p.tile(0)).getPointerSection()[0].initAsListOfAnyStruct(0, 0, 1u << 28); },
                    Kind::Capnp, "message declares more content than its size allows (read budget exhausted)"}),
    [](const auto& info) { return info.param.name; });

// 65535, the largest u16, is accepted for both tile numbers, while 65536 fails in the cases above.
TEST(MemoryProfileReader, TileNumbersUpTo65535AreRead) {
  CraftedMemoryProfile crafted;
  crafted.tile(1).setLogicalTile(65535);
  crafted.tile(1).setPhysicalTile(65535);
  const auto read = MemoryProfile::read(frame(crafted.builder));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->tiles.size(), 2u);
  EXPECT_EQ(read->tiles[1].logical_tile, 65535);
  EXPECT_EQ(read->tiles[1].physical_tile, 65535);
}

// The tensor is read only when hasTensor is set. A stray 7 without the flag becomes nullopt, while
// the flag with a tensor of 0 becomes Some(0).
TEST(MemoryProfileReader, TensorIsPresentOnlyWhenFlagged) {
  CraftedMemoryProfile crafted;
  crafted.region(0, 0).setHasTensor(false);
  crafted.region(0, 0).setTensor(7);
  crafted.region(0, 1).setHasTensor(true);
  crafted.region(0, 1).setTensor(0);
  const auto read = MemoryProfile::read(frame(crafted.builder));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->tiles[0].regions[0].tensor, std::nullopt);
  EXPECT_EQ(read->tiles[0].regions[1].tensor, std::optional<std::uint64_t>(0));

  // Written again, the stray identifier is gone.
  Bytes bytes;
  ASSERT_TRUE(succeeded(read->write(bytes)));
  StoredMessage rewritten(bytes);
  const auto region = struct_list(struct_list(rewritten.root().getPointerSection()[0])[0].getPointerSection()[0])[0];
  // The dropped tensor is written back as a clear flag word and a zero tensor, not as the stray 7.
  EXPECT_EQ(data_value(region, 8, 8), 0u);
  EXPECT_EQ(data_value(region, 16, 8), 0u);
}

// A region struct shorter than the schema reads its missing fields as zero. A null text pointer
// reads as an empty string, and a null regions pointer reads as no regions.
TEST(MemoryProfileReader, AbsentAndShortPartsReadAsDefaults) {
  capnp::MallocMessageBuilder builder;
  auto root = builder.initRoot<memory_profile_capnp::MemoryProfile>();
  root.setSchemaVersion(MEMORY_PROFILE_SCHEMA_VERSION);
  root.setMemoryBase(5);
  auto tiles = root.initTiles(2);  // the second tile has no regions pointer
  tiles[1].setLogicalTile(8);
  // One region of a single data word and no pointers, one of full size with null texts.
  auto short_regions = raw(tiles[0]).getPointerSection()[0].initAsListOfAnyStruct(1, 0, 1);
  // Each assignment sets one byte of the little-endian data word: byte 0 starts the address and
  // byte 4 starts the size.
  short_regions[0].getDataSection()[0] = 0x10;  // address
  short_regions[0].getDataSection()[4] = 0x20;  // size

  const auto read = MemoryProfile::read(frame(builder));
  ASSERT_TRUE(read.has_value()) << read.error();
  // Fields that were never set, such as memory_size and both physical tiles, come back as 0.
  const MemoryProfile expected{5, 0, {{0, 0, {MemoryRegion{0x10, 0x20, "", "", std::nullopt, 0, 0}}}, {8, 0, {}}}};
  EXPECT_EQ(*read, expected);
}

// A null tiles pointer is not an error; it reads as an empty tile list.
TEST(MemoryProfileReader, MissingTilesReadAsNoTiles) {
  capnp::MallocMessageBuilder builder;
  auto root = builder.initRoot<memory_profile_capnp::MemoryProfile>();
  root.setSchemaVersion(MEMORY_PROFILE_SCHEMA_VERSION);
  root.setMemorySize(9);
  const auto read = MemoryProfile::read(frame(builder));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (MemoryProfile{0, 9, {}}));
}

// write appends to the buffer rather than replacing it, and equal profiles give equal bytes.
TEST(MemoryProfileWriter, AppendsAfterWhatTheBufferHolds) {
  const MemoryProfile first = distinct_profile();
  const MemoryProfile second{1, 2, {}};
  Bytes alone;
  ASSERT_TRUE(succeeded(first.write(alone)));
  Bytes again;
  ASSERT_TRUE(succeeded(first.write(again)));
  EXPECT_EQ(again, alone);  // the output depends on nothing but the profile

  Bytes bytes{0x01, 0x02, 0x03};
  ASSERT_TRUE(succeeded(first.write(bytes)));
  ASSERT_TRUE(succeeded(second.write(bytes)));
  // The three leading bytes stay in place, and the first message starts right after them.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 3), (Bytes{0x01, 0x02, 0x03}));
  EXPECT_TRUE(std::equal(alone.begin(), alone.end(), bytes.begin() + 3));

  // The span still holds the second message after the first; the read succeeds anyway and returns
  // the first profile.
  const auto read = MemoryProfile::read(std::span(bytes).subspan(3));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, first);
  // Dropping one byte leaves an incomplete message, which fails as a Capnp error.
  const auto truncated = MemoryProfile::read(std::span(alone).first(alone.size() - 1));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind(), PackageError::Kind::Capnp);
}

TEST(MemoryProfileModel, EqualityComparesTensorPresenceAndOrder) {
  // These two regions differ only in whether a tensor is present, and that alone makes them
  // unequal.
  EXPECT_NE(region(std::nullopt), region(0));
  EXPECT_EQ(region(0), region(0));
  const TileMemory one{1, 1, {}};
  const TileMemory two{2, 2, {}};
  // Tile order counts: the same two tiles in swapped order compare unequal.
  EXPECT_NE((MemoryProfile{0, 0, {one, two}}), (MemoryProfile{0, 0, {two, one}}));
}

TEST(MemoryProfileModel, DebugFormNamesEveryField) {
  // The debug form prints numbers in decimal, prints the tensor as Some(n) or None, and escapes a
  // backslash inside text as two backslashes.
  EXPECT_EQ(debug_string(MemoryProfile{1, 2, {{3, 67, {region(9), region(std::nullopt, "a\\b", "")}}}}),
            "MemoryProfile { memory_base: 1, memory_size: 2, tiles: [TileMemory { logical_tile: 3, physical_tile: "
            "67, regions: [MemoryRegion { address: 655360, size: 4096, category: \"home\", name: \"left\", tensor: "
            "Some(9), live_from: 0, live_until: 18446744073709551615 }, MemoryRegion { address: 655360, size: "
            "4096, category: \"a\\\\b\", name: \"\", tensor: None, live_from: 0, live_until: "
            "18446744073709551615 }] }] }");
}

}  // namespace
}  // namespace qel_package::memory_profile
