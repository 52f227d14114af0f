#pragma once
// What a blob's zstd data is allowed to hold, decided from its frame and block headers before
// anything is decoded. A blob holds standard zstd frames and skippable frames only: frames of
// the formats that came before the standard one are refused, since zstd would decode them with
// decoders of their own that allocate outside the read's accounting; so are windows larger
// than zstd's own default limit for streaming, which no encoder uses unless told to, and
// blocks that state more than the format's block maximum, which no encoder writes.

#include <cstdint>
#include <optional>
#include <span>

#include "qel_package/error.hpp"

namespace qel_package::zstd_frames {

// The largest window a frame may declare: 2^27 bytes, zstd's default limit for streaming.
inline constexpr std::uint64_t MAX_WINDOW_BYTES = std::uint64_t{1} << 27;

struct Frames {
  // The content size recorded by the frame, when the data is exactly one well-formed frame
  // that records one.
  std::optional<std::uint64_t> single_frame_content;
  // Some frame records a content size that zstd's streaming decoder does not compare with its
  // output (its last block is empty) and that its raw and RLE blocks alone do not account for.
  bool unchecked_content_size = false;
};

// Walks the headers of data up to the first one that is not a well-formed frame or block
// (decoding fails there), or fails as Io: "Unknown frame descriptor" for a frame of an older
// format, "Data corruption detected" for a block larger than its frame's block maximum
// (128 KiB, or the window where that is smaller), or a window larger than MAX_WINDOW_BYTES,
// named with the blob's index.
[[nodiscard]] Result<Frames> check(std::span<const std::uint8_t> data, std::uint64_t blob);

}  // namespace qel_package::zstd_frames
