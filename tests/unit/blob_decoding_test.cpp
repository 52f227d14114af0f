// Blob decoding: honest frames give exactly what one zstd call gives; failures are Io, and the
// limit's error only where the output passed the limit; frames the format does not allow are
// refused before anything is decoded; data shared between blobs is charged against the
// message; and what a read asks of the heap follows what the frames produce, not their claims.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include "blob_decoding.hpp"
#include "framing.hpp"
#include "support/allocation_meter.hpp"
#include "support/hostile_messages.hpp"
#include "support/hostile_packages.hpp"
#include "support/measured_read.hpp"
#include "support/splitmix64.hpp"
#include "zstd_frames.hpp"

namespace qel_package::testing {
namespace {

using Kind = PackageError::Kind;
using blob_decoding::BlobDecoder;
using blob_decoding::DecodedLimit;

constexpr std::uint64_t SLACK = std::uint64_t{1} << 20;
constexpr std::uint64_t UNLIMITED = ~std::uint64_t{0};
const std::string BUDGET_EXHAUSTED = "message declares more content than its size allows (read budget exhausted)";
const std::string TOO_SMALL = "Destination buffer is too small";
const std::string CORRUPTION = "Data corruption detected";
const std::string SRC_SIZE = "Src size is incorrect";

Bytes pattern(std::size_t bytes) {
  Bytes content(bytes);
  for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<std::uint8_t>((i * 7) % 13 + (i / 4096) % 3);
  return content;
}

struct Compression {
  int level = 3;
  bool content_size = true;
  bool checksum = false;
  bool long_distance = false;
  bool streamed = false;  // compressed as a stream of unknown size: the frame keeps the level's window
  bool size_hint = false;  // when streamed, zstd is told the size to expect, not to record
};

Bytes frame_of(const Bytes& content, Compression how = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, how.level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, how.content_size ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, how.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, how.long_distance ? 1 : 0);
  Bytes frame(ZSTD_compressBound(content.size()) + 1024);
  std::size_t size = 0;
  if (how.size_hint) ZSTD_CCtx_setParameter(context, ZSTD_c_srcSizeHint, static_cast<int>(content.size()));
  if (how.streamed) {
    ZSTD_outBuffer output{frame.data(), frame.size(), 0};
    ZSTD_inBuffer first_half{content.data(), content.size() / 2, 0};
    ZSTD_compressStream2(context, &output, &first_half, ZSTD_e_continue);
    ZSTD_inBuffer second_half{content.data() + content.size() / 2, content.size() - content.size() / 2, 0};
    while (ZSTD_compressStream2(context, &output, &second_half, ZSTD_e_end) != 0) {
    }
    size = output.pos;
  } else {
    size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  }
  ZSTD_freeCCtx(context);
  frame.resize(size);
  return frame;
}

Bytes unsized(const Bytes& content) { return frame_of(content, {.content_size = false}); }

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

// A frame with no content size declaring a window of 2^exponent bytes and holding one empty
// last raw block.
Bytes frame_declaring_window(unsigned exponent) {
  return {0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<std::uint8_t>((exponent - 10) << 3), 0x01, 0x00, 0x00};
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

// The bytes, or the error's message.
struct Outcome {
  std::optional<Bytes> bytes;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.bytes ? std::to_string(outcome.bytes->size()) + " bytes" : outcome.error);
}

// What one zstd call into a buffer of capacity bytes gives.
Outcome one_call(const Bytes& data, std::uint64_t capacity) {
  Bytes buffer(capacity);
  std::uint8_t none = 0;  // a buffer of no bytes, which zstd answers unlike a null one
  const std::size_t code =
      ZSTD_decompress(buffer.empty() ? &none : buffer.data(), buffer.size(), data.data(), data.size());
  if (ZSTD_isError(code)) return {std::nullopt, ZSTD_getErrorName(code)};
  buffer.resize(code);
  return {buffer, ""};
}

// What zstd's streaming decoder, its window limited as a read limits it, produces before it
// stops, with no bound on the output. Given one byte of room at a time it never decodes a
// frame in one go, so that output before damage comes out block by block, as much as any
// room would let out.
struct Streamed {
  std::uint64_t produced = 0;
  bool complete = false;
};

Streamed streamed(const Bytes& data) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 27);
  std::uint8_t byte = 0;
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  Streamed result;
  std::size_t pending = 0;
  bool filled = false;
  while (input.pos < input.size || (pending != 0 && filled)) {
    ZSTD_outBuffer output{&byte, 1, 0};
    pending = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(pending)) break;
    result.produced += output.pos;
    filled = output.pos == output.size;
  }
  result.complete = !ZSTD_isError(pending) && pending == 0;
  ZSTD_freeDCtx(context);
  return result;
}

