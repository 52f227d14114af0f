#include "zstd_frames.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <string>

#include "conversions.hpp"
#include "try.hpp"

namespace qel_package::zstd_frames {

namespace {

// The magic numbers of the formats before the standard one (versions 0.1 to 0.7).
constexpr std::uint32_t FIRST_LEGACY_MAGIC = 0xFD2FB51E;
constexpr std::uint32_t LAST_LEGACY_MAGIC = 0xFD2FB527;
// zstd starts a frame only where at least this many bytes remain.
constexpr std::size_t FRAME_START_BYTES = 5;
constexpr std::size_t BLOCK_HEADER_BYTES = 3;
constexpr std::size_t CHECKSUM_BYTES = 4;

enum BlockType : std::uint32_t { RAW = 0, RLE = 1, COMPRESSED = 2 };

std::uint32_t load_le(std::span<const std::uint8_t> bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
  return value;
}

PackageError window_too_large(std::uint64_t window, std::uint64_t blob) {
  return PackageError::io("zstd frame of blob " + std::to_string(blob) + " declares a window of " + std::to_string(window) +
                          " bytes, more than the " + std::to_string(MAX_WINDOW_BYTES) + " bytes a read accepts");
}

// What the blocks of one frame show: the bytes they (and the checksum) take, 0 where a block
// header is malformed or runs past the data (decoding fails there); and whether the content
// size the frame records, if any, goes unchecked by zstd's streaming decoder.
struct Blocks {
  std::size_t frame_bytes = 0;
  bool unchecked_content_size = false;
};

Result<Blocks> walk_blocks(std::span<const std::uint8_t> frame, const ZSTD_frameHeader& header) {
  std::size_t position = header.headerSize;
  std::uint64_t stated = 0;  // the output of raw and RLE blocks
  bool compressed = false;
  std::uint32_t size = 0;
  for (bool last = false; !last;) {
    if (frame.size() - position < BLOCK_HEADER_BYTES) return Blocks{};
    const std::uint32_t block = load_le(frame.subspan(position), BLOCK_HEADER_BYTES);
    const std::uint32_t type = (block >> 1) & 3;
    size = block >> 3;
    const std::size_t stored = type == RLE ? 1 : size;
    if (type > COMPRESSED || frame.size() - position - BLOCK_HEADER_BYTES < stored) return Blocks{};
    // zstd's streaming decoder accepts such a block or not depending on the room it is
    // given; refusing it here gives one answer whatever the room.
    if (size > header.blockSizeMax) return std::unexpected(conversions::zstd_error(ZSTD_error_corruption_detected));
    compressed = compressed || type == COMPRESSED;
    stated += type == COMPRESSED ? 0 : size;
    position += BLOCK_HEADER_BYTES + stored;
    last = (block & 1) != 0;
  }
  if (header.checksumFlag != 0) {
    if (frame.size() - position < CHECKSUM_BYTES) return Blocks{};
    position += CHECKSUM_BYTES;
  }
  const bool recorded = header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  return Blocks{position, recorded && size == 0 && (compressed || stated != header.frameContentSize)};
}

// What the frame at the front of data shows; frame_bytes 0 where it is not a well-formed frame.
Result<Blocks> walk_frame(std::span<const std::uint8_t> data, const ZSTD_frameHeader& header, std::uint64_t blob) {
  if (header.frameType == ZSTD_skippableFrame) {
    // zstd leaves headerSize unset for a skippable frame.
    if (data.size() - ZSTD_SKIPPABLEHEADERSIZE < header.frameContentSize) return Blocks{};
    return Blocks{ZSTD_SKIPPABLEHEADERSIZE + static_cast<std::size_t>(header.frameContentSize)};
  }
  if (header.windowSize > MAX_WINDOW_BYTES) return std::unexpected(window_too_large(header.windowSize, blob));
  return walk_blocks(data, header);
}

// The window of a standard frame that ZSTD_getFrameHeader will not parse because its window
// is beyond what zstd can represent on this platform (2^31 and more); none otherwise.
std::optional<std::uint64_t> unparsed_window(std::span<const std::uint8_t> data) {
  constexpr std::uint32_t MAGIC = 0xFD2FB528;
  constexpr std::size_t DESCRIPTOR = 4;
  if (load_le(data, 4) != MAGIC || (data[DESCRIPTOR] & 0x20) != 0) return std::nullopt;  // single segment: see walk
  const std::uint8_t window_descriptor = data[DESCRIPTOR + 1];
  const unsigned exponent = 10 + (window_descriptor >> 3);
  const std::uint64_t base = std::uint64_t{1} << exponent;
  return base + (base / 8) * (window_descriptor & 7);
}

}  // namespace

Result<Frames> check(std::span<const std::uint8_t> data, std::uint64_t blob) {
  std::optional<std::uint64_t> first_content;  // recorded by the first frame, a standard one
  std::size_t frames = 0;
  Frames found;
  while (data.size() >= FRAME_START_BYTES) {
    const std::uint32_t magic = load_le(data, 4);
    if (magic >= FIRST_LEGACY_MAGIC && magic <= LAST_LEGACY_MAGIC) {
      return std::unexpected(conversions::zstd_error(ZSTD_error_prefix_unknown));
    }
    ZSTD_frameHeader header{};
    const std::size_t parsed = ZSTD_getFrameHeader(&header, data.data(), data.size());
    if (ZSTD_isError(parsed) && ZSTD_getErrorCode(parsed) == ZSTD_error_frameParameter_windowTooLarge) {
      if (const auto window = unparsed_window(data)) return std::unexpected(window_too_large(*window, blob));
    }
    if (parsed != 0) break;
    QEL_ASSIGN_OR_RETURN(const Blocks blocks, walk_frame(data, header, blob));
    if (blocks.frame_bytes == 0) break;
    found.unchecked_content_size = found.unchecked_content_size || blocks.unchecked_content_size;
    if (frames == 0 && header.frameType != ZSTD_skippableFrame && header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
      first_content = header.frameContentSize;
    }
    ++frames;
    data = data.subspan(blocks.frame_bytes);
  }
  if (frames == 1 && data.empty()) found.single_frame_content = first_content;
  return found;
}

}  // namespace qel_package::zstd_frames
