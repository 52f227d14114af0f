/*
 * Tests Application::tile_image, which builds one tile's memory image from its segments. The image
 * starts at the lowest segment address, empty segments included, and ends at the furthest address
 * plus memory size. Each segment's file bytes are copied from its blob at blob_offset, later
 * segments overwrite earlier ones, and every other byte is zero. Refusals come back as Invalid
 * errors with fixed messages and are checked in a parameterised suite. Once the size is known and
 * before any bytes are copied, one trace event reports the tile, the load base and the image size.
 */
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_package/application.hpp"
#include "qel_package/log.hpp"
#include "support/capture_sink.hpp"
#include "support/succeeded.hpp"

namespace {

using namespace qel_package;
using test_support::succeeded;

// Blobs are placed directly: the tile image only reads their bytes, never their digests.
Application with_blobs(std::vector<Bytes> contents) {
  Application app;
  // Segments name blobs by their index in this list, in push order.
  for (Bytes& bytes : contents) app.blobs.push_back(Blob{.digest = {}, .bytes = std::move(bytes)});
  return app;
}

// Arguments follow the field order, and flags is always 0.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::uint64_t blob, std::uint64_t blob_offset,
                std::uint32_t file_size) {
  return Segment{.address = address, .memory_size = memory_size, .blob = blob, .blob_offset = blob_offset,
                 .file_size = file_size, .flags = 0};
}

// Only the tile number and segments vary; the entry, command and diagnostic addresses are 0.
TileImage tile(std::uint32_t physical_tile, std::vector<Segment> segments) {
  return TileImage{.physical_tile = physical_tile, .entry_point = 0, .command_address = 0, .diagnostic_address = 0,
                   .segments = std::move(segments)};
}