Outcome decoded(const Bytes& data, std::uint64_t capacity, std::uint64_t limit = UNLIMITED) {
  BlobDecoder decoder(UNLIMITED, DecodedLimit(limit));
  const auto result = decoder.decode_zstd(data, capacity, 0);
  if (!result) {
    EXPECT_EQ(result.error().kind(), Kind::Io) << result.error();
    return {std::nullopt, result.error().message()};
  }
  EXPECT_EQ(result->capacity(), result->size()) << "the result holds exactly its bytes";
  return {*result, ""};
}

// Cases make their data when they run, not when the tests are listed: compressing at the
// highest levels takes a while.
using MakeData = std::function<Bytes()>;

struct FrameCase {
  std::string name;
  MakeData data;
  std::uint64_t capacity;
};

void PrintTo(const FrameCase& frame, std::ostream* out) { *out << frame.name; }

class HonestFramesTest : public ::testing::TestWithParam<FrameCase> {};

// Whether the output's size is recorded or not, in one frame or several, whatever the window:
// the bytes of one zstd call into the stored size.
TEST_P(HonestFramesTest, DecodeToTheBytesOfOneCall) {
  const FrameCase& frame = GetParam();
  const Bytes data = frame.data();
  const Outcome expected = one_call(data, frame.capacity);
  ASSERT_TRUE(expected.bytes.has_value()) << expected.error;
  EXPECT_EQ(decoded(data, frame.capacity), expected);
}

