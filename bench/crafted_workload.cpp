/*
 * Builds the pairs that the crafted-key benchmarks time: one side uses keys, frames or packages
 * from qel_package::testing, and the other ordinary input of the same shape. Applications start
 * from one shared 64-byte blob; each key family puts its keys in a different list, and looked_up
 * decides which key each lookup names. Each public accessor builds its pair on first call and
 * caches it in a function-local static map keyed by its parameters, so later calls return the same
 * reference for the rest of the run. A build or check failure aborts the process.
 */
#include "crafted_workload.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "crafted_keys.hpp"
#include "hostile_packages.hpp"

namespace qel_bench {
namespace {

using qel_package::Application;
namespace crafted = qel_package::testing;

// The size of the one blob and of every tile's segment, so each segment maps the whole blob.
constexpr std::uint32_t SEGMENT_BYTES = 64;
constexpr std::uint64_t PAGE_BYTES = 4096;
// Host slices per host call.
constexpr std::uint32_t SLICES_PER_CALL = 16;
constexpr std::size_t NAME_PREFIX = 48;  // names of 48 + 15 = 63 bytes
// Step handed to the number generators for configuration offsets, giving offsets that are
// multiples of 4.
constexpr std::uint32_t CONFIG_STEP = 4;

// One blob and the tile that maps it: what every application needs besides its keys.
Application with_blob() {
  Application app;
  // Becomes blob 0, the blob every segment of small_tile refers to.
  app.add_blob(qel_package::Bytes(SEGMENT_BYTES, 0x5a));
  return app;
}

qel_package::TileImage small_tile(std::uint32_t number) {
  // One segment at TILE_MEMORY_BASE whose file_size equals its memory_size, covering blob 0 from
  // offset 0.
  return {.physical_tile = number,
          .entry_point = qel_package::TILE_MEMORY_BASE,
          .segments = {{.address = qel_package::TILE_MEMORY_BASE, .memory_size = SEGMENT_BYTES, .blob = 0,
                        .blob_offset = 0, .file_size = SEGMENT_BYTES, .flags = 5}}};
}

// Which of n keys lookup number i names: every other lookup the key added last (in a probed
// table of colliding keys, at the far end of their run), the rest spread over all keys, so
// that sorting the lookups takes every pass.
std::size_t looked_up(std::size_t i, std::size_t n) { return i % 2 == 0 ? n - 1 : (i * 7919) % n; }

// One slice per tile, in one input binding, looking the tiles up.
Application tiles_app(const std::vector<std::uint32_t>& numbers) {
  Application app = with_blob();
  app.tiles.reserve(numbers.size());
  for (std::uint32_t number : numbers) app.tiles.push_back(small_tile(number));
  qel_package::Binding binding{.name = "in", .dtype = "f32", .shape = {1}};
  binding.slices.reserve(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // With 10,000 tiles, slice 0 names numbers[9999], slice 1 names numbers[7919] and slice 3
    // names numbers[3757].
    binding.slices.push_back({.tile = numbers[looked_up(i, numbers.size())], .tile_address = 0x80000, .file_offset = 0,
                              .size = 16});
  }
  app.inputs.push_back(std::move(binding));
  return app;
}

Application host_pages_app(const std::vector<std::uint32_t>& indices, std::size_t slices) {
  Application app = with_blob();
  app.tiles.push_back(small_tile(0));
  auto& exchange = app.host_exchange;
  for (std::uint32_t index : indices) exchange.pages.push_back({.index = index, .size = PAGE_BYTES});
  // The command page is the last index, the one looked_up names on every even lookup; indices must
  // not be empty.
  exchange.command_page = indices.back();
  // Splits the slices into calls of SLICES_PER_CALL: 10,000 slices make 625 full calls, while
  // 10,001 would add a 626th with one slice. Each call's command is the index of its first slice.
  for (std::size_t first = 0; first < slices; first += SLICES_PER_CALL) {
    qel_package::HostCall call{.name = "call", .command = static_cast<std::uint32_t>(first)};
    for (std::size_t s = first; s < std::min(slices, first + SLICES_PER_CALL); ++s) {
      // file_offset advances 16 per slice, matching size, so the slices read consecutive 16-byte
      // ranges.
      call.inputs.push_back({.page = indices[looked_up(s, indices.size())], .page_offset = 0x100, .file_offset = 16 * s, .size = 16});
    }
    exchange.calls.push_back(std::move(call));
  }
  return app;
}

Application config_app(const std::vector<std::uint32_t>& offsets) {
  Application app = with_blob();
  app.tiles.push_back(small_tile(0));
  app.device_config_writes.reserve(offsets.size());
  // Each write's value is its own offset, so the two applications differ only in which offsets
  // they use.
  for (std::uint32_t offset : offsets) app.device_config_writes.push_back({.offset = offset, .value = offset});
  return app;
}

Application names_app(std::vector<std::string> names) {
  Application app = with_blob();
  app.tiles.push_back(small_tile(0));
  app.inputs.reserve(names.size());
  // names is taken by value, so each name is moved into its binding instead of copied.
  for (auto& name : names) app.inputs.push_back({.name = std::move(name), .dtype = "f32", .shape = {1}});
  return app;
}

// Runs before anything is timed, so an invalid workload stops the run with its family named
// instead of being measured.
void check_valid(const Application& app, KeyFamily family) {
  if (auto valid = app.validate(); !valid) {
    std::fprintf(stderr, "crafted-key workload %s is invalid\n", std::string(name_of(family)).c_str());
    std::abort();
  }
}

KeyPair build_pair(KeyFamily family, std::uint32_t keys) {
  KeyPair pair;
  switch (family) {
    case KeyFamily::Tiles:
      pair.ordinary = tiles_app(crafted::ordinary_numbers({keys, 1}));
      pair.crafted = tiles_app(crafted::colliding_numbers({keys, 1}));
      pair.records = 3 * std::uint64_t{keys};  // tiles, their segments and the slices naming them
      break;
    case KeyFamily::HostPages:
      // Only a quarter of the keys become pages while every key becomes a slice: at N that is
      // 2,500 pages and 10,000 slices, so records is 12,500.
      pair.ordinary = host_pages_app(crafted::ordinary_numbers({keys / 4, 1}), keys);
      pair.crafted = host_pages_app(crafted::colliding_numbers({keys / 4, 1}), keys);
      pair.records = keys / 4 + std::uint64_t{keys};
      break;
    case KeyFamily::ConfigOffsets:
      pair.ordinary = config_app(crafted::ordinary_numbers({keys, CONFIG_STEP}));
      pair.crafted = config_app(crafted::colliding_numbers({keys, CONFIG_STEP}));
      pair.records = keys;
      break;
    case KeyFamily::BindingNames:
      // The ordinary names are made at the crafted names' full length of NAME_PREFIX plus 15, 63
      // bytes, so only the choice of bytes differs.
      pair.ordinary = names_app(crafted::ordinary_names(keys, NAME_PREFIX + 15));
      pair.crafted = names_app(crafted::colliding_names(keys, NAME_PREFIX));
      pair.records = keys;
      break;
  }
  // The crafted one is checked where it is timed: before validation sorted its keys, one
  // validation of it took seconds at 10N.
  check_valid(pair.ordinary, family);
  return pair;
}

}  // namespace

std::string_view name_of(KeyFamily family) {
  switch (family) {
    case KeyFamily::Tiles: return "tiles";
    case KeyFamily::HostPages: return "pages";
    case KeyFamily::ConfigOffsets: return "config";
    case KeyFamily::BindingNames: return "names";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

// Records::N gives 10,000 keys; every other value gives 100,000.
std::uint32_t key_count(Records records) { return records == Records::N ? 10'000 : 100'000; }

const KeyPair& key_pair(KeyFamily family, Records records) {
  static std::map<std::pair<KeyFamily, Records>, std::unique_ptr<KeyPair>> built;
  // operator[] inserts an empty slot on first use; an empty slot means not yet built, so each pair
  // is built at most once.
  auto& slot = built[{family, records}];
  if (!slot) slot = std::make_unique<KeyPair>(build_pair(family, key_count(records)));
  return *slot;
}

const DigestPair& digest_pair(Records records) {
  static std::map<Records, std::unique_ptr<DigestPair>> built;
  auto& slot = built[records];
  if (!slot) {
    // The first vector is the ordinary, random one and the second the crafted one, all in one
    // bucket, as DigestPair's fields are ordered.
    slot = std::make_unique<DigestPair>(
        DigestPair{crafted::random_digests(key_count(records)), crafted::same_bucket_digests(key_count(records))});
  }
  return *slot;
}

std::string_view name_of(BlobAttack attack) {
  switch (attack) {
    case BlobAttack::SharedData: return "shared_blob_data";
    case BlobAttack::TinyFrames: return "tiny_frames";
    case BlobAttack::OlderFormatFrames: return "older_format_frames";
    case BlobAttack::LargeWindowBlobs: return "large_window_blobs";
    case BlobAttack::LargeWindowFrame: return "large_window_frame";
  }
  return "unknown";
}

namespace {

// count blobs of 8 distinct bytes (stored raw: they do not compress) and one empty tile.
qel_package::Bytes written_small_blobs(std::uint32_t count) {
  Application app;
  for (std::uint32_t i = 0; i < count; ++i) {
    qel_package::Bytes bytes(8, 0x11);
    // Stores the low four bytes of i, least significant first, leaving the last four as 0x11: i =
    // 258 gives 02 01 00 00 11 11 11 11.
    for (int shift = 0; shift < 32; shift += 8) bytes[shift / 8] = static_cast<std::uint8_t>(i >> shift);
    app.add_blob(std::move(bytes));
  }
  app.tiles.push_back({});
  qel_package::Bytes package;
  // A failed write aborts: the ordinary side of a pair must always exist.
  if (!app.write(package)) std::abort();
  return package;
}

PackagePair build_pair(BlobAttack attack, std::uint32_t keys) {
  switch (attack) {
    case BlobAttack::SharedData: {
      // A tenth of the key count: at N, 1,000 blobs on each side.
      const std::uint32_t blobs = keys / 10;
      return {written_small_blobs(blobs), crafted::shared_data_package(blobs, true), blobs};
    }
    case BlobAttack::TinyFrames:
      // The argument true gives frames that record their content size, the ordinary side; false
      // gives the crafted frames without it.
      return {crafted::tiny_frames_package(keys, 16, true), crafted::tiny_frames_package(keys, 16, false), keys};
    case BlobAttack::OlderFormatFrames:
      // Counted in frames: the read's work grows with them.
      return {crafted::empty_frames_package(keys, crafted::FrameFormat::Standard),
              crafted::empty_frames_package(keys, crafted::FrameFormat::Legacy), keys};
    case BlobAttack::LargeWindowBlobs: {
      constexpr std::uint64_t STORED = std::uint64_t{1} << 30;
      return {crafted::window_frames_package(keys, 17, 17, STORED), crafted::window_frames_package(keys, 17, 27, STORED),
              keys};
    }
    case BlobAttack::LargeWindowFrame:
      // Counted in keys, 400 bytes of content each.
      return {crafted::large_frame_package(keys * 400, std::nullopt), crafted::large_frame_package(keys * 400, 27), keys};
  }
  // Reached only for a value outside the enumerators.
  std::abort();
}

}  // namespace

std::string name_of(const SizedPackages& packages) {
  switch (packages.attack) {
    case SizedAttack::EmptyBlocks:
      // window_log 26 with a content size gives "empty_blocks_w26_sized", without one
      // "empty_blocks_w26".
      return "empty_blocks_w" + std::to_string(packages.window_log) + (packages.content_size ? "_sized" : "");
    case SizedAttack::WindowChurn: return "window_churn";
    case SizedAttack::UnsizedFrame: return "unsized_frame";
  }
  return "unknown";
}

namespace {

PackagePair build_pair(const SizedPackages& packages, std::size_t package_bytes) {
  switch (packages.attack) {
    case SizedAttack::EmptyBlocks: {
      constexpr std::uint64_t STORED = std::uint64_t{1} << 30;
      // 511 empty compressed blocks per frame, the window log and whether the frame records its
      // content size; each frame records STORED bytes.
      const crafted::EmptyBlocks blocks{packages.window_log, 511, packages.content_size};
      // Every sized pair reports one blob, whatever its size.
      return {crafted::ordinary_package(package_bytes), crafted::empty_compressed_blocks_package(package_bytes, blocks, STORED), 1};
    }
    case SizedAttack::WindowChurn:
      return {crafted::ordinary_package(package_bytes), crafted::window_churn_package(package_bytes), 1};
    case SizedAttack::UnsizedFrame: {
      // Narrowed to 32 bits; the sizes registered for this attack are at most 3 MiB.
      const auto bytes = static_cast<std::uint32_t>(package_bytes);
      return {crafted::large_frame_package(bytes, std::nullopt, crafted::ContentSize::Recorded),
              crafted::large_frame_package(bytes, std::nullopt, crafted::ContentSize::Unrecorded), 1};
    }
  }
  std::abort();
}

}  // namespace

const PackagePair& package_pair(const SizedPackages& packages, std::size_t package_bytes) {
  static std::map<std::pair<std::string, std::size_t>, std::unique_ptr<PackagePair>> built;
  // Keyed by name and size. Only EmptyBlocks puts window_log and content_size into its name, and
  // only EmptyBlocks uses them when building.
  auto& slot = built[{name_of(packages), package_bytes}];
  if (!slot) slot = std::make_unique<PackagePair>(build_pair(packages, package_bytes));
  return *slot;
}

const PackagePair& package_pair(BlobAttack attack, Records records) {
  static std::map<std::pair<BlobAttack, Records>, std::unique_ptr<PackagePair>> built;
  auto& slot = built[{attack, records}];
  // The blob attacks are sized by key count, the same 10,000 or 100,000 as the key families.
  if (!slot) slot = std::make_unique<PackagePair>(build_pair(attack, key_count(records)));
  return *slot;
}

}  // namespace qel_bench
