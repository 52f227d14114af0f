#pragma once
// Hostile inputs for the three readers: damaged framings, pointers that lead outside their
// segment, lists of zero-sized elements, one list shared by many pointers, deep chains, and
// in-place damage to messages that the writers produced.

#include <cstdint>
#include <string>
#include <string_view>

#include "qel_package/application.hpp"

namespace qel_package::testing {

enum class Format { Application, Profile, MemoryProfile };
[[nodiscard]] std::string format_name(Format format);

// A segment table declaring 2^32 - 1 words for segment 0, then a few hundred zero bytes.
[[nodiscard]] Bytes huge_segment_table();
// count segments of one zero word each: a null root, if the framing is accepted.
[[nodiscard]] Bytes null_root_segments(std::uint32_t count);
// A root pointer that leads far beyond its two-word segment.
[[nodiscard]] Bytes root_outside_segment();
// A segment table that declares words_claimed words while only words_present follow.
[[nodiscard]] Bytes short_message(std::uint32_t words_claimed, std::uint32_t words_present);

// A root with the format's valid header (version, and for packages target, base and size)
// and nothing else.
[[nodiscard]] Bytes header_only(Format format);
// The same root, with one more pointer than the schema knows, leading to a chain of depth
// structs, each pointing to the next.
[[nodiscard]] Bytes deep_pointer_chain(Format format, std::uint32_t depth);
// The same root whose tile list holds count elements of zero size (no words at all).
[[nodiscard]] Bytes zero_sized_tiles(Format format, std::uint32_t count);
// The same root with tiles tile elements whose child lists (segments, samples or regions)
// all point to one list of children elements.
[[nodiscard]] Bytes shared_child_list(Format format, std::uint32_t tiles, std::uint32_t children);
// The same root with one list of count zero-sized records of the kind a read builds most of:
// host calls (of the host exchange), samples or regions (of one tile).
[[nodiscard]] Bytes zero_sized_records(Format format, std::uint32_t count);
// The same root whose first text field read (compiler version, or a sample's operation, or
// a region's category) lacks its closing zero byte.
[[nodiscard]] Bytes unterminated_text(Format format);

// Replaces the one occurrence of from in bytes by to (same length); throws otherwise.
void replace_once(Bytes& bytes, std::string_view from, std::string_view to);

// Where blob index of a written package keeps its fields, as byte offsets into the package.
struct BlobPlace {
  std::size_t uncompressed_size = 0;  // the 64-bit field
  std::size_t data = 0;               // first byte of the stored data
  std::size_t data_size = 0;
};
[[nodiscard]] BlobPlace locate_blob(const Bytes& package, std::uint32_t index);

// A zstd frame of one raw block holding content, whose header claims claimed_size bytes.
[[nodiscard]] Bytes zstd_frame_claiming(std::string_view content, std::uint64_t claimed_size);
// A zstd frame without a content size whose blocks repeat one byte, 128 KiB per 4 bytes of
// frame, decoded bytes in all.
[[nodiscard]] Bytes zstd_rle_frame(std::uint64_t decoded);
// A zstd frame without a content size of count empty raw blocks: 3 bytes each, decoding to nothing.
[[nodiscard]] Bytes zstd_empty_blocks_frame(std::uint32_t count);
// A skippable frame of padding zero bytes (8 bytes of header, then the padding).
[[nodiscard]] Bytes zstd_skippable_frame(std::uint32_t padding);
// The sample package with blob 0 (stored compressed) replaced by data claiming uncompressed_size.
[[nodiscard]] Bytes package_with_blob_data(const Bytes& data, std::uint64_t uncompressed_size);

// Decompression bombs as whole packages of about package_bytes bytes, blob 0 claiming 2^62
// bytes: RLE blocks that decode to some 32,000 times their size; empty blocks that decode to
// nothing; and a frame that claims a GiB of content, holds none, and is padded by a skippable
// frame.
[[nodiscard]] Bytes rle_bomb_package(std::size_t package_bytes);
[[nodiscard]] Bytes empty_blocks_package(std::size_t package_bytes);
[[nodiscard]] Bytes claimed_gibibyte_package(std::size_t package_bytes);

}  // namespace qel_package::testing
