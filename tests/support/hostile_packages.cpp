#include "hostile_packages.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qel_package/constants.hpp"
#include "splitmix64.hpp"

namespace qel_package::testing {
namespace {

constexpr std::uint16_t ROOT_DATA = 2;
// A Blob: uncompressedSize in data word 0, codec in word 1; sha256 in pointer 0, data in 1.
constexpr std::uint16_t BLOB_DATA = 2;
constexpr std::uint16_t BLOB_POINTERS = 2;
constexpr std::uint32_t RAW_CODEC = 0;
constexpr std::uint32_t ZSTD_CODEC = 1;
// A Binding: name in pointer 0, slices in pointer 3.
constexpr std::uint16_t BINDING_POINTERS = 4;
// A HostExchange: 2 data words; pages, attach order and calls in pointers 0 to 2. A HostPage:
// index, then size in data word 1. A HostCall: 2 data words, inputs in pointer 1.
constexpr std::uint16_t HOST_EXCHANGE_DATA = 2;
constexpr std::uint16_t HOST_EXCHANGE_POINTERS = 3;
constexpr std::uint16_t HOST_PAGE_DATA = 2;
constexpr std::uint16_t HOST_CALL_DATA = 2;
constexpr std::uint16_t HOST_CALL_POINTERS = 5;

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
std::string_view as_text(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// The stored form of one zstd blob: its frames, and the bytes they decode to.
struct StoredBlob {
  Bytes content;
  Bytes frame;
};

Bytes zstd_frame_of(const Bytes& content, bool content_size) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  Bytes frame(ZSTD_compressBound(content.size()));
  const std::size_t size = ZSTD_compress2(context.get(), frame.data(), frame.size(), content.data(), content.size());
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

// Distinct bytes for blob index: its index, then a counter.
Bytes distinct_content(std::uint32_t index, std::uint32_t bytes) {
  Bytes content(bytes);
  for (std::uint32_t i = 0; i < bytes; ++i) content[i] = static_cast<std::uint8_t>(i < 4 ? index >> (8 * i) : i * 131 + index);
  return content;
}

// The application a package of these blob contents and one empty tile 0 describes.
Application model_of(const std::vector<Bytes>& contents) {
  Application app;
  for (const Bytes& content : contents) app.add_blob(content);
  app.tiles = {TileImage{}};
  return app;
}

// Fills the root's compiler version, tiles (one zero-sized element: tile 0 with no segments)
// and build digest for app.
void describe(PackageRoot& root, const Application& app) {
  root.message.new_bytes(root.pointers + root_pointer::COMPILER, app.compiler_version, true);
  root.message.new_struct_list(root.pointers + root_pointer::TILES, 1, 0, 0);
  root.message.new_bytes(root.pointers + root_pointer::BUILD_DIGEST, as_text(app.build_digest()), false);
}

// Allocates the blob list; returns the first word of blob 0. Each blob's digest and size are
// filled from app, its codec is codec, and its data pointer is left to the caller.
std::uint32_t blob_list(PackageRoot& root, const Application& app, std::uint32_t codec) {
  const auto count = static_cast<std::uint32_t>(app.blobs.size());
  const std::uint32_t first =
      root.message.new_struct_list(root.pointers + root_pointer::BLOBS, count, BLOB_DATA, BLOB_POINTERS);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t blob = first + i * (BLOB_DATA + BLOB_POINTERS);
    root.message.put_u64(blob, app.blobs[i].bytes.size());
    root.message.put_u32(blob + 1, 0, codec);
    root.message.new_bytes(blob + BLOB_DATA, as_text(app.blobs[i].digest), false);
  }
  return first;
}

std::uint32_t data_pointer(std::uint32_t first_blob, std::uint32_t index) {
  return first_blob + index * (BLOB_DATA + BLOB_POINTERS) + BLOB_DATA + 1;
}

// A package of one empty tile whose zstd blobs store data[i] for contents[i], recording
// stored_size bytes each (none: the size of their content).
Bytes zstd_blobs_package(const std::vector<Bytes>& contents, const std::vector<Bytes>& data,
                         std::optional<std::uint64_t> stored_size) {
  const Application app = model_of(contents);
  if (app.blobs.size() != data.size()) throw std::logic_error("blob contents repeat");
  PackageRoot root = package_root();
  describe(root, app);
  const std::uint32_t first_blob = blob_list(root, app, ZSTD_CODEC);
  for (std::uint32_t i = 0; i < data.size(); ++i) {
    if (stored_size) root.message.put_u64(first_blob + i * (BLOB_DATA + BLOB_POINTERS), *stored_size);
    root.message.new_bytes(data_pointer(first_blob, i), as_text(data[i]), false);
  }
  return root.message.frame();
}

// count zstd blobs of blob_bytes distinct bytes each, each stored as frame_of(its content).
template <class FrameOf>
Bytes distinct_blobs_package(std::uint32_t count, std::uint32_t blob_bytes, std::optional<std::uint64_t> stored_size,
                             FrameOf frame_of) {
  if (blob_bytes < 4) throw std::invalid_argument("distinct blobs need 4 bytes each");
  std::vector<Bytes> contents;
  std::vector<Bytes> frames;
  for (std::uint32_t i = 0; i < count; ++i) {
    contents.push_back(distinct_content(i, blob_bytes));
    frames.push_back(frame_of(contents.back()));
  }
  return zstd_blobs_package(contents, frames, stored_size);
}

// Empty frames of each format, found by trying zstd's decoder: magic number, header, one
// empty last block.
const Bytes STANDARD_EMPTY_FRAME = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00};
const Bytes V05_EMPTY_FRAME = {0x25, 0xB5, 0x2F, 0xFD, 0x00, 0xC0, 0x00, 0x00};
const Bytes V07_EMPTY_FRAME = {0x27, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0xC0, 0x00, 0x00};

}  // namespace

