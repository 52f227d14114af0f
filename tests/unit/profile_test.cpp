/*
 * Tests ProfileReport's writer and reader. It checks round trips, the slot and width of every
 * field in the raw message, appending to existing output, refusal of truncated input, and the
 * first error reported for crafted damaged messages. It also checks that earlier schema versions
 * and short or absent parts read as defaults, that equality depends on order, and the debug text
 * form. CraftedProfile builds a valid message through the generated builders; each failure case
 * damages it, and the read goes through test_support::expect_read_failure.
 */
#include "qel_package/profile.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include "profile.capnp.h"
#include "support/debug_string.hpp"
#include "support/report_cases.hpp"
#include "support/report_messages.hpp"
#include "support/succeeded.hpp"

namespace qel_package {
namespace {

using test_support::data_value;
using test_support::debug_string;
using test_support::frame;
using test_support::has_sections;
using test_support::raw;
using test_support::StoredMessage;
using test_support::struct_list;
using test_support::succeeded;

// Phase, epoch, operation and kernel are fixed, so only local_index, kind and metadata vary
// between calls.
ProfileStep step(std::uint32_t local_index, ProfileStepKind kind, std::vector<ProfileMetadata> metadata = {}) {
  return ProfileStep{local_index, 5, 8, "accumulate", kind, "gemm_f32_accumulate", std::move(metadata)};
}

// Values that show which slot each field landed in.
ProfileReport distinct_report() {
  // Every number has different bytes, so a field written to the wrong slot or width shows up as a
  // wrong value.
  ProfileStep first = step(0x01020304, ProfileStepKind::Synchronization, {{"innerBlock", "8"}});
  first.phase = 0x05060708;
  first.epoch = 0x090a0b0c;
  return ProfileReport{0x1122334455667788, {{0xa1a2a3a4, {{first, 0xb1b2b3b4, 0xc1c2c3c4}}}}};
}

using RoundTripCase = test_support::RoundTripCase<ProfileReport>;

class ProfileRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The shared helper writes the report and reads it back, expecting an equal result.
TEST_P(ProfileRoundTrip, ReadsBackEqual) { test_support::expect_round_trip(GetParam().report); }

INSTANTIATE_TEST_SUITE_P(
    Reports, ProfileRoundTrip,
    ::testing::Values(
        RoundTripCase{"empty", ProfileReport{}},
        RoundTripCase{"distinct_values", distinct_report()},
        RoundTripCase{"end_below_start",
                      ProfileReport{1, {{3, {{step(0, ProfileStepKind::Compute), 100, 7},
                                             {step(1, ProfileStepKind::Idle), 0xffffffff, 0}}}}}},
        RoundTripCase{"repeated_physical_tile",
                      ProfileReport{2, {{4, {{step(0, ProfileStepKind::Exchange), 1, 2}}}, {4, {}}, {4, {}}}}},
        RoundTripCase{"empty_texts_and_lists",
                      ProfileReport{0, {{0, {{ProfileStep{}, 0, 0}}}, {1, {}}}}},
        RoundTripCase{"texts_with_zero_bytes_and_multibyte_characters",
                      ProfileReport{9, {{1, {{step(2, ProfileStepKind::Idle,
                                                   {{std::string("a\0b", 3), "\xc3\xa9t\xc3\xa9"},
                                                    {"", std::string(1, '\0')},
                                                    {"innerBlock", "8"}}),
                                              5, 6}}}}}}),
    [](const auto& info) { return info.param.name; });

// Reads the message as raw structs and checks each field by its offset and width. Field placement
// is thus fixed independently of the generated accessors.
TEST(ProfileWriter, PutsEveryFieldInItsPlace) {
  Bytes bytes;
  ASSERT_TRUE(succeeded(distinct_report().write(bytes)));
  StoredMessage message(bytes);
  const auto root = message.root();
  ASSERT_TRUE(has_sections(root, 16, 1));
  EXPECT_EQ(data_value(root, 0, 4), PROFILE_SCHEMA_VERSION);
  // Bytes 4 to 8 of the root belong to no field and must be zero.
  EXPECT_EQ(data_value(root, 4, 4), 0u);
  EXPECT_EQ(data_value(root, 8, 8), 0x1122334455667788u);

  const auto tiles = struct_list(root.getPointerSection()[0]);
  ASSERT_EQ(tiles.size(), 1u);
  ASSERT_TRUE(has_sections(tiles[0], 8, 1));
  EXPECT_EQ(data_value(tiles[0], 0, 4), 0xa1a2a3a4u);
  EXPECT_EQ(data_value(tiles[0], 4, 4), 0u);

  const auto samples = struct_list(tiles[0].getPointerSection()[0]);
  ASSERT_EQ(samples.size(), 1u);
  ASSERT_TRUE(has_sections(samples[0], 8, 1));
  EXPECT_EQ(data_value(samples[0], 0, 4), 0xb1b2b3b4u);
  EXPECT_EQ(data_value(samples[0], 4, 4), 0xc1c2c3c4u);

  const auto step = samples[0].getPointerSection()[0].getAs<capnp::AnyStruct>();
  ASSERT_TRUE(has_sections(step, 16, 3));
  EXPECT_EQ(data_value(step, 0, 4), 0x01020304u);
  EXPECT_EQ(data_value(step, 4, 4), 0x05060708u);
  EXPECT_EQ(data_value(step, 8, 4), 0x090a0b0cu);
  EXPECT_EQ(data_value(step, 12, 2), 2u);  // Synchronization
  // The two bytes after the kind are padding and must be zero.
  EXPECT_EQ(data_value(step, 14, 2), 0u);
  EXPECT_EQ(step.getPointerSection()[0].getAs<capnp::Text>(), "accumulate");
  EXPECT_EQ(step.getPointerSection()[1].getAs<capnp::Text>(), "gemm_f32_accumulate");

  const auto metadata = struct_list(step.getPointerSection()[2]);
  ASSERT_EQ(metadata.size(), 1u);
  ASSERT_TRUE(has_sections(metadata[0], 0, 2));
  EXPECT_EQ(metadata[0].getPointerSection()[0].getAs<capnp::Text>(), "innerBlock");
  EXPECT_EQ(metadata[0].getPointerSection()[1].getAs<capnp::Text>(), "8");
}

// The second report has no tiles, so the two reports written after 0xde 0xad differ in size and
// content.
TEST(ProfileWriter, AppendsAfterWhatTheBufferHolds) {
  const ProfileReport first = distinct_report();
  const ProfileReport second{7, {}};
  Bytes alone;
  ASSERT_TRUE(succeeded(first.write(alone)));

  Bytes bytes{0xde, 0xad};
  ASSERT_TRUE(succeeded(first.write(bytes)));
  ASSERT_TRUE(succeeded(second.write(bytes)));
  ASSERT_EQ(bytes[0], 0xde);
  ASSERT_EQ(bytes[1], 0xad);
  EXPECT_TRUE(std::equal(alone.begin(), alone.end(), bytes.begin() + 2));

  // A buffer holding two reports reads as the first: what follows a message is never looked at.
  const auto read = ProfileReport::read(std::span(bytes).subspan(2));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, first);
}

TEST(ProfileReader, RefusesAnEmptyOrTruncatedInput) {
  Bytes bytes;
  ASSERT_TRUE(succeeded(distinct_report().write(bytes)));
  // Sizes 0 and 5 and a buffer one word short must all fail as Capnp errors, not as partial
  // reports.
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, bytes.size() - 8}) {
    const auto read = ProfileReport::read(std::span(bytes).first(size));
    ASSERT_FALSE(read.has_value()) << size;
    EXPECT_EQ(read.error().kind(), PackageError::Kind::Capnp) << size;
  }
}

