/*
 * Builds unusual Cap'n Proto messages for each of three formats. These range from raw framing
 * (oversized segment tables, null roots, a root pointing out of its segment) to well-framed
 * messages with deep pointer chains, zero-sized list elements, shared lists and texts without a
 * terminator. Every structured builder starts from root_with_header, so the schema version is
 * valid and only the chosen part is odd. The second half hand-writes zstd frames (RLE blocks,
 * empty blocks, skippable padding, an inflated content size). It splices them into blob 0 of the
 * written sample application through the capnp library, sized by frame_bytes_for to come close to
 * a requested package size.
 */
#include "hostile_messages.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/array.h>

#include "application.capnp.h"
#include "seed_values.hpp"

#include "qel_package/constants.hpp"
#include "qel_package/memory_profile.hpp"
#include "hostile_packages.hpp"
#include "raw_message.hpp"

namespace qel_package::testing {
namespace {

// The layout of each format as far as these messages need it.
struct Shape {
  // Sizes are in 8-byte data words and pointer counts; tiles_pointer and first_text_pointer index
  // into the root's pointer section.
  std::uint16_t root_data;
  std::uint16_t root_pointers;
  std::uint16_t tiles_pointer;
  std::uint16_t first_text_pointer;  // a text of the root (packages) or of the first child
  std::uint16_t tile_data;
  std::uint16_t tile_pointers;
  std::uint16_t child_data;
  std::uint16_t child_pointers;
};

Shape shape_of(Format format) {
  switch (format) {
    case Format::Application:  // root Application, TileImage, Segment
      // Application: the root has 2 data words and 11 pointers, with tiles at pointer 3 and a text
      // at pointer 0; a tile has 2 data words and 1 pointer; a segment has 4 data words and no
      // pointers.
      return {2, 11, 3, 0, 2, 1, 4, 0};
    case Format::Profile:  // root Profile, TileProfile, CycleSample
      return {2, 1, 0, 0, 1, 1, 1, 1};
    case Format::MemoryProfile:  // root MemoryProfile, TileMemory, MemoryRegion
      return {2, 1, 0, 0, 1, 1, 5, 2};
  }
  // Reached only for a value outside the three named formats.
  throw std::logic_error("unknown format");
}

using Root = PackageRoot;

// A root with the valid header of its format; extra_pointers more than the schema knows.
Root root_with_header(Format format, std::uint16_t extra_pointers = 0) {
  // Application reuses package_root, which also adds the extra pointers.
  if (format == Format::Application) return package_root(extra_pointers);
  const Shape shape = shape_of(format);
  Root root;
  // Word 0 is taken first so that new_struct can write the root pointer there and place the struct
  // after it.
  root.message.allocate(1);
  root.data = root.message.new_struct(0, shape.root_data, shape.root_pointers + extra_pointers);
  // The pointer section follows directly after the data section.
  root.pointers = root.data + shape.root_data;
  // The schema version sits in the low 32 bits of data word 0.
  root.message.put_u32(root.data, 0,
                       format == Format::Profile ? PROFILE_SCHEMA_VERSION : memory_profile::MEMORY_PROFILE_SCHEMA_VERSION);
  return root;
}

}  // namespace

std::string format_name(Format format) {
  switch (format) {
    case Format::Application: return "Application";
    case Format::Profile: return "Profile";
    case Format::MemoryProfile: return "MemoryProfile";
  }
  return "unknown";
}

// The framing's first u32 is the segment count minus one, so {0, 0xFFFFFFFF} declares one segment
// of 0xFFFFFFFF words, followed by only 320 bytes.
Bytes huge_segment_table() { return u32_fields({0, 0xFFFFFFFF}, 320); }

Bytes null_root_segments(std::uint32_t count) {
  // Each of the count segments is a single zero word, so the root pointer in segment 0 is null and
  // the other segments go unused.
  return frame_segments(std::vector<std::vector<std::uint64_t>>(count, std::vector<std::uint64_t>(1, 0)));
}

Bytes root_outside_segment() {
  RawMessage message;
  message.allocate(2);
  // In a 2-word segment, the root pointer sends its struct 1000 words ahead, past the segment's
  // end.
  message.raw_struct_pointer(0, 1000, 1, 0);
  return message.frame();
}

Bytes short_message(std::uint32_t words_claimed, std::uint32_t words_present) {
  // Declares words_claimed words but supplies words_present: for example, (4, 1) claims 32 bytes
  // and gives 8.
  return u32_fields({0, words_claimed}, 8 * std::size_t{words_present});
}

Bytes header_only(Format format) { return root_with_header(format).message.frame(); }

Bytes deep_pointer_chain(Format format, std::uint32_t depth) {
  Root root = root_with_header(format, 1);
  // The chain hangs from the extra pointer placed just after the pointers that the schema defines.
  std::uint32_t at = root.pointers + shape_of(format).root_pointers;
  // Each level has no data and one pointer, so the address new_struct returns is that pointer's
  // slot, where the next level goes.
  for (std::uint32_t level = 0; level < depth; ++level) at = root.message.new_struct(at, 0, 1);
  return root.message.frame();
}

Bytes zero_sized_tiles(Format format, std::uint32_t count) {
  Root root = root_with_header(format);
  // The elements have no data and no pointers, so the list occupies only its tag word however
  // large count is.
  root.message.new_struct_list(root.pointers + shape_of(format).tiles_pointer, count, 0, 0);
  return root.message.frame();
}

Bytes shared_child_list(Format format, std::uint32_t tiles, std::uint32_t children) {
  const Shape shape = shape_of(format);
  Root root = root_with_header(format);
  const std::uint32_t first_tile =
      root.message.new_struct_list(root.pointers + shape.tiles_pointer, tiles, shape.tile_data, shape.tile_pointers);
  const std::uint32_t tile_words = shape.tile_data + shape.tile_pointers;
  // Tile 0's first pointer comes right after its data words.
  const std::uint32_t first_child_pointer = first_tile + shape.tile_data;
  // Tile 0 owns the list; every other tile's pointer leads to the same tag word.
  root.message.new_struct_list(first_child_pointer, children, shape.child_data, shape.child_pointers);
  const std::uint64_t owner = root.message.words[first_child_pointer];
  // For the forward offset new_struct_list writes, bits 2 to 31 of the low half give the offset in
  // words from the word after the pointer, so the tag lies one past the pointer plus that offset.
  const auto owner_offset = static_cast<std::int64_t>((owner & 0xFFFFFFFFu) >> 2);
  const std::uint32_t tag = static_cast<std::uint32_t>(first_child_pointer + 1 + owner_offset);
  for (std::uint32_t tile = 1; tile < tiles; ++tile) {
    // Each other tile's pointer, tile * tile_words past tile 0's, gets the same tag and word
    // count. For Application with 3 tiles, these are the pointers at +3 and +6, each claiming
    // children * 4 words.
    root.message.list_pointer(first_child_pointer + tile * tile_words, tag, ListKind::Composite,
                              children * (std::uint32_t{shape.child_data} + shape.child_pointers));
  }
  return root.message.frame();
}

Bytes zero_sized_records(Format format, std::uint32_t count) {
  const Shape shape = shape_of(format);
  Root root = root_with_header(format);
  if (format == Format::Application) {
    // The host exchange (2 data words, 3 pointers), whose pointer 2 is the calls.
    constexpr std::uint16_t HOST_EXCHANGE_POINTER = 7;
    // The host exchange hangs from root pointer 7; its pointers begin after its 2 data words, so
    // exchange + 2 + 2 is its pointer 2.
    const std::uint32_t exchange = root.message.new_struct(root.pointers + HOST_EXCHANGE_POINTER, 2, 3);
    root.message.new_struct_list(exchange + 2 + 2, count, 0, 0);
    return root.message.frame();
  }
  const std::uint32_t tile = root.message.new_struct_list(root.pointers + shape.tiles_pointer, 1, shape.tile_data,
                                                          shape.tile_pointers);
  // The zero-sized records fill the single tile's first pointer.
  root.message.new_struct_list(tile + shape.tile_data, count, 0, 0);
  return root.message.frame();
}

Bytes unterminated_text(Format format) {
  const Shape shape = shape_of(format);
  Root root = root_with_header(format);
  if (format == Format::Application) {
    // The false flag writes the version text at root pointer 0 without a terminating NUL.
    root.message.new_bytes(root.pointers + shape.first_text_pointer, "0.1.0", false);
    return root.message.frame();
  }
  const std::uint32_t tile = root.message.new_struct_list(root.pointers + shape.tiles_pointer, 1, shape.tile_data,
                                                          shape.tile_pointers);
  const std::uint32_t child = root.message.new_struct_list(tile + shape.tile_data, 1, shape.child_data,
                                                           shape.child_pointers);
  // For MemoryProfile, the region's first pointer, right after its data words, holds the category
  // text.
  std::uint32_t text_pointer = child + shape.child_data;  // a region's category
  if (format == Format::Profile) {
    // A sample's step (2 data words, 3 pointers), whose pointer 0 is the operation.
    text_pointer = root.message.new_struct(child + shape.child_data, 2, 3) + 2;
  }
  root.message.new_bytes(text_pointer, "op", false);
  return root.message.frame();
}

void replace_once(Bytes& bytes, std::string_view from, std::string_view to) {
  // Equal lengths keep every offset in the message unchanged; an empty from would match at every
  // position.
  if (from.size() != to.size() || from.empty()) throw std::invalid_argument("replace_once needs equal lengths");
  const std::string_view haystack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t found = haystack.find(from);
  // The second search starts at found + 1, so an overlapping second occurrence also counts.
  if (found == std::string_view::npos || haystack.find(from, found + 1) != std::string_view::npos) {
    throw std::invalid_argument("replace_once needs exactly one occurrence");
  }
  std::memcpy(bytes.data() + found, to.data(), to.size());
}

BlobPlace locate_blob(const Bytes& package, std::uint32_t index) {
  // The copy gives FlatArrayMessageReader word-aligned storage; bytes past the last whole word are
  // dropped.
  auto words = kj::heapArray<capnp::word>(package.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), package.data(), words.size() * sizeof(capnp::word));
  capnp::FlatArrayMessageReader reader(words.asPtr());
  const auto base = reinterpret_cast<const std::uint8_t*>(words.begin());
  const auto root = reader.getRoot<capnp::AnyStruct>();
  // Root pointer 2 is read as a struct list, and the indexed entry's pointer 1 holds its data.
  const auto blob = root.getPointerSection()[2].getAs<capnp::AnyList>().as<capnp::List<capnp::AnyStruct>>()[index];
  const auto data = blob.getPointerSection()[1].getAs<capnp::Data>();
  BlobPlace place;
  // Offsets are measured from the start of the copy, which keeps the package's layout, so they
  // index the package bytes directly.
  place.uncompressed_size = static_cast<std::size_t>(blob.getDataSection().begin() - base);
  place.data = static_cast<std::size_t>(data.begin() - base);
  place.data_size = data.size();
  return place;
}

