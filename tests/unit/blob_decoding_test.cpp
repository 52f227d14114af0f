// Blob decoding: the same result as one zstd call into the whole capacity, whichever way the
// output buffer is found; data shared between blobs charged against the message; memory that
// follows what a frame produces, not its claims; and the default limit taken from the
// message, never from bytes after it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "blob_decoding.hpp"
#include "framing.hpp"
#include "support/hostile_messages.hpp"
#include "support/hostile_packages.hpp"
#include "support/allocation_meter.hpp"
#include "support/measured_read.hpp"
#include "support/splitmix64.hpp"

namespace qel_package::testing {
namespace {

using Kind = PackageError::Kind;
using blob_decoding::BlobDecoder;
using blob_decoding::DecodedLimit;

constexpr std::uint64_t SLACK = std::uint64_t{1} << 20;
constexpr std::uint64_t UNLIMITED = ~std::uint64_t{0};
const std::string BUDGET_EXHAUSTED = "message declares more content than its size allows (read budget exhausted)";

Bytes pattern(std::size_t bytes) {
  Bytes content(bytes);
  for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<std::uint8_t>((i * 7) % 13 + (i / 4096) % 3);
  return content;
}

Bytes frame_of(const Bytes& content, bool content_size, int level = 3) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  Bytes frame(ZSTD_compressBound(content.size()));
  const std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  frame.resize(size);
  return frame;
}

// content compressed as a stream whose size zstd is not told, so that the frame keeps the
// level's own window: 2^27 bytes at level 22 or in long-distance mode.
Bytes streamed_frame_of(const Bytes& content, int level, bool long_distance) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, long_distance ? 1 : 0);
  Bytes frame(ZSTD_compressBound(content.size()) + 1024);
  ZSTD_outBuffer output{frame.data(), frame.size(), 0};
  ZSTD_inBuffer first_half{content.data(), content.size() / 2, 0};
  ZSTD_compressStream2(context, &output, &first_half, ZSTD_e_continue);
  ZSTD_inBuffer second_half{content.data() + content.size() / 2, content.size() - content.size() / 2, 0};
  while (ZSTD_compressStream2(context, &output, &second_half, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(context);
  frame.resize(output.pos);
  return frame;
}

// A frame of raw blocks holding content, with no content size and the given window log.
Bytes raw_block_frame(const Bytes& content, unsigned window_log) {
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<std::uint8_t>((window_log - 10) << 3)};
  std::size_t offset = 0;
  do {
    const std::size_t size = std::min<std::size_t>(content.size() - offset, 1 << 17);
    const std::uint32_t header = (offset + size == content.size() ? 1u : 0u) | static_cast<std::uint32_t>(size) << 3;
    for (int shift = 0; shift < 24; shift += 8) frame.push_back(static_cast<std::uint8_t>(header >> shift));
    frame.insert(frame.end(), content.begin() + offset, content.begin() + offset + size);
    offset += size;
  } while (offset < content.size());
  return frame;
}

Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

Bytes truncated(Bytes bytes, std::size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

Bytes flipped(Bytes bytes, std::size_t at) {
  bytes.at(at) ^= 0x5A;
  return bytes;
}

// What one zstd call into a buffer of the whole capacity gives: the bytes, or the error name.
struct Outcome {
  std::optional<Bytes> bytes;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.bytes ? std::to_string(outcome.bytes->size()) + " bytes" : outcome.error);
}

Outcome one_call(const Bytes& data, std::uint64_t capacity) {
  Bytes buffer(capacity);
  std::uint8_t none = 0;  // a buffer of no bytes, which zstd answers unlike a null one
  const std::size_t code =
      ZSTD_decompress(buffer.empty() ? &none : buffer.data(), buffer.size(), data.data(), data.size());
  if (ZSTD_isError(code)) return {std::nullopt, ZSTD_getErrorName(code)};
  buffer.resize(code);
  return {buffer, ""};
}