// A valid profile message of three tiles of two samples, each with one metadata entry, that a
// case then damages through the generated builders.
struct CraftedProfile {
  // builder is declared before root, so it is constructed first and root can be initialized from
  // it.
  capnp::MallocMessageBuilder builder;
  profile_capnp::Profile::Builder root = builder.initRoot<profile_capnp::Profile>();

  // Three tiles of two samples each, so cases can place a fault in a later tile or sample and
  // check traversal order.
  CraftedProfile() {
    root.setSchemaVersion(PROFILE_SCHEMA_VERSION);
    root.setClockHz(1000);
    auto tiles = root.initTiles(3);
    for (std::uint32_t tile = 0; tile < 3; ++tile) {
      tiles[tile].setPhysicalTile(tile);
      auto samples = tiles[tile].initSamples(2);
      for (std::uint32_t sample = 0; sample < 2; ++sample) {
        auto step = samples[sample].initStep();
        step.setOperation("op");
        step.setKind(profile_capnp::StepKind::COMPUTE);
        step.setKernel("kernel");
        auto metadata = step.initMetadata(1);
        metadata[0].setName("name");
        metadata[0].setValue("value");
      }
    }
  }

  profile_capnp::ProfileStep::Builder step(std::uint32_t tile, std::uint32_t sample) {
    return root.getTiles()[tile].getSamples()[sample].getStep();
  }
  capnp::AnyPointer::Builder step_pointer(std::uint32_t tile, std::uint32_t sample, std::uint32_t index) {
    return raw(step(tile, sample)).getPointerSection()[index];
  }
  // The cast stores any 16-bit value, including values that are not in the enum.
  void set_raw_kind(std::uint32_t tile, std::uint32_t sample, std::uint16_t raw) {
    step(tile, sample).setKind(static_cast<profile_capnp::StepKind>(raw));
  }
};

