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
#include "support/measured_read.hpp"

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
  const std::size_t code = ZSTD_decompress(buffer.data(), buffer.size(), data.data(), data.size());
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
      {"WindowBeyondMeasuringSmallOutput", raw_block_frame(small, 30), small.size()},
      {"WindowBeyondMeasuringLargeOutput", raw_block_frame(large, 30), 3 * large.size()},
      {"WindowBeyondMeasuringPastCapacity", raw_block_frame(large, 30), large.size() / 2},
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

}  // namespace
}  // namespace qel_package::testing