Bytes zstd_frame_claiming(std::string_view content, std::uint64_t claimed_size) {
  // The content must fit in one raw block, whose size field has to stay below 128 KiB.
  if (content.size() >= (1u << 17)) throw std::invalid_argument("one raw block holds less than 128 KiB");
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD};
  // Descriptor: an 8-byte content size, no single-segment flag, no checksum, no dictionary;
  // then a window descriptor asking for a 1 MiB window.
  frame.push_back(0xC0);
  frame.push_back(0x50);
  for (int shift = 0; shift < 64; shift += 8) frame.push_back(static_cast<std::uint8_t>(claimed_size >> shift));
  // One last raw block: bit 0 last, bits 1-2 type (0: raw), bits 3- size.
  const std::uint32_t block_header = 1 | static_cast<std::uint32_t>(content.size()) << 3;
  for (int shift = 0; shift < 24; shift += 8) frame.push_back(static_cast<std::uint8_t>(block_header >> shift));
  frame.insert(frame.end(), content.begin(), content.end());
  return frame;
}

namespace {

// Writes the low three bytes of value, least significant first.
void append_u24(Bytes& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 24; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Magic number, then a descriptor with no content size, no single segment and no checksum,
// and a window of 1 MiB (enough for blocks of 128 KiB).
Bytes frame_header_without_content_size() { return {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x50}; }

// A block header: bit 0 last, bits 1-2 type (0 raw, 1 RLE), bits 3- size.
constexpr std::uint32_t block_header(bool last, std::uint32_t type, std::uint32_t size) {
  // For example, a last RLE block of 131072 bytes gives 1 | 2 | 131072 << 3 = 0x100003.
  return (last ? 1u : 0u) | type << 1 | size << 3;
}

// What the bombs' blob 0 claims to hold.
constexpr std::uint64_t CLAIM = std::uint64_t{1} << 62;

// The sample package's size without the data of blob 0.
std::size_t sample_package_bytes_without_blob_data() {
  // Everything in the written sample except blob 0's data, which stays fixed when that data is
  // replaced.
  const Bytes package = written(sample_application());
  return package.size() - locate_blob(package, 0).data_size;
}

std::size_t frame_bytes_for(std::size_t package_bytes) {
  const std::size_t rest = sample_package_bytes_without_blob_data();
  // The frame gets whatever the requested size leaves, with at least 64 bytes: if the rest is 500
  // bytes, a request of 10000 gives 9500 and a request of 520 gives 64.
  return package_bytes > rest + 64 ? package_bytes - rest : 64;
}

}  // namespace

Bytes zstd_rle_frame(std::uint64_t decoded) {
  constexpr std::uint32_t BLOCK_BYTES = 128 * 1024;
  Bytes frame = frame_header_without_content_size();
  do {
    // Each RLE block decodes up to 128 KiB from a single byte. The do-while still writes one last
    // block of size 0 when decoded is 0.
    const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(decoded, BLOCK_BYTES));
    decoded -= size;
    append_u24(frame, block_header(decoded == 0, 1, size));
    frame.push_back('A');
  } while (decoded > 0);
  return frame;
}