using FailureCase = test_support::FailureCase<CraftedProfile>;

class ProfileReaderFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProfileReaderFailure, ReportsTheFirstFailureInReadingOrder) {
  test_support::expect_read_failure<ProfileReport>(GetParam());
}

using Kind = PackageError::Kind;
using test_support::invalid_utf8;
using test_support::point_at_struct;
using test_support::point_at_unterminated_text;

INSTANTIATE_TEST_SUITE_P(
    Messages, ProfileReaderFailure,
    ::testing::Values(
        FailureCase{"version_0", [](CraftedProfile& p) { p.root.setSchemaVersion(0); }, Kind::Invalid,
                    "unsupported profile schema version 0"},
        FailureCase{"version_4", [](CraftedProfile& p) { p.root.setSchemaVersion(4); }, Kind::Invalid,
                    "unsupported profile schema version 4"},
        FailureCase{"version_max", [](CraftedProfile& p) { p.root.setSchemaVersion(4294967295); }, Kind::Invalid,
                    "unsupported profile schema version 4294967295"},
        FailureCase{"version_before_kind",
                    [](CraftedProfile& p) {
                      // Version 5 with a bad kind in the first step. The version error shows that
                      // the version is checked before any step is read.
                      p.root.setSchemaVersion(5);
                      p.set_raw_kind(0, 0, 9);
                    },
                    Kind::Invalid, "unsupported profile schema version 5"},
        FailureCase{"null_root",
                    [](CraftedProfile& p) { p.builder.getRoot<capnp::AnyPointer>().clear(); }, Kind::Invalid,
                    "unsupported profile schema version 0"},
        FailureCase{"kind_4_in_second_sample_of_third_tile", [](CraftedProfile& p) { p.set_raw_kind(2, 1, 4); },
                    Kind::SchemaEnum, "4"},
        FailureCase{"kind_65535", [](CraftedProfile& p) { p.set_raw_kind(0, 0, 65535); }, Kind::SchemaEnum, "65535"},
        FailureCase{"operation_utf8_before_kind",
                    [](CraftedProfile& p) {
                      // Bad operation text with a bad kind in the same step. The Utf8 error shows
                      // that operation is decoded before kind.
                      p.step(0, 0).setOperation(invalid_utf8());
                      p.set_raw_kind(0, 0, 9);
                    },
                    Kind::Utf8, "2"},
        FailureCase{"kind_before_kernel_utf8",
                    [](CraftedProfile& p) {
                      // Bad kind with bad kernel text. The enum error shows that kind is checked
                      // before kernel is decoded.
                      p.set_raw_kind(0, 0, 9);
                      p.step(0, 0).setKernel(invalid_utf8());
                    },
                    Kind::SchemaEnum, "9"},
        FailureCase{"operation_pointer_before_kind",
                    [](CraftedProfile& p) {
                      // The operation pointer points at a struct. The Capnp error shows that the
                      // pointer is followed before kind is checked.
                      point_at_struct(p.step_pointer(0, 0, 0));
                      p.set_raw_kind(0, 0, 9);
                    },
                    Kind::Capnp, ""},
        FailureCase{"kernel_without_closing_zero", [](CraftedProfile& p) { point_at_unterminated_text(p.step_pointer(1, 0, 1)); },
                    Kind::Capnp, ""},
        FailureCase{"metadata_pointer", [](CraftedProfile& p) { point_at_struct(p.step_pointer(1, 1, 2)); },
                    Kind::Capnp, ""},
        FailureCase{"metadata_name_before_value",
                    [](CraftedProfile& p) {
                      // The name is cut inside a sequence, and the error at index 0 comes from the
                      // name, so the name is decoded before the value.
                      auto entry = p.step(0, 1).getMetadata()[0];
                      entry.setName(capnp::Text::Reader("\xe2\x82", 2));  // ends inside a sequence
                      entry.setValue(invalid_utf8());
                    },
                    Kind::Utf8, "0"},
        FailureCase{"metadata_value", [](CraftedProfile& p) { p.step(0, 1).getMetadata()[0].setValue(invalid_utf8()); },
                    Kind::Utf8, "2"},
        FailureCase{"earlier_tile_first",
                    [](CraftedProfile& p) {
                      // A bad kind in tile 2 with a bad kernel in tile 1. The Utf8 error shows
                      // that tiles are read in order, each one fully before the next.
                      p.set_raw_kind(2, 0, 7);
                      p.step(1, 1).setKernel(invalid_utf8());
                    },
                    Kind::Utf8, "2"},
        FailureCase{"step_pointer",
                    [](CraftedProfile& p) {
                      // The step pointer is made to point at text instead of a struct.
                      raw(p.root.getTiles()[1].getSamples()[0]).getPointerSection()[0]
                          .setAs<capnp::Text>("x");
                    },
                    Kind::Capnp, ""},
        FailureCase{"samples_pointer",
                    [](CraftedProfile& p) {
                      point_at_struct(raw(p.root.getTiles()[0]).getPointerSection()[0]);
                    },
                    Kind::Capnp, ""},
        FailureCase{"tiles_pointer",
                    [](CraftedProfile& p) { point_at_struct(raw(p.root).getPointerSection()[0]); },
                    Kind::Capnp, ""},
        // Zero-sized elements cost no words, so a short message can declare 2^28 of them: the
        // read stops at its budget instead of building that many records.
        FailureCase{"zero_sized_metadata_beyond_budget",
                    [](CraftedProfile& p) { p.step_pointer(0, 0, 2).initAsListOfAnyStruct(0, 0, 1u << 28); }, Kind::Capnp,
                    "message declares more content than its size allows (read budget exhausted)"}),
    [](const auto& info) { return info.param.name; });