const Bytes& large_pattern() {
  static const Bytes content = pattern(700'000);
  return content;
}

// 3 MiB whose middle MiB repeats one byte: long-distance matches find it.
Bytes long_content() {
  Bytes content = pattern(3 << 20);
  std::fill(content.begin() + (1 << 20), content.begin() + (2 << 20), 0x42);
  return content;
}

std::vector<FrameCase> honest_cases() {
  const std::size_t large = 700'000;
  const std::size_t small = 1000;
  std::vector<FrameCase> cases = {
      {"SizedFrame", [] { return frame_of(large_pattern()); }, large},
      {"SizedFrameInALargerCapacity", [] { return frame_of(large_pattern()); }, 2 * large},
      {"UnsizedFrame", [] { return unsized(large_pattern()); }, large},
      {"UnsizedFrameInALargerCapacity", [] { return unsized(large_pattern()); }, 5 * large},
      {"ChecksummedFrame", [] { return frame_of(large_pattern(), {.content_size = false, .checksum = true}); }, large},
      {"MostlyZeroFrameBeyondTrustedRatio", [] { return frame_of(Bytes(large, 0)); }, large},
      {"TwoFrames", [] { return joined(unsized(pattern(small)), frame_of(large_pattern())); }, small + large},
      {"SkippableThenFrame", [] { return joined(zstd_skippable_frame(16), unsized(large_pattern())); }, large},
      {"EmptyData", [] { return Bytes(); }, 10},
      {"EmptyFrameInNoCapacity", [] { return zstd_empty_frames(3, FrameFormat::Standard); }, 0},
      {"RawBlocksUnderTheLargestWindow", [] { return raw_block_frame(large_pattern(), 27); }, 3 * large},
      {"CompressedUnderTheLargestWindow", [] { return zstd_frame_with_window(large_pattern(), 27); }, 2 * large},
      {"EmptyCompressedBlocks", [] { return zstd_empty_compressed_blocks_frame(pattern(small), 27, 511, false); }, 1 << 30},
      {"EmptyCompressedBlocksSized", [] { return zstd_empty_compressed_blocks_frame(pattern(small), 27, 511, true); },
       1 << 30},
      {"LongDistanceStreamedFrame",
       [] { return frame_of(long_content(), {.level = 19, .long_distance = true, .streamed = true}); }, 3 << 20},
  };
  for (int level = 1; level <= 22; level += 3) {
    cases.push_back({"StreamedLevel" + std::to_string(level),
                     [level] { return frame_of(pattern(1 << 20), {.level = level, .streamed = true}); }, (1 << 20) + 1});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Frames, HonestFramesTest, ::testing::ValuesIn(honest_cases()),
                         [](const auto& info) { return info.param.name; });

struct FailureCase {
  std::string name;
  MakeData data;
  std::uint64_t stored;
  std::uint64_t limit;
  std::string error;
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class FailingFramesTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailingFramesTest, FailAsIoWithTheirOwnReason) {
  const FailureCase& failure = GetParam();
  EXPECT_EQ(decoded(failure.data(), failure.stored, failure.limit), (Outcome{std::nullopt, failure.error}));
}

// Single segment, content size 10, one last raw block of 20 bytes: more than its window.
Bytes raw_block_beyond_its_single_segment() {
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x0A, 0xA1, 0x00, 0x00};
  frame.resize(frame.size() + 20, 'x');
  return frame;
}

Bytes checksum_damaged() {
  const Bytes frame = frame_of(large_pattern(), {.content_size = false, .checksum = true});
  return flipped(frame, frame.size() - 1);
}

std::vector<FailureCase> failure_cases() {
  const std::uint64_t large = 700'000;
  const std::string past_half_limit = DecodedLimit(large / 2).exceeded().message();
  const MakeData sized = [] { return frame_of(large_pattern()); };
  const MakeData unsized_large = [] { return unsized(large_pattern()); };
  return {
      {"SizedFrameOneByteShort", sized, large - 1, UNLIMITED, TOO_SMALL},
      {"UnsizedFrameOneByteShort", unsized_large, large - 1, UNLIMITED, TOO_SMALL},
      {"UnsizedFrameInNoCapacity", unsized_large, 0, UNLIMITED, TOO_SMALL},
      {"UnsizedFramePastTheLimit", unsized_large, large, large / 2, past_half_limit},
      {"SizedFramePastTheLimit", sized, UNLIMITED, large / 2, past_half_limit},
      {"PastTheStoredSizeUnderALargerLimit", unsized_large, large / 2, large - 1, TOO_SMALL},
      {"PastBothWhereTheyAreEqual", unsized_large, large / 2, large / 2, TOO_SMALL},
      {"UnsizedFrameCutShort", [] { return truncated(unsized(large_pattern()), 9); }, large, UNLIMITED, SRC_SIZE},
      {"SizedFrameCutShort", [] { return truncated(frame_of(large_pattern()), 9); }, large, UNLIMITED, SRC_SIZE},
      {"MagicOnly", [] { return Bytes{0x28, 0xB5, 0x2F, 0xFD}; }, 10, UNLIMITED, SRC_SIZE},
      {"TrailingGarbage", [] { return joined(unsized(large_pattern()), {1, 2, 3, 4, 5, 6, 7, 8}); }, large, UNLIMITED,
       "Unknown frame descriptor"},
      {"ChecksumDamaged", checksum_damaged, large, UNLIMITED, "Restored data doesn't match checksum"},
      {"HeaderClaimsMoreThanItHolds", [] { return zstd_frame_claiming("0123456789", 50); }, 100, UNLIMITED, CORRUPTION},
      {"BlockBeyondItsSingleSegmentUnderALimit", raw_block_beyond_its_single_segment, 20, 15, CORRUPTION},
      // zstd's streaming decoder does not compare an empty last block's frame with its record.
      {"EmptyLastBlockRecordingMore", [] { return zstd_frame_claiming("", 50); }, 100, UNLIMITED, CORRUPTION},
      {"EmptyLastBlockRecordingMoreThenSkippable",
       [] { return joined(zstd_frame_claiming("", 50), zstd_skippable_frame(0)); }, 100, UNLIMITED, CORRUPTION},
  };
}

INSTANTIATE_TEST_SUITE_P(Frames, FailingFramesTest, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

struct RefusedCase {
  std::string name;
  Bytes data;
  std::uint64_t stored;  // the size the data decodes to, where one call decodes it
  std::string error;
};

void PrintTo(const RefusedCase& refused, std::ostream* out) { *out << refused.name; }

class RefusedBeforeDecodingTest : public ::testing::TestWithParam<RefusedCase> {};

// Frames of zstd's older formats (which zstd decodes with decoders of their own, outside the
// read's allocator), windows beyond 2^27 and blocks beyond the format's maximum are refused
// before a decoder is even created, whatever the stored size and the limit.
TEST_P(RefusedBeforeDecodingTest, FailsBeforeAnythingIsDecoded) {
  const RefusedCase& refused = GetParam();
  for (const std::uint64_t stored : {refused.stored, std::uint64_t{1} << 40}) {
    for (const std::uint64_t limit : {UNLIMITED, std::uint64_t{1}}) {
      BlobDecoder decoder(UNLIMITED, DecodedLimit(limit));
      const AllocationMeter meter;
      const auto result = decoder.decode_zstd(refused.data, stored, 3);
      const std::uint64_t allocated = meter.total_bytes();
      ASSERT_FALSE(result.has_value()) << stored << " " << limit;
      EXPECT_EQ(result.error().kind(), Kind::Io);
      EXPECT_EQ(result.error().message(), refused.error) << stored << " " << limit;
      EXPECT_LT(allocated, 1024) << "no more than the error's text: no decoder, no buffer";
    }
  }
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
  std::vector<std::uint32_t> first_over(10, 131'072);
  first_over[0] = 131'073;
  return {
      {"OlderFormatFrames", zstd_empty_frames(2, FrameFormat::Legacy), 0, unknown},
      {"OlderFormatAfterAFrame", joined(unsized(small), zstd_empty_frames(1, FrameFormat::Legacy)), 1000, unknown},
      {"OlderFormatAfterASkippableFrame", joined(zstd_skippable_frame(4), zstd_empty_frames(2, FrameFormat::Legacy)), 0,
       unknown},
      {"WindowOf2To28", zstd_frame_with_window(small, 28), 1000, window_error(std::uint64_t{1} << 28)},
      {"SecondFrameWindowOf2To31", joined(unsized(small), zstd_frame_with_window(small, 31)), 2000,
       window_error(std::uint64_t{1} << 31)},
      {"WindowOf2To32", frame_declaring_window(32), 0, window_error(std::uint64_t{1} << 32)},
      {"WindowOf2To41", frame_declaring_window(41), 0, window_error(std::uint64_t{1} << 41)},
      {"SingleSegmentOf2To28Bytes", single_segment, std::uint64_t{1} << 28, window_error(std::uint64_t{1} << 28)},
      {"RleBlockOneByteOverTheMaximum", zstd_rle_blocks_frame(first_over), 1'310'721, CORRUPTION},
      {"RleBlocksOf2MillionBytes", zstd_rle_blocks_frame({2'000'000, 2'000'000, 2'000'000}), 6'000'000, CORRUPTION},
      {"RawBlockOverItsWindow", raw_block_frame(pattern(2048), 10), 2048, CORRUPTION},
  };
}

INSTANTIATE_TEST_SUITE_P(Frames, RefusedBeforeDecodingTest, ::testing::ValuesIn(refused_cases()),
                         [](const auto& info) { return info.param.name; });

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

// One generated blob: one to three frames of text, perhaps a skippable frame, then perhaps
// damage; what it decodes to when honest, and the stored size and limit it is read with.
struct GeneratedBlob {
  Bytes data;
  Bytes content;
  bool damaged = false;
  std::uint64_t stored = 0;
  std::uint64_t limit = UNLIMITED;
};

GeneratedBlob generated_blob(SplitMix64& random) {
  GeneratedBlob blob;
  for (std::uint32_t frames = 1 + random.below(3); frames > 0; --frames) {
    if (random.below(6) == 0) blob.data = joined(blob.data, zstd_skippable_frame(random.below(40)));
    const int level = 1 + static_cast<int>(random.below(22));
    // The slowest levels on smaller contents, to keep a run of thousands short.
    const Bytes content = text(random, random.below(1u << (4 + random.below(level < 16 ? 15 : 12))));
    const Compression how{.level = level,
                          .content_size = random.below(2) == 0,
                          .checksum = random.below(2) == 0,
                          .long_distance = random.below(8) == 0,
                          .streamed = random.below(4) == 0,
                          .size_hint = true};
    Bytes frame = frame_of(content, how);
    // A larger window than zstd chose allows as much: declared at times, up to the largest.
    constexpr std::size_t DESCRIPTOR = 4;
    if (random.below(4) == 0 && (frame[DESCRIPTOR] & 0x20) == 0) {
      frame[DESCRIPTOR + 1] = static_cast<std::uint8_t>(std::max<std::uint32_t>(frame[DESCRIPTOR + 1], (7 + random.below(11)) << 3));
    }
    blob.data = joined(blob.data, frame);
    blob.content = joined(blob.content, content);
  }
  switch (random.below(4)) {
    case 0:  // bit flips
      for (std::uint32_t flips = 1 + random.below(3); flips > 0; --flips) {
        blob.data[random.below(static_cast<std::uint32_t>(blob.data.size()))] ^= static_cast<std::uint8_t>(1 + random.below(255));
      }
      blob.damaged = true;
      break;
    case 1:  // truncation
      blob.data.resize(random.below(static_cast<std::uint32_t>(blob.data.size())));
      blob.damaged = true;
      break;
    default: break;
  }
  const std::uint64_t size = blob.content.size();
  switch (random.below(5)) {
    case 0: blob.stored = size + 1 + random.below(1000); break;
    case 1: blob.stored = size / 2; break;
    default: blob.stored = size;
  }
  if (random.below(4) == 0) blob.limit = random.below(static_cast<std::uint32_t>(size + 2));
  return blob;
}

// What the differential run found.
struct Tally {
  std::uint64_t blobs = 0;
  std::uint64_t damaged = 0;
  std::map<std::string, std::uint64_t> outcomes;
  std::uint64_t refused_where_one_call_decodes = 0;
};

void compare_with_zstd(const GeneratedBlob& blob, Tally& tally) {
  const Outcome read = decoded(blob.data, blob.stored, blob.limit);
  const Outcome one = one_call(blob.data, blob.stored);
  const std::string limit_error = DecodedLimit(blob.limit).exceeded().message();
  const bool refused = !zstd_frames::check(blob.data, 0).has_value();
  ++tally.blobs;
  tally.damaged += blob.damaged ? 1 : 0;
  const bool window = read.error.starts_with("zstd frame of blob");
  ++tally.outcomes[read.bytes ? "decoded" : read.error == limit_error ? "the limit's error" : window ? "a window refused" : read.error];
  if (read.bytes) {
    EXPECT_EQ(read, one) << "what a read decodes, one call decodes alike";
    EXPECT_LE(read.bytes->size(), blob.limit);
  } else if (one.bytes && read.error != limit_error) {
    tally.refused_where_one_call_decodes += 1;
    EXPECT_TRUE(blob.damaged) << read.error;
  }
  if (!blob.damaged) {
    const bool fits = blob.content.size() <= std::min(blob.stored, blob.limit);
    EXPECT_EQ(read.bytes.has_value(), fits) << read.error;
    if (fits) EXPECT_EQ(read.bytes, blob.content);
  }
  // The limit's error only where the output passes the limit, before the stored size; and
  // always where a frame that decodes whole passes it.
  if (!refused) {
    const Streamed stream = streamed(blob.data);
    if (read.error == limit_error) EXPECT_TRUE(blob.limit < blob.stored && stream.produced > blob.limit) << stream.produced;
    const std::uint64_t capacity = std::min(blob.stored, blob.limit);
    if (stream.complete && stream.produced > capacity) {
      EXPECT_EQ(read.error, blob.limit < blob.stored ? limit_error : TOO_SMALL) << stream.produced;
    }
    // Where both of zstd's decoders accept the data, so does a read.
    if (stream.complete && stream.produced <= capacity && one_call(blob.data, stream.produced).bytes) {
      EXPECT_TRUE(read.bytes.has_value()) << read.error;
    }
  }
}

// zstd's one-call decoder and its streaming decoder are the oracles: whatever a read decodes,
// one call decodes to the same bytes; an honest blob always decodes; and a failure is the
// limit's error exactly where the output passes the limit. QEL_DIFFERENTIAL_BLOBS sets the
// count (100,000 takes some minutes).
TEST(Differential, GeneratedFramesDecodeAsZstdDecodesThem) {
  const char* requested = std::getenv("QEL_DIFFERENTIAL_BLOBS");
  const std::uint64_t count = requested != nullptr ? std::strtoull(requested, nullptr, 10) : 2000;
  SplitMix64 random(20261215);
  Tally tally;
  for (std::uint64_t i = 0; i < count && !HasFailure(); ++i) compare_with_zstd(generated_blob(random), tally);
  std::cout << tally.blobs << " blobs, " << tally.damaged << " damaged; failed where one call decodes: "
            << tally.refused_where_one_call_decodes << "\n";
  for (const auto& [outcome, times] : tally.outcomes) std::cout << "  " << outcome << ": " << times << "\n";
  EXPECT_GT(tally.outcomes["decoded"], tally.blobs / 5);
}

using Measured = MeasuredRead;

// A package read with its default decoded-blob limit.
Measured read_measured(const Bytes& package) { return testing::read_measured(Format::Application, package); }

// The most a read may ask of the heap: a copy of the message, the read budget, twice the bytes
// decoded (pieces, then the result), and the decoder's memory.
std::uint64_t read_allowance(std::uint64_t message_bytes, std::uint64_t decoded_bytes, std::uint64_t decoder_bytes) {
  return message_bytes + 24 * message_bytes + (std::uint64_t{8} << 20) + 2 * decoded_bytes + decoder_bytes;
}

// Frames of a few bytes behind hundreds of empty blocks under large windows: what the read
// asks of the heap, in all, follows what they produce, plus one context for the window.
TEST(EmptyCompressedBlocks, AskTheHeapForWhatTheyProduceAndOneWindow) {
  for (const unsigned window_log : {23u, 26u, 27u}) {
    for (const bool content_size : {false, true}) {
      for (const std::uint32_t empty_blocks : {64u, 511u}) {
        for (const std::size_t package_bytes : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{4} << 20}) {
          const Bytes package = empty_compressed_blocks_package(package_bytes, {window_log, empty_blocks, content_size},
                                                     std::uint64_t{1} << 30);
          const auto read = Application::read(package);
          ASSERT_TRUE(read.has_value()) << read.error();
          std::uint64_t decoded = 0;
          for (const Blob& blob : read->blobs) decoded += blob.bytes.size();
          const Measured measured = read_measured(package);
          ASSERT_FALSE(measured.error.has_value()) << *measured.error;
          EXPECT_LE(measured.total,
                    read_allowance(package.size(), decoded, blob_decoding::working_bytes(std::uint64_t{1} << window_log)))
              << window_log << " " << content_size << " " << empty_blocks << " " << package_bytes;
        }
      }
    }
  }
}

// Frames whose windows change so that zstd would give its buffers back and take them again:
// the read still asks the heap for the largest window's buffers about once.
TEST(ChangingWindows, AskTheHeapForTheLargestWindowAboutOnce) {
  const std::uint64_t largest = blob_decoding::working_bytes(std::uint64_t{1} << 27);
  const Bytes churn = window_churn_package(std::size_t{1} << 20);
  const Measured churned = read_measured(churn);
  ASSERT_FALSE(churned.error.has_value()) << *churned.error;
  EXPECT_LE(churned.total, read_allowance(churn.size(), churn.size(), largest));

  const Bytes rising = rising_windows_package();
  const Measured risen = read_measured(rising);
  ASSERT_FALSE(risen.error.has_value()) << *risen.error;
  EXPECT_LE(risen.total, read_allowance(rising.size(), rising.size(), 2 * largest));
}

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

// Frames that record no content size stream through one context and one first piece per
// read: reading them allocates no more than reading the same frames with their sizes,
// beyond one decoder's working memory.
TEST(TinyFrames, CostOneDecoderPerReadNotABufferPerBlob) {
  const Bytes without = tiny_frames_package(740, 16, false);
  const Bytes with = tiny_frames_package(740, 16, true);
  const Measured without_sizes = read_measured(without);
  const Measured with_sizes = read_measured(with);
  ASSERT_FALSE(without_sizes.error.has_value()) << *without_sizes.error;
  ASSERT_FALSE(with_sizes.error.has_value()) << *with_sizes.error;
  EXPECT_LE(without_sizes.total, with_sizes.total + blob_decoding::working_bytes(1 << 10) + (without.size() - with.size()));
  EXPECT_EQ(*Application::read(without), *Application::read(with));
}

// A frame of repeated blocks with no content size, its stored size exact or 2^40: the stored
// size sets nothing aside, so the read holds the same either way.
TEST(LyingStoredSize, HoldsTheSameWhateverTheStoredSizeSays) {
  const std::uint64_t output = std::uint64_t{24} << 20;
  const Bytes frame = zstd_rle_frame(output);
  std::vector<Measured> reads;
  for (const std::uint64_t stored : {output, std::uint64_t{1} << 40}) {
    const Bytes package = package_with_blob_data(frame, stored);
    reads.push_back(read_measured(package));
    const Measured& measured = reads.back();
    ASSERT_TRUE(measured.error.has_value());
    EXPECT_EQ(measured.error->message(), "blob digest mismatch") << stored;
    EXPECT_GE(measured.peak, output);
    EXPECT_LE(measured.peak, 2 * output + blob_decoding::working_bytes(1 << 20) + 2 * package.size() + SLACK) << stored;
  }
  EXPECT_LE(reads[1].peak, reads[0].peak + reads[0].peak / 4);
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
  // declares exactly the largest window accepted (the honest table decodes such frames).
  for (const bool long_distance : {false, true}) {
    const Bytes frame = frame_of(pattern(1 << 20), {.level = long_distance ? 19 : 22, .long_distance = long_distance,
                                                    .streamed = true});
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    EXPECT_EQ(header.windowSize, zstd_frames::MAX_WINDOW_BYTES) << long_distance;
  }
}

// A damaged frame recording 4 GiB costs what it produces, whatever its stored size and the
// limit, and fails with zstd's answer, never the limit's advice.
TEST(DamagedFrames, CostWhatTheyProduceWhateverTheStoredSizeAndLimit) {
  std::optional<std::string> first_error;
  for (const std::uint64_t stored : {std::uint64_t{20}, std::uint64_t{4} << 30}) {
    const Bytes package = damaged_frame_package(zstd_damaged_frame(), stored);
    for (const std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional(std::uint64_t{1} << 40)}) {
      const Measured measured = limit ? testing::read_measured(package, *limit) : read_measured(package);
      ASSERT_TRUE(measured.error.has_value());
      EXPECT_EQ(measured.error->kind(), Kind::Io);
      EXPECT_EQ(measured.error->message(), first_error.value_or(measured.error->message())) << stored;
      EXPECT_EQ(measured.error->message().find("read limit"), std::string::npos) << measured.error->message();
      first_error = measured.error->message();
      EXPECT_LE(measured.total, read_allowance(package.size(), 0, blob_decoding::working_bytes(1 << 10))) << stored;
    }
  }
}

}  // namespace
}  // namespace qel_package::testing