Bytes zstd_empty_blocks_frame(std::uint32_t count) {
  Bytes frame = frame_header_without_content_size();
  for (std::uint32_t block = 1; block <= count; ++block) append_u24(frame, block_header(block == count, 0, 0));
  return frame;
}

Bytes zstd_skippable_frame(std::uint32_t padding) {
  // A skippable frame: its magic, then a 4-byte little-endian length, then that many zero bytes.
  Bytes frame = {0x50, 0x2A, 0x4D, 0x18};
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(padding >> shift));
  frame.resize(frame.size() + padding, 0);
  return frame;
}

Bytes package_with_blob_data(const Bytes& data, std::uint64_t uncompressed_size) {
  const Bytes package = written(sample_application());
  auto words = kj::heapArray<capnp::word>(package.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), package.data(), words.size() * sizeof(capnp::word));
  capnp::FlatArrayMessageReader reader(words.asPtr());
  capnp::MallocMessageBuilder builder;
  // Copying the root into a builder lets blob 0's data change length, since the builder lays the
  // message out afresh.
  builder.setRoot(reader.getRoot<application_capnp::Application>());
  auto blob = builder.getRoot<application_capnp::Application>().getBlobs()[0];
  blob.setData(kj::ArrayPtr<const kj::byte>(data.data(), data.size()));
  blob.setUncompressedSize(uncompressed_size);
  const auto flat = capnp::messageToFlatArray(builder);
  const auto bytes = flat.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