class ProfileVersion : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ProfileVersion, EarlierVersionsReadAlike) {
  CraftedProfile crafted;
  // A read of the unchanged message, used as the baseline that each earlier version must equal.
  const auto current = ProfileReport::read(frame(crafted.builder));
  ASSERT_TRUE(current.has_value()) << current.error();
  crafted.root.setSchemaVersion(GetParam());
  const auto read = ProfileReport::read(frame(crafted.builder));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, *current);
  EXPECT_EQ(read->tiles.size(), 3u);
}

// Versions 1 to 3 are accepted. Versions 0, 4 and above are refused in the failure cases.
INSTANTIATE_TEST_SUITE_P(Accepted, ProfileVersion, ::testing::Values(1u, 2u, 3u));

TEST(ProfileReader, AbsentAndShortPartsReadAsDefaults) {
  capnp::MallocMessageBuilder builder;
  // A one-word data section holds the schema version but has no room for clockHz, which must read
  // as 0.
  auto root = builder.initRoot<capnp::AnyPointer>().initAsAnyStruct(1, 1);  // no room for clockHz
  root.getDataSection()[0] = PROFILE_SCHEMA_VERSION;
  // Two tiles of one data word and one pointer each. The first tile's physical tile is 17, while
  // the second's stays 0.
  auto tiles = root.getPointerSection()[0].initAsListOfAnyStruct(1, 1, 2);
  tiles[0].getDataSection()[0] = 17;
  // The first tile's one sample has no step; the second tile's sample has a one-word step.
  tiles[0].getPointerSection()[0].initAsListOfAnyStruct(1, 1, 1)[0].getDataSection()[0] = 40;
  // A step with one data word and no pointers, so its texts and metadata are absent and must read
  // as empty.
  auto short_step = tiles[1].getPointerSection()[0].initAsListOfAnyStruct(1, 1, 1)[0].getPointerSection()[0]
                        .initAsAnyStruct(1, 0);
  short_step.getDataSection()[0] = 6;  // local_index
  short_step.getDataSection()[4] = 9;  // phase

  const auto read = ProfileReport::read(frame(builder));
  ASSERT_TRUE(read.has_value()) << read.error();
  ProfileStep short_read;
  short_read.local_index = 6;
  short_read.phase = 9;
  // The first sample's missing step reads as a default ProfileStep. The short step keeps only
  // local_index and phase.
  const ProfileReport expected{0, {{17, {{ProfileStep{}, 40, 0}}}, {0, {{short_read, 0, 0}}}}};
  EXPECT_EQ(*read, expected);
}