PackageRoot package_root(std::uint16_t extra_pointers) {
  PackageRoot root;
  root.message.allocate(1);
  root.data = root.message.new_struct(0, ROOT_DATA, root_pointer::COUNT + extra_pointers);
  root.pointers = root.data + ROOT_DATA;
  root.message.put_u32(root.data, 0, PACKAGE_SCHEMA_VERSION);
  root.message.put_u32(root.data, 4, TILE_MEMORY_BASE);
  root.message.put_u32(root.data + 1, 0, TILE_MEMORY_SIZE);
  root.message.new_bytes(root.pointers + root_pointer::TARGET, PACKAGE_TARGET, true);
  return root;
}

Bytes shared_data_package(std::uint32_t count, bool compressed) {
  // Frame or byte j holds the byte j mod 251; blob i is frames or bytes 0..i.
  std::vector<Bytes> contents;
  Bytes run;
  Bytes content;
  std::size_t unit_bytes = 1;
  for (std::uint32_t j = 0; j < count; ++j) {
    content.push_back(static_cast<std::uint8_t>(j % 251));
    const Bytes unit = compressed ? zstd_frame_of({content.back()}, false) : Bytes{content.back()};
    if (j != 0 && unit.size() != unit_bytes) throw std::logic_error("tiny frames differ in size");
    unit_bytes = unit.size();
    run.insert(run.end(), unit.begin(), unit.end());
    contents.push_back(content);
  }
  const Application app = model_of(contents);
  PackageRoot root = package_root();
  describe(root, app);
  const std::uint32_t first_blob = blob_list(root, app, compressed ? ZSTD_CODEC : RAW_CODEC);
  const auto run_start = static_cast<std::uint32_t>(root.message.words.size());
  root.message.new_bytes(data_pointer(first_blob, 0), as_text(run), false);
  for (std::uint32_t i = 0; i < count; ++i) {
    root.message.list_pointer(data_pointer(first_blob, i), run_start, ListKind::Byte,
                              static_cast<std::uint32_t>((i + 1) * unit_bytes));
  }
  return root.message.frame();
}

Bytes tiny_frames_package(std::uint32_t count, std::uint32_t blob_bytes, bool content_size) {
  return distinct_blobs_package(count, blob_bytes, std::nullopt, [&](const Bytes& content) { return zstd_frame_of(content, content_size); });
}

Bytes zstd_empty_frames(std::uint32_t count, FrameFormat format) {
  Bytes data;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Bytes& frame = format == FrameFormat::Standard ? STANDARD_EMPTY_FRAME : i % 2 == 0 ? V05_EMPTY_FRAME : V07_EMPTY_FRAME;
    data.insert(data.end(), frame.begin(), frame.end());
  }
  return data;
}

Bytes empty_frames_package(std::uint32_t count, FrameFormat format) {
  return zstd_blobs_package({Bytes()}, {zstd_empty_frames(count, format)}, std::nullopt);
}

Bytes zstd_damaged_frame() {
  return {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x14, 0x3D, 0x00, 0x00, 0x18, 0x61, 0x62, 0x63, 0x01, 0x00, 0xCE, 0x6E, 0x08};
}

Bytes zstd_truncated_block_frame() { return {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x02, 0x15, 0x00, 0x00, 0x61, 0x62}; }

Bytes damaged_frame_package(const Bytes& frame, std::uint64_t stored_size) {
  return zstd_blobs_package({Bytes(20, 'a')}, {frame}, stored_size);
}