Bytes zeros(std::size_t count) { return Bytes(count, 0); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// On an error this records a non-fatal failure and returns no bytes, so the comparison that
// follows also fails.
Bytes image_of(const Application& app, std::uint32_t physical_tile) {
  const auto image = app.tile_image(physical_tile);
  if (!image) {
    ADD_FAILURE() << "tile_image failed with " << image.error();
    return {};
  }
  return *image;
}

TEST(TileImage, SegmentMemoryBeyondItsFileBytesIsZero) {
  Application app = with_blobs({{1, 2, 3, 4}});
  app.tiles.push_back(tile(0, {segment(0x4c000, 8, 0, 0, 4)}));
  EXPECT_EQ(image_of(app, 0), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(TileImage, SegmentsOutOfAddressOrderLandAtTheirOffsetsWithZeroGaps) {
  Application app = with_blobs({{1, 2, 3, 4}, {9, 8, 7, 6, 5}});
  app.tiles.push_back(tile(0, {segment(0x4c010, 4, 0, 0, 4), segment(0x4c000, 4, 1, 2, 2)}));
  // The load base is 0x4c000, taken from the second segment, and the image ends at 0x4c014, so it
  // is 20 bytes. It holds blob 1 from offset 2 ({7, 6}), that segment's 2 zero bytes, a 12-byte
  // zero gap and then the first segment's 4 bytes.
  EXPECT_EQ(image_of(app, 0), concat({{7, 6, 0, 0}, zeros(12), {1, 2, 3, 4}}));
}

TEST(TileImage, EmptySegmentBelowTheOthersLowersTheLoadBase) {
  Application app = with_blobs({{1, 2, 3, 4}});
  app.tiles.push_back(tile(0, {segment(0x4c000, 4, 0, 0, 4), segment(0x4bff0, 0, 0, 0, 0)}));
  // The empty segment at 0x4bff0 moves the base 16 bytes lower, so 16 zero bytes come before the
  // data.
  EXPECT_EQ(image_of(app, 0), concat({zeros(16), {1, 2, 3, 4}}));
}

TEST(TileImage, OnlyAnEmptySegmentGivesAnEmptyImage) {
  Application app = with_blobs({{1}});
  app.tiles.push_back(tile(0, {segment(0x4c000, 0, 0, 0, 0)}));
  // Base and end are both 0x4c000, so the result is a successful empty image, not an error.
  EXPECT_EQ(image_of(app, 0), Bytes{});
}

TEST(TileImage, SegmentsWithoutFileBytesGiveZeroImageUpToTheFurthestEnd) {
  Application app = with_blobs({{1, 2, 3, 4}});
  app.tiles.push_back(tile(0, {segment(0x4c000, 16, 0, 0, 0), segment(0x50000, 16, 0, 0, 0)}));
  // 0x50010 - 0x4c000 = 0x4010 zero bytes; the blob is never read.
  EXPECT_EQ(image_of(app, 0), zeros(0x4010));
}

TEST(TileImage, FirstTileWithTheNumberIsUsed) {
  Application app = with_blobs({{1, 2}, {3, 4}});
  app.tiles.push_back(tile(7, {segment(0x4c000, 2, 0, 0, 2)}));
  app.tiles.push_back(tile(3, {segment(0x4c000, 2, 1, 0, 2)}));
  app.tiles.push_back(tile(7, {segment(0x4c000, 2, 1, 0, 2)}));
  // Tile 7 is listed twice, and its first entry wins, which uses blob 0.
  EXPECT_EQ(image_of(app, 7), (Bytes{1, 2}));
  EXPECT_EQ(image_of(app, 3), (Bytes{3, 4}));
}

TEST(TileImage, LaterSegmentStandsWhereFileBytesOverlap) {
  Application app = with_blobs({{1, 1, 1, 1}, {2, 2}});
  app.tiles.push_back(tile(0, {segment(0x4c000, 4, 0, 0, 4), segment(0x4c001, 2, 1, 0, 2)}));
  // The second segment starts one byte in and writes {2, 2} over bytes 1 and 2.
  EXPECT_EQ(image_of(app, 0), (Bytes{1, 2, 2, 1}));
}

TEST(TileImage, FileBytesBeyondMemorySizeAreCopiedWhileInsideTheImage) {
  Application app = with_blobs({{1, 2, 3, 4}});
  app.tiles.push_back(tile(0, {segment(0x4c000, 2, 0, 0, 4), segment(0x4c004, 4, 0, 0, 0)}));
  // The memory size is 2 but the 4 file bytes are still copied, because the second segment
  // stretches the image to 8 bytes.
  EXPECT_EQ(image_of(app, 0), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(TileImage, LeavesTheApplicationUnchanged) {
  Application app = with_blobs({{1, 2, 3, 4}});
  app.tiles.push_back(tile(0, {segment(0x4c000, 8, 0, 0, 4)}));
  const Application before = app;
  ASSERT_TRUE(succeeded(app.tile_image(0)));
  EXPECT_EQ(app, before);
}

struct Refusal {
  std::string name;
  Application app;
  std::uint32_t physical_tile;
  std::string message;
};

// Makes gtest print a parameter by its case name.
std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

Application app_with(std::vector<Bytes> blobs, std::vector<TileImage> tiles) {
  Application app = with_blobs(std::move(blobs));
  app.tiles = std::move(tiles);
  return app;
}

class TileImageRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(TileImageRefusal, IsInvalidWithItsMessageAndNoImage) {
  const Refusal& refusal = GetParam();
  const auto image = refusal.app.tile_image(refusal.physical_tile);
  // The size is streamed only when the assertion fails, which is exactly when an image exists.
  ASSERT_FALSE(image.has_value()) << "an image of " << image->size() << " bytes";
  EXPECT_EQ(image.error().kind(), PackageError::Kind::Invalid) << image.error();
  EXPECT_EQ(image.error().message(), refusal.message);
}

// In segment_above_load_base, 0x4c000 + 0xfffc0000 = 0x10000c000 passes 32 bits even though the
// segment at 0x10 sets the base. In file_bytes_pass_blob_end, offset 2 plus 3 bytes passes a
// 4-byte blob. In blob_offset_plus_size_wraps_64_bits, UINT64_MAX - 1 + 4 wraps. In
// file_bytes_pass_image_end, 4 file bytes exceed a 2-byte image.
INSTANTIATE_TEST_SUITE_P(
    Cases, TileImageRefusal,
    testing::Values(
        Refusal{"unknown_tile", app_with({{1}}, {tile(0, {segment(0x4c000, 1, 0, 0, 1)})}), 5, "unknown tile 5"},
        Refusal{"no_tiles", Application{}, 0, "unknown tile 0"},
        Refusal{"no_segments", app_with({}, {tile(2, {})}), 2, "tile has no loadable segments"},
        Refusal{"segment_at_load_base_ends_past_32_bits", app_with({{1}}, {tile(0, {segment(0xfffffff0, 0x20, 0, 0, 0)})}), 0,
                "segment address overflow"},
        Refusal{"segment_above_load_base_ends_past_32_bits",
                app_with({{1}}, {tile(0, {segment(0x10, 0, 0, 0, 0), segment(0x4c000, 0xfffc0000, 0, 0, 0)})}), 0,
                "segment address overflow"},
        Refusal{"blob_index_names_no_blob", app_with({{1, 2}}, {tile(0, {segment(0x4c000, 2, 1, 0, 2)})}), 0,
                "invalid segment on tile 0"},
        Refusal{"file_bytes_pass_blob_end", app_with({{1, 2, 3, 4}}, {tile(4, {segment(0x4c000, 8, 0, 2, 3)})}), 4,
                "invalid segment on tile 4"},
        Refusal{"blob_offset_plus_size_wraps_64_bits",
                app_with({{1, 2, 3, 4}}, {tile(0, {segment(0x4c000, 8, 0, UINT64_MAX - 1, 4)})}), 0,
                "invalid segment on tile 0"},
        Refusal{"file_bytes_pass_image_end", app_with({{1, 2, 3, 4}}, {tile(0, {segment(0x4c000, 2, 0, 0, 4)})}), 0,
                "invalid segment on tile 0"},
        Refusal{"bad_segment_after_a_good_one",
                app_with({{1, 2}}, {tile(9, {segment(0x4c000, 2, 0, 0, 2), segment(0x4c002, 2, 3, 0, 2)})}), 9,
                "invalid segment on tile 9"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Runs in a child whose address space is too small for the image, so that the allocation
// fails the same way on every machine.
[[noreturn]] void exit_zero_when_refused_as_too_large(const Application& app) {
  // This caps the address space at 1 GiB, far below an image of 0xffffffff bytes.
  const rlimit limit{.rlim_cur = 1ull << 30, .rlim_max = 1ull << 30};
  setrlimit(RLIMIT_AS, &limit);
  const auto image = app.tile_image(0);
  // The exit code carries the result out of the child: 0 only for a refusal with exactly this
  // message.
  std::exit(!image && image.error().message() == "tile image too large" ? 0 : 1);
}

TEST(TileImage, ImageThatCannotBeAllocatedIsInvalid) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  // The largest image a 32-bit extent allows.
  Application app = with_blobs({{1}});
  // A segment from address 0 with memory size 0xffffffff needs an image of 0xffffffff bytes.
  app.tiles.push_back(tile(0, {segment(0, 0xffffffff, 0, 0, 0)}));
  // EXPECT_EXIT runs the call in a child process, so the lowered limit never reaches the other
  // tests.
  EXPECT_EXIT(exit_zero_when_refused_as_too_large(app), testing::ExitedWithCode(0), "");
#endif
}

TEST(TileImageEvent, OneTraceEventWithTileLoadBaseAndImageSize) {
  Application app = with_blobs({{1, 2, 3, 4}});
  app.tiles.push_back(tile(0, {segment(0x4c000, 8, 0, 0, 4)}));
  // Records log events while in scope. With no filter given, Trace events are kept.
  const test_support::ScopedCapture capture;
  ASSERT_TRUE(succeeded(app.tile_image(0)));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const test_support::CapturedEvent& event = events[0];
  EXPECT_EQ(event.level, log::Level::Trace);
  EXPECT_EQ(event.target, "qel_package");
  EXPECT_EQ(event.message, "reconstructing tile image");
  // The order of the fields is checked as well as their values.
  ASSERT_EQ(event.fields.size(), 3u);
  EXPECT_EQ(event.fields[0].name, "physical_tile");
  EXPECT_EQ(event.fields[1].name, "load_base");
  EXPECT_EQ(event.fields[2].name, "image_bytes");
  EXPECT_EQ(event.number("physical_tile"), 0u);
  // load_base is logged as 0x-prefixed hex text; the other two fields are numbers.
  EXPECT_EQ(event.text("load_base"), "0x4c000");
  EXPECT_EQ(event.number("image_bytes"), 8u);
}

TEST(TileImageEvent, EmptyImageReportsZeroBytes) {
  Application app = with_blobs({{1}});
  app.tiles.push_back(tile(6, {segment(0x80000, 0, 0, 0, 0)}));
  const test_support::ScopedCapture capture;
  ASSERT_TRUE(succeeded(app.tile_image(6)));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].number("physical_tile"), 6u);
  EXPECT_EQ(events[0].text("load_base"), "0x80000");
  EXPECT_EQ(events[0].number("image_bytes"), 0u);
}

TEST(TileImageEvent, EmittedBeforeCopyingEvenWhenASegmentIsInvalid) {
  Application app = with_blobs({{1}});
  // Blob 2 does not exist in a one-blob list. The event still appears, because the size is known
  // before segments are checked against their blobs.
  app.tiles.push_back(tile(0, {segment(0x4c000, 4, 2, 0, 4)}));
  const test_support::ScopedCapture capture;
  ASSERT_FALSE(app.tile_image(0).has_value());
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST(TileImageEvent, NotEmittedWhenTheImageSizeIsNeverKnown) {
  Application app = with_blobs({{1}});
  // Covers address overflow, a tile with no segments and (at 349) an unknown tile. None of these
  // reaches a size, so none emits an event.
  app.tiles.push_back(tile(0, {segment(0xfffffff0, 0x20, 0, 0, 0)}));
  app.tiles.push_back(tile(1, {}));
  const test_support::ScopedCapture capture;
  ASSERT_FALSE(app.tile_image(0).has_value());
  ASSERT_FALSE(app.tile_image(1).has_value());
  ASSERT_FALSE(app.tile_image(2).has_value());
  EXPECT_TRUE(capture.events().empty());
}

TEST(TileImageEvent, NotEmittedBelowTrace) {
  Application app = with_blobs({{1}});
  app.tiles.push_back(tile(0, {segment(0x4c000, 1, 0, 0, 1)}));
  // With a Debug filter, the Trace event is not recorded.
  const test_support::ScopedCapture capture(log::LevelFilter::Debug);
  ASSERT_TRUE(succeeded(app.tile_image(0)));
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