Bytes rle_bomb_package(std::size_t package_bytes) {
  // Each RLE block takes 4 bytes (a 3-byte header and 1 byte), so frame_bytes / 4 blocks fit. A
  // 9500-byte frame gives 2375 blocks decoding 2375 << 17 = 311296000 bytes.
  return package_with_blob_data(zstd_rle_frame(std::uint64_t{frame_bytes_for(package_bytes) / 4} << 17), CLAIM);
}

Bytes empty_blocks_package(std::size_t package_bytes) {
  // Each empty raw block is just its 3-byte header, so frame_bytes / 3 of them fill the frame.
  return package_with_blob_data(zstd_empty_blocks_frame(static_cast<std::uint32_t>(frame_bytes_for(package_bytes) / 3)),
                                CLAIM);
}

Bytes claimed_gibibyte_package(std::size_t package_bytes) {
  Bytes data = zstd_frame_claiming("", std::uint64_t{1} << 30);
  const std::size_t frame_bytes = frame_bytes_for(package_bytes);
  // The 8 bytes are the skippable frame's magic and length fields, so the padding brings the data
  // to about frame_bytes.
  const std::size_t padding_bytes = frame_bytes > data.size() + 8 ? frame_bytes - data.size() - 8 : 0;
  const Bytes padding = zstd_skippable_frame(static_cast<std::uint32_t>(padding_bytes));
  data.insert(data.end(), padding.begin(), padding.end());
  return package_with_blob_data(data, CLAIM);
}

}  // namespace qel_package::testing