Bytes zstd_frame_with_window(const Bytes& content, unsigned window_log) {
  // Magic number, a descriptor with no content size, single segment, checksum or dictionary,
  // then the window descriptor: its exponent is the window's log less 10.
  constexpr std::size_t DESCRIPTOR = 4;
  Bytes frame = zstd_frame_of(content, false);
  if (frame.at(DESCRIPTOR) != 0) throw std::logic_error("zstd wrote a frame header with more fields");
  frame.at(DESCRIPTOR + 1) = static_cast<std::uint8_t>((window_log - 10) << 3);
  return frame;
}

Bytes window_frames_package(std::uint32_t count, std::uint32_t blob_bytes, unsigned window_log,
                            std::optional<std::uint64_t> stored_size) {
  return distinct_blobs_package(count, blob_bytes, stored_size,
                                [&](const Bytes& content) { return zstd_frame_with_window(content, window_log); });
}

Bytes large_frame_package(std::uint32_t content_bytes, std::optional<unsigned> window_log, ContentSize content_size) {
  // Sixteen letters drawn at random: Huffman-coded literals that compress about 2 to 1.
  Bytes content(content_bytes, 'A');
  SplitMix64 random(content_bytes);
  for (std::uint32_t i = 0; i < content_bytes / 2; ++i) content[i] = static_cast<std::uint8_t>('a' + random.below(16));
  const Bytes frame = window_log ? zstd_frame_with_window(content, *window_log)
                                 : zstd_frame_of(content, content_size == ContentSize::Recorded);
  return zstd_blobs_package({content}, {frame}, std::nullopt);
}

namespace {

constexpr std::uint32_t DESCRIPTOR_CONTENT_SIZE_4_BYTES = 0x80;
constexpr std::uint32_t BLOCK_RAW = 0;
constexpr std::uint32_t BLOCK_RLE = 1;
constexpr std::uint32_t BLOCK_COMPRESSED = 2;
// A compressed block of no literals (a raw literals section of size 0) and no sequences.
const Bytes EMPTY_COMPRESSED_BLOCK = {BLOCK_COMPRESSED << 1 | 2 << 3, 0x00, 0x00, 0x00, 0x00};
// Bytes of a blob's record and digest in the message besides its data.
constexpr std::size_t BLOB_OVERHEAD_BYTES = 8 * (BLOB_DATA + BLOB_POINTERS) + 32;

void append_le(Bytes& bytes, std::uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A frame header declaring a window of 2^window_log bytes, and content_size when given.
Bytes frame_header(unsigned window_log, std::optional<std::uint32_t> content_size) {
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD};
  frame.push_back(static_cast<std::uint8_t>(content_size ? DESCRIPTOR_CONTENT_SIZE_4_BYTES : 0));
  frame.push_back(static_cast<std::uint8_t>((window_log - 10) << 3));
  if (content_size) append_le(frame, *content_size, 4);
  return frame;
}

void append_last_raw_block(Bytes& frame, const Bytes& content) {
  if (content.size() >= (1u << 17)) throw std::invalid_argument("one raw block holds less than 128 KiB");
  append_le(frame, 1 | BLOCK_RAW << 1 | static_cast<std::uint32_t>(content.size()) << 3, 3);
  frame.insert(frame.end(), content.begin(), content.end());
}

// Blobs of 8 distinct bytes, each stored as frame_of(its content), as many as make a package
// of about package_bytes bytes.
template <class FrameOf>
Bytes blobs_filling(std::size_t package_bytes, std::optional<std::uint64_t> stored_size, FrameOf frame_of) {
  const std::size_t blob_bytes = frame_of(distinct_content(0, 8)).size() + BLOB_OVERHEAD_BYTES;
  const auto count = static_cast<std::uint32_t>(std::max<std::size_t>(1, package_bytes / blob_bytes));
  return distinct_blobs_package(count, 8, stored_size, frame_of);
}

}  // namespace

Bytes zstd_empty_compressed_blocks_frame(const Bytes& content, unsigned window_log, std::uint32_t empty_blocks,
                                         bool content_size) {
  Bytes frame = frame_header(window_log, content_size ? std::optional(static_cast<std::uint32_t>(content.size())) : std::nullopt);
  for (std::uint32_t i = 0; i < empty_blocks; ++i) frame.insert(frame.end(), EMPTY_COMPRESSED_BLOCK.begin(), EMPTY_COMPRESSED_BLOCK.end());
  append_last_raw_block(frame, content);
  return frame;
}

Bytes empty_compressed_blocks_package(std::size_t package_bytes, EmptyBlocks blocks, std::optional<std::uint64_t> stored_size) {
  return blobs_filling(package_bytes, stored_size, [&](const Bytes& content) {
    return zstd_empty_compressed_blocks_frame(content, blocks.window_log, blocks.empty_blocks, blocks.content_size);
  });
}

Bytes zstd_rle_blocks_frame(const std::vector<std::uint32_t>& sizes) {
  Bytes frame = frame_header(20, std::nullopt);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    append_le(frame, (i + 1 == sizes.size() ? 1u : 0u) | BLOCK_RLE << 1 | sizes[i] << 3, 3);
    frame.push_back('r');
  }
  return frame;
}

