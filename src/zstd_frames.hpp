#pragma once
// What the frame and block headers of a blob's data allow it to decode to, read before any
// decoding. A blob holds standard zstd frames and skippable frames only: frames of the formats
// that came before the standard one are refused, since zstd would decode them with decoders of
// their own that allocate outside the read's accounting, and so are windows larger than zstd's
// own default limit for streaming, which no encoder uses unless told to.

#include <cstdint>
#include <optional>
#include <span>

#include "qel_package/error.hpp"

namespace qel_package::zstd_frames {

// The largest window a frame may declare: 2^27 bytes, zstd's default limit for streaming.
inline constexpr std::uint64_t MAX_WINDOW_BYTES = std::uint64_t{1} << 27;

struct Bound {
  // The most the frames' blocks can produce: raw and RLE blocks their stated sizes, a
  // compressed block at most min(window, 128 KiB), a skippable frame nothing. Counted up to
  // the first header that is not a well-formed frame or block, where decoding fails.
  std::uint64_t output = 0;
  // The largest window a frame declares (for a single-segment frame, its content size).
  std::uint64_t window = 0;
  // The content size recorded by the frame, when the data is exactly one well-formed frame
  // that records one.
  std::optional<std::uint64_t> single_frame_content;
};

// The bound of data, or Io: "Unknown frame descriptor" for a frame of an older format, or a
// window larger than MAX_WINDOW_BYTES named with the blob's index.
[[nodiscard]] Result<Bound> bound_of(std::span<const std::uint8_t> data, std::uint64_t blob);

}  // namespace qel_package::zstd_frames
