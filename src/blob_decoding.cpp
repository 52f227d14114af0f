#include "blob_decoding.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "checked.hpp"
#include "conversions.hpp"
#include "try.hpp"

namespace qel_package::blob_decoding {

namespace {

// The default limit. Honest blobs are the contents of tile memory, at most 624 KiB a tile and
// under 1 GiB for a whole device, and honest packages compress far less than 256 to 1; the
// fixed part lets a small package decode up to 32 MiB whatever its ratio. A frame of repeated
// blocks yields 128 KiB per 4 bytes, so a bomb meets the limit long before its claim. The
// limit also bounds time: decoding costs about its output.
constexpr std::uint64_t DEFAULT_FIXED_BYTES = std::uint64_t{32} << 20;
constexpr std::uint64_t DEFAULT_BYTES_PER_INPUT_BYTE = 256;
constexpr std::uint64_t DEFAULT_CEILING_BYTES = std::uint64_t{8} << 30;

// A frame's recorded content size sizes the first buffer only up to this many bytes per byte
// of the frame, so that a lying header costs at most that much; our writer's frames stay far
// below it. A frame beyond it (nearly all zeros, say) still decodes, in a few more steps.
constexpr std::uint64_t TRUSTED_CONTENT_PER_FRAME_BYTE = 256;
// The first buffer for a frame whose content size is not trusted; it doubles from there.
constexpr std::uint64_t FIRST_ROOM_BYTES = 64 * 1024;

PackageError cannot_allocate(std::uint64_t bytes, std::uint64_t blob) {
  return PackageError::io("cannot set aside " + std::to_string(bytes) + " bytes to decode blob " + std::to_string(blob));
}

// The first buffer: exactly the recorded content size of a single frame covering all the
// data when that claim is cheap to trust (one call then decodes it), else a small one.
std::uint64_t first_room(std::span<const std::uint8_t> data, std::uint64_t capacity) {
  if (ZSTD_findFrameCompressedSize(data.data(), data.size()) == data.size()) {
    const unsigned long long content = ZSTD_getFrameContentSize(data.data(), data.size());
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR && content <= capacity &&
        content / TRUSTED_CONTENT_PER_FRAME_BYTE <= data.size()) {
      return content;
    }
  }
  return std::min(capacity, FIRST_ROOM_BYTES);
}

std::uint64_t grown(std::uint64_t room, std::uint64_t capacity) {
  const std::uint64_t doubled = room == 0 ? FIRST_ROOM_BYTES : checked::mul(room, std::uint64_t{2}).value_or(capacity);
  return std::min(doubled, capacity);
}

// Replaces buffer by room bytes; the old buffer is released first, its contents are not needed.
Result<void> set_aside(Bytes& buffer, std::uint64_t room, std::uint64_t blob) {
  buffer = Bytes();
  if (room > buffer.max_size()) return std::unexpected(cannot_allocate(room, blob));
  try {
    buffer.resize(room);
  } catch (const std::bad_alloc&) {
    return std::unexpected(cannot_allocate(room, blob));
  }
  return {};
}

}  // namespace

std::uint64_t DecodedLimit::default_for(std::uint64_t input_bytes) noexcept {
  const auto scaled = checked::mul(input_bytes, DEFAULT_BYTES_PER_INPUT_BYTE);
  const auto limit = scaled ? checked::add(*scaled, DEFAULT_FIXED_BYTES) : std::nullopt;
  return std::min(limit.value_or(DEFAULT_CEILING_BYTES), DEFAULT_CEILING_BYTES);
}

Result<void> DecodedLimit::charge(std::uint64_t bytes) {
  if (bytes > remaining_) return std::unexpected(exceeded());
  remaining_ -= bytes;
  return {};
}

PackageError DecodedLimit::exceeded() const {
  return PackageError::io("decoded blobs exceed the read limit of " + std::to_string(limit_) + " bytes");
}

Result<Bytes> decode_raw(std::span<const std::uint8_t> data, DecodedLimit& limit) {
  QEL_TRY(limit.charge(data.size()));
  return Bytes(data.begin(), data.end());
}

// One-shot calls into buffers that double until the frame fits. A call fails for lack of room
// only where the output would pass the end, so the last call, whatever its room, fails or
// succeeds exactly as one call into the whole capacity would; every call before it produced
// at least half as much as the next one's room, so time and memory follow the output.
Result<Bytes> decode_zstd(std::span<const std::uint8_t> data, std::uint64_t uncompressed_size, std::uint64_t blob,
                          DecodedLimit& limit) {
  const bool limited = limit.remaining() < uncompressed_size;
  const std::uint64_t capacity = std::min(uncompressed_size, limit.remaining());
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!context) return std::unexpected(conversions::zstd_context_failure());

  Bytes decoded;
  std::uint64_t room = first_room(data, capacity);
  for (;;) {
    QEL_TRY(set_aside(decoded, room, blob));
    const std::size_t code =
        ZSTD_decompressDCtx(context.get(), decoded.data(), decoded.size(), data.data(), data.size());
    if (!conversions::zstd_lacks_room(code)) {
      QEL_ASSIGN_OR_RETURN(const std::size_t length, conversions::from_zstd(code));
      QEL_TRY(limit.charge(length));
      if (length != decoded.size()) {
        // Shorter than the room: keep the true length and give back the rest.
        decoded.resize(length);
        decoded.shrink_to_fit();
      }
      return decoded;
    }
    if (room == capacity) {
      if (limited) return std::unexpected(limit.exceeded());
      return std::unexpected(conversions::from_zstd(code).error());
    }
    room = grown(room, capacity);
  }
}

}  // namespace qel_package::blob_decoding