Bytes window_churn_package(std::size_t package_bytes) {
  constexpr std::uint32_t SMALL_FRAMES = 130;  // more than zstd's run before it shrinks
  return blobs_filling(package_bytes, std::nullopt, [](const Bytes& content) {
    Bytes data = frame_header(27, std::nullopt);
    append_last_raw_block(data, content);
    const Bytes empty = zstd_empty_frames(SMALL_FRAMES, FrameFormat::Standard);
    data.insert(data.end(), empty.begin(), empty.end());
    return data;
  });
}

Bytes rising_windows_package() {
  Bytes data;
  Bytes content;
  for (std::uint32_t window_log = 10; window_log <= 27; ++window_log) {
    for (std::uint8_t mantissa = 0; mantissa < 8 && (window_log < 27 || mantissa == 0); ++mantissa) {
      Bytes frame = frame_header(window_log, std::nullopt);
      frame[5] |= mantissa;
      const Bytes piece = distinct_content(window_log * 8 + mantissa, 8);
      append_last_raw_block(frame, piece);
      data.insert(data.end(), frame.begin(), frame.end());
      content.insert(content.end(), piece.begin(), piece.end());
    }
  }
  return zstd_blobs_package({content}, {data}, std::nullopt);
}

Bytes ordinary_package(std::size_t package_bytes) {
  constexpr std::uint32_t BLOB_BYTES = 4096;
  constexpr std::uint32_t FIRST_BLOBS = 16;  // written once to learn what a blob takes
  SplitMix64 random(package_bytes);
  Application app;
  app.tiles = {TileImage{}};
  const auto add_blobs = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      Bytes content(BLOB_BYTES, 0);
      for (std::uint32_t j = 0; j < BLOB_BYTES / 2; ++j) content[j] = static_cast<std::uint8_t>(random.below(64) * 4 + 3);
      app.add_blob(std::move(content));
    }
  };
  const auto written = [&] {
    Bytes package;
    if (!app.write(package)) throw std::logic_error("the ordinary package does not write");
    return package;
  };
  add_blobs(FIRST_BLOBS);
  const std::size_t first = written().size();
  if (first < package_bytes) add_blobs((package_bytes - first) / (first / FIRST_BLOBS));
  return written();
}

Bytes zero_sized_slices_package(SliceOwner owner, std::uint32_t count, std::uint32_t padding_bytes) {
  PackageRoot root = package_root(1);
  root.message.new_struct_list(root.pointers + root_pointer::TILES, 1, 0, 0);
  if (owner == SliceOwner::Binding) {
    const std::uint32_t binding = root.message.new_struct_list(root.pointers + root_pointer::INPUTS, 1, 0, BINDING_POINTERS);
    root.message.new_bytes(binding, "input", true);
    root.message.new_struct_list(binding + 3, count, 0, 0);
  } else {
    const std::uint32_t exchange = root.message.new_struct(root.pointers + root_pointer::HOST_EXCHANGE, HOST_EXCHANGE_DATA,
                                                           HOST_EXCHANGE_POINTERS);
    const std::uint32_t pages = exchange + HOST_EXCHANGE_DATA;
    const std::uint32_t page = root.message.new_struct_list(pages, 1, HOST_PAGE_DATA, 0);
    root.message.put_u64(page + 1, 4);
    const std::uint32_t call = root.message.new_struct_list(pages + 2, 1, HOST_CALL_DATA, HOST_CALL_POINTERS);
    root.message.new_struct_list(call + HOST_CALL_DATA + 1, count, 0, 0);
  }
  root.message.new_bytes(root.pointers + root_pointer::COUNT, std::string(padding_bytes, '\0'), false);
  return root.message.frame();
}

std::uint32_t slices_at_the_budget(SliceOwner owner, std::uint32_t padding_bytes) {
  const auto within_budget = [&](std::uint64_t count) {
    const auto read = Application::read(zero_sized_slices_package(owner, static_cast<std::uint32_t>(count), padding_bytes));
    return read.has_value() || read.error().kind() != PackageError::Kind::Capnp;
  };
  // Each slice costs at least its record, so the read's whole allowance is an upper end.
  std::uint64_t within = 0;
  std::uint64_t beyond = (24 * (std::uint64_t{padding_bytes} + 1024) + (std::uint64_t{8} << 20)) / sizeof(RegionSlice) + 1;
  if (within_budget(beyond)) throw std::logic_error("the slices fit beyond the read's allowance");
  while (beyond - within > 1) {
    const std::uint64_t middle = within + (beyond - within) / 2;
    (within_budget(middle) ? within : beyond) = middle;
  }
  return static_cast<std::uint32_t>(within);
}

}  // namespace qel_package::testing
