#include "zstd_frames.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <string>

#include "checked.hpp"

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

// Adds what the blocks of one frame can produce to output; returns the bytes the frame takes,
// or 0 where a block header is malformed or runs past the data (decoding fails there).
std::size_t walk_blocks(std::span<const std::uint8_t> frame, const ZSTD_frameHeader& header, std::uint64_t& output) {
  std::size_t position = header.headerSize;
  for (;;) {
    if (frame.size() - position < BLOCK_HEADER_BYTES) return 0;
    const std::uint32_t block = load_le(frame.subspan(position), BLOCK_HEADER_BYTES);
    const std::uint32_t type = (block >> 1) & 3;
    const std::uint32_t size = block >> 3;
    const std::size_t stored = type == RLE ? 1 : size;
    if (type > COMPRESSED || frame.size() - position - BLOCK_HEADER_BYTES < stored) return 0;
    const std::uint64_t most = type == COMPRESSED ? header.blockSizeMax : size;
    output = checked::add(output, most).value_or(~std::uint64_t{0});
    position += BLOCK_HEADER_BYTES + stored;
    if ((block & 1) != 0) break;
  }
  if (header.checksumFlag != 0) {
    if (frame.size() - position < CHECKSUM_BYTES) return 0;
    position += CHECKSUM_BYTES;
  }
  return position;
}

PackageError window_too_large(std::uint64_t window, std::uint64_t blob) {
  return PackageError::io("zstd frame of blob " + std::to_string(blob) + " declares a window of " + std::to_string(window) +
                          " bytes, more than the " + std::to_string(MAX_WINDOW_BYTES) + " bytes a read accepts");
}

}  // namespace

Result<Bound> bound_of(std::span<const std::uint8_t> data, std::uint64_t blob) {
  Bound bound;
  std::optional<std::uint64_t> first_content;  // recorded by the first frame, a standard one
  std::size_t frames = 0;
  while (data.size() >= FRAME_START_BYTES) {
    const std::uint32_t magic = load_le(data, 4);
    if (magic >= FIRST_LEGACY_MAGIC && magic <= LAST_LEGACY_MAGIC) {
      return std::unexpected(PackageError::io(ZSTD_getErrorString(ZSTD_error_prefix_unknown)));
    }
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, data.data(), data.size()) != 0) break;
    std::size_t frame_bytes = 0;
    if (header.frameType == ZSTD_skippableFrame) {
      // zstd leaves headerSize unset for a skippable frame.
      if (data.size() - ZSTD_SKIPPABLEHEADERSIZE < header.frameContentSize) break;
      frame_bytes = ZSTD_SKIPPABLEHEADERSIZE + static_cast<std::size_t>(header.frameContentSize);
    } else {
      if (header.windowSize > MAX_WINDOW_BYTES) return std::unexpected(window_too_large(header.windowSize, blob));
      bound.window = std::max<std::uint64_t>(bound.window, header.windowSize);
      frame_bytes = walk_blocks(data, header, bound.output);
      if (frame_bytes == 0) break;
      if (frames == 0 && header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) first_content = header.frameContentSize;
    }
    ++frames;
    data = data.subspan(frame_bytes);
  }
  if (frames == 1 && data.empty()) bound.single_frame_content = first_content;
  return bound;
}

}  // namespace qel_package::zstd_frames
