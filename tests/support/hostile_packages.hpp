#pragma once
// Whole packages that attack blob decoding and validation's working memory, spelled word by
// word where no writer would lay them out so. Shared by the tests, the fuzz corpus and the
// benchmarks, so it needs nothing of the test framework.

#include <cstdint>
#include <optional>
#include <vector>

#include "qel_package/application.hpp"
#include "raw_message.hpp"

namespace qel_package::testing {

// Pointers of the package root, the Application struct, that these packages set.
namespace root_pointer {
inline constexpr std::uint32_t COMPILER = 0;
inline constexpr std::uint32_t TARGET = 1;
inline constexpr std::uint32_t BLOBS = 2;
inline constexpr std::uint32_t TILES = 3;
inline constexpr std::uint32_t INPUTS = 4;
inline constexpr std::uint32_t HOST_EXCHANGE = 7;
inline constexpr std::uint32_t BUILD_DIGEST = 9;
inline constexpr std::uint16_t COUNT = 11;
}  // namespace root_pointer

// A root with the package header (version, target, base and size) and extra_pointers more
// pointers than the schema knows.
struct PackageRoot {
  RawMessage message;
  std::uint32_t data = 0;      // first data word of the root
  std::uint32_t pointers = 0;  // first pointer of the root
};
[[nodiscard]] PackageRoot package_root(std::uint16_t extra_pointers = 0);

// A valid package of count blobs whose data all point into one run of stored data: count tiny
// zstd frames (one byte each, no content size), or with raw blobs count bytes. Blob i covers
// the first i + 1 frames or bytes and decodes to i + 1 bytes, so every blob differs. Its
// blobs store some count^2 / 2 frames or bytes in a message that holds count.
[[nodiscard]] Bytes shared_data_package(std::uint32_t count, bool compressed);

// A valid package of count zstd blobs of blob_bytes (at least 4) distinct bytes each, each blob one frame
// that records its content size or not.
[[nodiscard]] Bytes tiny_frames_package(std::uint32_t count, std::uint32_t blob_bytes, bool content_size);

// count empty frames, and a package of one blob holding them and decoding to nothing: standard
// zstd frames (9 bytes each), or frames of the formats before the standard one (versions 0.5
// and 0.7 in turn, 8.5 bytes each), which zstd can still decode, rebuilding its decoder for
// the older format whenever the version changes.
enum class FrameFormat { Standard, Legacy };
[[nodiscard]] Bytes zstd_empty_frames(std::uint32_t count, FrameFormat format);
[[nodiscard]] Bytes empty_frames_package(std::uint32_t count, FrameFormat format);

// An 18-byte frame of one compressed block whose single segment holds 20 bytes, damaged so
// that one zstd call answers "Destination buffer is too small" into 20 bytes, "Data corruption
// detected" into 70 and too small again into 64 MiB.
[[nodiscard]] Bytes zstd_damaged_frame();
// An 11-byte frame of 2 bytes whose compressed block holds only 2 bytes: one zstd call answers
// "Data corruption detected" into a buffer of no bytes, but "Destination buffer is too small"
// into a null buffer.
[[nodiscard]] Bytes zstd_truncated_block_frame();
// A package whose one blob is frame, recording stored_size bytes.
[[nodiscard]] Bytes damaged_frame_package(const Bytes& frame, std::uint64_t stored_size);

// A package of count zstd blobs of blob_bytes (at least 4) distinct bytes each, each one frame
// without a content size that declares a window of 2^window_log bytes, recording stored_size
// bytes (none: their own size).
[[nodiscard]] Bytes window_frames_package(std::uint32_t count, std::uint32_t blob_bytes, unsigned window_log,
                                          std::optional<std::uint64_t> stored_size);
// content as one zstd frame without a content size that declares a window of 2^window_log
// bytes: zstd's own frame, its window descriptor rewritten (a larger window allows as much).
[[nodiscard]] Bytes zstd_frame_with_window(const Bytes& content, unsigned window_log);

// A package of one blob of content_bytes (half random letters, half one repeated byte) stored as
// one zstd frame: without a content size, as zstd writes it or declaring a window of
// 2^window_log bytes; or, where content_size, as zstd writes it with the size.
enum class ContentSize { Recorded, Unrecorded };
[[nodiscard]] Bytes large_frame_package(std::uint32_t content_bytes, std::optional<unsigned> window_log,
                                        ContentSize content_size = ContentSize::Unrecorded);

// A frame that declares a window of 2^window_log bytes, records content's size or not, and
// holds empty_blocks compressed blocks that produce nothing (5 bytes each) before one last raw
// block of content (under 128 KiB). Its blocks claim 128 KiB each while it produces
// content.size() bytes.
[[nodiscard]] Bytes zstd_empty_compressed_blocks_frame(const Bytes& content, unsigned window_log,
                                                       std::uint32_t empty_blocks, bool content_size);
// A package of about package_bytes bytes whose zstd blobs of 8 distinct bytes are each one such
// frame, recording stored_size bytes (none: their own size).
struct EmptyBlocks {
  unsigned window_log = 27;
  std::uint32_t empty_blocks = 511;
  bool content_size = false;
};
[[nodiscard]] Bytes empty_compressed_blocks_package(std::size_t package_bytes, EmptyBlocks blocks,
                                         std::optional<std::uint64_t> stored_size);

// A frame with a 1 MiB window and no content size whose RLE blocks state the given sizes (more
// than 131,072, the format's block maximum, in a frame no encoder writes).
[[nodiscard]] Bytes zstd_rle_blocks_frame(const std::vector<std::uint32_t>& sizes);

// A package of about package_bytes bytes whose zstd blobs each hold a frame declaring a 2^27
// window without a content size (8 distinct bytes) followed by 130 empty frames of no window,
// so that a zstd context that shrinks its buffers after a run of small frames would set aside
// its largest buffer again for every blob.
[[nodiscard]] Bytes window_churn_package(std::size_t package_bytes);
// A package of one zstd blob whose frames, without content sizes, declare every window from
// 2^10 to 2^27 bytes in rising order (8 distinct bytes each), so that a context would grow its
// buffers once for each.
[[nodiscard]] Bytes rising_windows_package();

// A package of an application that the library writes, of about package_bytes bytes: blobs of
// 4 KiB of tile memory (half code-like bytes, half zeros), stored as the writer stores them.
[[nodiscard]] Bytes ordinary_package(std::size_t package_bytes);

// A package of one tile (number 0) whose count slices are zero-sized elements, all on tile
// or page 0 at offset 0: a binding's slices, which validation refuses once it has gathered
// their keys ("binding input references invalid tile memory"), or a host call's inputs on a
// page 0 of 4 bytes, which validation accepts (the package then lacks its build digest). A
// root pointer that the schema does not know leads to padding_bytes bytes that the read
// never looks at, so the message's size, and with it the read's allowance, can be chosen.
enum class SliceOwner { Binding, HostCall };
[[nodiscard]] Bytes zero_sized_slices_package(SliceOwner owner, std::uint32_t count, std::uint32_t padding_bytes);
// The most such slices that a read builds without exhausting its budget (found by reading).
[[nodiscard]] std::uint32_t slices_at_the_budget(SliceOwner owner, std::uint32_t padding_bytes);

}  // namespace qel_package::testing