TEST(ProfileReader, MissingTilesReadAsNoTiles) {
  capnp::MallocMessageBuilder builder;
  auto root = builder.initRoot<profile_capnp::Profile>();
  // The tiles field is never initialized, so its pointer stays null and must read as an empty
  // list.
  root.setSchemaVersion(2);
  root.setClockHz(1500000000);
  const auto read = ProfileReport::read(frame(builder));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (ProfileReport{1500000000, {}}));
}

// Equality compares lists element by element in order, so swapped metadata or swapped tiles
// compare unequal.
TEST(ProfileModel, EqualityFollowsOrder) {
  const ProfileMetadata a{"a", "1"};
  const ProfileMetadata b{"b", "2"};
  ProfileStep ab = step(0, ProfileStepKind::Compute, {a, b});
  ProfileStep ba = step(0, ProfileStepKind::Compute, {b, a});
  EXPECT_NE(ab, ba);
  const TileProfile one{1, {}};
  const TileProfile two{2, {}};
  EXPECT_NE((ProfileReport{5, {one, two}}), (ProfileReport{5, {two, one}}));
  EXPECT_EQ((ProfileReport{5, {one, two}}), (ProfileReport{5, {one, two}}));
}

// Each struct's form names its type and every field in declaration order, and text values are
// quoted with inner quotes escaped.
TEST(ProfileModel, DebugFormNamesEveryField) {
  const ProfileReport report{1, {{2, {{step(3, ProfileStepKind::Idle, {{"k", "v\""}}), 4, 5}}}}};
  EXPECT_EQ(debug_string(report),
            "ProfileReport { clock_hz: 1, tiles: [TileProfile { physical_tile: 2, samples: [CycleSample { step: "
            "ProfileStep { local_index: 3, phase: 5, epoch: 8, operation: \"accumulate\", kind: Idle, kernel: "
            "\"gemm_f32_accumulate\", metadata: [ProfileMetadata { name: \"k\", value: \"v\\\"\" }] }, "
            "start_cycle: 4, end_cycle: 5 }] }] }");
  EXPECT_EQ(debug_string(ProfileStepKind::Exchange), "Exchange");
  EXPECT_EQ(debug_string(ProfileStepKind::Compute), "Compute");
  EXPECT_EQ(debug_string(ProfileStepKind::Synchronization), "Synchronization");
  EXPECT_EQ(debug_string(ProfileStepKind::Idle), "Idle");
}

}  // namespace
}  // namespace qel_package