Outcome decoded(const Bytes& data, std::uint64_t capacity) {
  BlobDecoder decoder(UNLIMITED, DecodedLimit(UNLIMITED));
  const auto result = decoder.decode_zstd(data, capacity, 0);
  if (!result) return {std::nullopt, result.error().message()};
  EXPECT_EQ(result->capacity(), result->size()) << "the result holds exactly its bytes";
  return {*result, ""};
}

struct FrameCase {
  std::string name;
  Bytes data;
  std::uint64_t capacity;
};

void PrintTo(const FrameCase& frame, std::ostream* out) { *out << frame.name; }

class DecodesAsOneCallTest : public ::testing::TestWithParam<FrameCase> {};

// The oracle is zstd's own one-shot call into the whole capacity; the decoder reaches the same
// result by a trusted header, by measuring, or by rising steps.
TEST_P(DecodesAsOneCallTest, GivesTheBytesOrTheErrorOfOneCallIntoTheCapacity) {
  const FrameCase& frame = GetParam();
  EXPECT_EQ(decoded(frame.data, frame.capacity), one_call(frame.data, frame.capacity));
}

std::vector<FrameCase> frame_cases() {
  const Bytes small = pattern(1000);
  const Bytes large = pattern(700'000);
  const Bytes zeros(700'000, 0);
  const Bytes sized = frame_of(large, true);
  Bytes long_content = pattern(3 << 20);
  std::fill(long_content.begin() + (1 << 20), long_content.begin() + (2 << 20), 0x42);
  const Bytes unsized = frame_of(large, false);
  return {
      {"SizedFrame", sized, large.size()},
      {"SizedFrameInALargerCapacity", sized, 2 * large.size()},
      {"SizedFrameOneByteShort", sized, large.size() - 1},
      {"UnsizedFrame", unsized, large.size()},
      {"UnsizedFrameInALargerCapacity", unsized, 5 * large.size()},
      {"UnsizedFrameOneByteShort", unsized, large.size() - 1},
      {"UnsizedFrameInNoCapacity", unsized, 0},
      {"MostlyZeroFrameBeyondTrustedRatio", frame_of(zeros, true), zeros.size()},
      {"TwoFrames", joined(frame_of(small, false), frame_of(large, true)), small.size() + large.size()},
      {"SkippableThenFrame", joined(zstd_skippable_frame(16), unsized), large.size()},
      {"EmptyData", {}, 10},
      {"MagicOnly", {0x28, 0xB5, 0x2F, 0xFD}, 10},
      {"UnsizedFrameCutShort", truncated(unsized, 9), large.size()},
      {"SizedFrameCutShort", truncated(sized, 9), large.size()},
      {"UnsizedFrameDamaged", flipped(unsized, unsized.size() / 2), large.size()},
      {"SizedFrameDamaged", flipped(sized, sized.size() / 2), large.size()},
      {"TrailingGarbage", joined(unsized, {1, 2, 3, 4, 5, 6, 7, 8}), large.size()},
      {"HeaderClaimsLessThanItHolds", zstd_frame_claiming("0123456789", 4), 100},
      {"HeaderClaimsMoreThanItHolds", zstd_frame_claiming("0123456789", 50), 100},
      {"WindowBeyondMeasuringSmallOutput", raw_block_frame(small, 27), small.size()},
      {"WindowBeyondMeasuringLargeOutput", raw_block_frame(large, 27), 3 * large.size()},
      {"WindowBeyondMeasuringPastCapacity", raw_block_frame(large, 27), large.size() / 2},
      {"CompressedWindowBeyondMeasuring", zstd_frame_with_window(large, 27), 2 * large.size()},
      {"LongDistanceStreamedFrame", streamed_frame_of(long_content, 19, true), long_content.size()},
      {"HighestLevelStreamedFrame", streamed_frame_of(long_content, 22, false), long_content.size() + 1},
      {"DamagedFrameInItsOwnSize", zstd_damaged_frame(), 20},
      {"DamagedFrameInNoCapacity", zstd_damaged_frame(), 0},
      {"DamagedFrameInAmpleCapacity", zstd_damaged_frame(), 64 << 20},
      {"TruncatedBlockInNoCapacity", zstd_truncated_block_frame(), 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Frames, DecodesAsOneCallTest, ::testing::ValuesIn(frame_cases()),
                         [](const auto& info) { return info.param.name; });

using Measured = MeasuredRead;

// A package read with its default decoded-blob limit.
Measured read_measured(const Bytes& package) { return testing::read_measured(Format::Application, package); }

TEST(SharedBlobData, IsChargedAgainstTheMessageBeforeItIsDecodedOrCopied) {
  for (const bool compressed : {true, false}) {
    const Bytes package = shared_data_package(4096, compressed);
    const Measured measured = read_measured(package);
    ASSERT_TRUE(measured.error.has_value()) << "compressed " << compressed;
    EXPECT_EQ(measured.error->kind(), Kind::Capnp);
    EXPECT_EQ(measured.error->message(), BUDGET_EXHAUSTED);
    EXPECT_LE(measured.peak, 24 * package.size() + SLACK);
  }
  // Stored once each, the same blobs read.
  const auto honest = Application::read(tiny_frames_package(4096, 8, false));
  EXPECT_TRUE(honest.has_value()) << honest.error();
}

TEST(SharedBlobData, StoredBytesMayReachTheMessageSizeAndNoMore) {
  const std::uint64_t message_bytes = 4000;
  const Bytes data(1000, 7);
  BlobDecoder decoder(message_bytes, DecodedLimit(UNLIMITED));
  for (int blob = 0; blob < 4; ++blob) ASSERT_TRUE(decoder.decode_raw(data).has_value()) << blob;
  const auto refused = decoder.decode_zstd(Bytes(1, 0), 10, 4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), BUDGET_EXHAUSTED);
}

// Frames that record no content size are measured through one small buffer with one context
// per read: reading them allocates no more than reading the same frames with their sizes,
// beyond one decoder's working memory.
TEST(TinyFrames, CostOneDecoderPerReadNotABufferPerBlob) {
  const Bytes unsized = tiny_frames_package(740, 16, false);
  const Bytes sized = tiny_frames_package(740, 16, true);
  const Measured without_sizes = read_measured(unsized);
  const Measured with_sizes = read_measured(sized);
  ASSERT_FALSE(without_sizes.error.has_value()) << *without_sizes.error;
  ASSERT_FALSE(with_sizes.error.has_value()) << *with_sizes.error;
  EXPECT_LE(without_sizes.total, with_sizes.total + blob_decoding::working_bytes(1 << 10) + (unsized.size() - sized.size()));
  EXPECT_EQ(*Application::read(unsized), *Application::read(sized));
}

// A frame of repeated blocks with no content size, its stored size exact or 2^40: either way
// the read holds its output once, plus the decoder's working memory.
TEST(LyingStoredSize, HoldsTheOutputOnceWhateverTheStoredSizeSays) {
  const std::uint64_t output = std::uint64_t{24} << 20;
  const Bytes frame = zstd_rle_frame(output);
  for (const std::uint64_t stored : {output, std::uint64_t{1} << 40}) {
    const Bytes package = package_with_blob_data(frame, stored);
    const Measured measured = read_measured(package);
    ASSERT_TRUE(measured.error.has_value());
    EXPECT_EQ(measured.error->message(), "blob digest mismatch") << stored;
    EXPECT_GE(measured.peak, output);
    EXPECT_LE(measured.peak, output + blob_decoding::working_bytes(1 << 20) + 2 * package.size() + SLACK) << stored;
  }
}

TEST(DecodedLimitOfARead, FollowsTheMessageNotTheBytesAfterIt) {
  const Bytes bomb = rle_bomb_package(6600);
  Bytes trailed = bomb;
  trailed.resize(bomb.size() + (1 << 20), 0x5A);
  for (const Bytes* input : std::vector<const Bytes*>{&bomb, &trailed}) {
    const Measured measured = read_measured(*input);
    ASSERT_TRUE(measured.error.has_value());
    EXPECT_EQ(measured.error->kind(), Kind::Io);
    EXPECT_EQ(measured.error->message(), DecodedLimit::for_message(bomb.size()).exceeded().message());
    EXPECT_LE(measured.peak, DecodedLimit::default_for(bomb.size()) + blob_decoding::working_bytes(1 << 20) + SLACK);
  }
  EXPECT_EQ(DecodedLimit::for_message(bomb.size()).exceeded().message(),
            "decoded blobs exceed the read limit of " + std::to_string(DecodedLimit::default_for(bomb.size())) +
                " bytes (the default for a message of " + std::to_string(bomb.size()) +
                " bytes: pass a larger max_decoded_blob_bytes to Application::read to read it)");
}

struct RefusedCase {
  std::string name;
  Bytes data;
  std::string error;
};

void PrintTo(const RefusedCase& refused, std::ostream* out) { *out << refused.name; }

class RefusedBeforeDecodingTest : public ::testing::TestWithParam<RefusedCase> {};

// Frames of zstd's older formats (which zstd decodes with decoders of their own, outside the
// read's allocator) and windows beyond 2^27 are refused before a decoder is even created.
TEST_P(RefusedBeforeDecodingTest, FailsBeforeAnythingIsDecoded) {
  const RefusedCase& refused = GetParam();
  BlobDecoder decoder(UNLIMITED, DecodedLimit(UNLIMITED));
  const AllocationMeter meter;
  const auto result = decoder.decode_zstd(refused.data, 1 << 20, 3);
  const std::uint64_t allocated = meter.total_bytes();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::Io);
  EXPECT_EQ(result.error().message(), refused.error);
  EXPECT_LT(allocated, 1024) << "no more than the error's text: no decoder, no buffer";
}

std::vector<RefusedCase> refused_cases() {
  const Bytes small = pattern(1000);
  const std::string unknown = "Unknown frame descriptor";
  const auto window_error = [](std::uint64_t window) {
    return "zstd frame of blob 3 declares a window of " + std::to_string(window) +
           " bytes, more than the 134217728 bytes a read accepts";
  };
  // A single-segment frame recording 2^28 bytes of content, so its window is 2^28 bytes.
  const Bytes single_segment = {0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00};
  return {
      {"OlderFormatFrames", zstd_empty_frames(2, FrameFormat::Legacy), unknown},
      {"OlderFormatAfterAFrame", joined(frame_of(small, false), zstd_empty_frames(1, FrameFormat::Legacy)), unknown},
      {"OlderFormatAfterASkippableFrame", joined(zstd_skippable_frame(4), zstd_empty_frames(2, FrameFormat::Legacy)),
       unknown},
      {"WindowOf2To28", zstd_frame_with_window(small, 28), window_error(std::uint64_t{1} << 28)},
      {"SecondFrameWindowOf2To31", joined(frame_of(small, false), zstd_frame_with_window(small, 31)),
       window_error(std::uint64_t{1} << 31)},
      {"SingleSegmentOf2To28Bytes", single_segment, window_error(std::uint64_t{1} << 28)},
  };
}

INSTANTIATE_TEST_SUITE_P(Frames, RefusedBeforeDecodingTest, ::testing::ValuesIn(refused_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(OlderFormatFrames, FailAPackageAsUnknownFrames) {
  for (const FrameFormat format : {FrameFormat::Standard, FrameFormat::Legacy}) {
    const auto read = Application::read(empty_frames_package(7600, format));
    if (format == FrameFormat::Standard) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), Kind::Io);
      EXPECT_EQ(read.error().message(), "Unknown frame descriptor");
    }
  }
}

TEST(LargeWindows, AreRefusedAtOnceAndTheLargestAcceptedReads) {
  const auto refused = Application::read(window_frames_package(100, 17, 28, std::uint64_t{1} << 30));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "zstd frame of blob 0 declares a window of 268435456 bytes, more than the 134217728 bytes a read accepts");
  for (const std::optional<std::uint64_t> stored : {std::optional<std::uint64_t>(), std::optional(std::uint64_t{1} << 30)}) {
    const auto read = Application::read(window_frames_package(100, 17, 27, stored));
    EXPECT_TRUE(read.has_value()) << read.error();
  }
  // What zstd writes at its highest level or in long-distance mode, when not told the size,
  // declares exactly the largest window accepted (the table above decodes such frames).
  for (const bool long_distance : {false, true}) {
    const auto bound = zstd_frames::bound_of(streamed_frame_of(pattern(1 << 20), long_distance ? 19 : 22, long_distance), 0);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    EXPECT_EQ(bound->window, zstd_frames::MAX_WINDOW_BYTES) << long_distance;
  }
}

// Compressible text of bytes bytes: words from a small vocabulary, so that frames hold
// compressed blocks with literals and matches.
Bytes text(SplitMix64& random, std::size_t bytes) {
  static const std::vector<std::string> words = {"tile ", "memory ", "segment ", "blob ", "qel ", "0x1f ", "\n", "bind "};
  Bytes content;
  while (content.size() < bytes) {
    const std::string& word = words[random.below(static_cast<std::uint32_t>(words.size()))];
    content.insert(content.end(), word.begin(), word.end());
    if (random.below(16) == 0) content.push_back(static_cast<std::uint8_t>(random.next()));
  }
  content.resize(bytes);
  return content;
}

// zstd's answer on a damaged frame depends on the room it is given. The decoder never sets
// aside more than a frame's blocks allow plus a margin, and with that margin it answers as
// one call into ample room does.
TEST(DamagedFrames, AnswerAsOneCallIntoAmpleRoom) {
  constexpr std::uint64_t AMPLE = std::uint64_t{8} << 20;
  SplitMix64 random(20261214);
  int failures = 0;
  for (int i = 0; i < 160; ++i) {
    Bytes frame = frame_of(text(random, 1 + random.below(300'000)), i % 2 == 0, 1 + i % 19);
    for (std::uint32_t flips = 1 + random.below(3); flips > 0; --flips) {
      frame[6 + random.below(static_cast<std::uint32_t>(frame.size() - 6))] ^= static_cast<std::uint8_t>(1 + random.below(255));
    }
    const Outcome expected = one_call(frame, AMPLE);
    failures += expected.bytes ? 0 : 1;
    EXPECT_EQ(decoded(frame, AMPLE), expected) << "frame " << i;
  }
  EXPECT_GT(failures, 80) << "most damaged frames fail";
}

// The damaged frame's blocks allow 20 bytes: whatever its blob records and whatever limit the
// caller passes, a read sets aside no more than that and the margin, and fails with zstd's
// answer rather than the limit's advice.
TEST(DamagedFrames, SetAsideWhatTheirBlocksAllowWhateverTheStoredSizeAndLimit) {
  for (const std::uint64_t stored : {std::uint64_t{20}, std::uint64_t{4} << 30}) {
    const Bytes package = damaged_frame_package(zstd_damaged_frame(), stored);
    for (const std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional(std::uint64_t{1} << 40)}) {
      const Measured measured = limit ? testing::read_measured(package, *limit) : read_measured(package);
      ASSERT_TRUE(measured.error.has_value());
      EXPECT_EQ(measured.error->kind(), Kind::Io);
      EXPECT_EQ(measured.error->message(), "Destination buffer is too small") << stored;
      EXPECT_LE(measured.peak, (std::uint64_t{2} << 20) + blob_decoding::working_bytes(1 << 10)) << stored;
    }
  }
}

}  // namespace
}  // namespace qel_package::testing
