/*
 * Builds the inputs that the benchmarks share: one package application for each Size, a
 * record-heavy application, a profile report and a memory profile for each Records scale. Each
 * builder seeds its own SplitMix64 from SEED plus a fixed offset, so a given scale gets the same
 * data on every run. The public accessors build each input on first use through cached and then
 * keep handing out the same object. Alongside the data, build and build_records derive the figures
 * the benchmarks divide by or report: blob bytes, validated records and, for build, the build
 * digest's length. Each generated application is validated, and an invalid one aborts the process.
 */
#include "workload.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "splitmix64.hpp"

namespace qel_bench {
namespace {

using qel_package::Application;
using qel_package::Bytes;

// Base seed: build uses it as it is, and the profile, memory-profile and record builders add 1, 2
// and 3 so that their streams differ.
constexpr std::uint64_t SEED = 0x5eed'0f'be'4c'00'0001;
// Also the code segment's memory size, so the data segment starts straight after it, at
// TILE_MEMORY_BASE + 0x10000.
constexpr std::uint32_t CODE_BYTES = 64 * 1024;
constexpr std::uint32_t DATA_BYTES = 32 * 1024;  // first half compressible, second half random
constexpr std::uint32_t DATA_RESERVE = 32 * 1024;  // memory beyond the data segment's file bytes
// Memory size of the bss segment, which has no file bytes.
constexpr std::uint32_t BSS_BYTES = 16 * 1024;
// At 8192 tiles for N this gives 262144 samples.
constexpr std::uint32_t SAMPLES_PER_TILE = 32;
// At 6144 tiles for N this gives 294912 regions.
constexpr std::uint32_t REGIONS_PER_TILE = 48;

// prefix followed by the decimal number (built by appending: g++ 12 warns falsely on
// "text" + std::to_string(n)).
std::string numbered(std::string_view prefix, std::uint64_t number) {
  std::string text(prefix);
  text += std::to_string(number);
  return text;
}

using Random = qel_package::testing::SplitMix64;

// Instruction-like words: few opcodes, small registers and immediates, so about 2:1.
Bytes code_blob(Random& random) {
  // Only the fields at bits 26 and up, 21, 16 and 0 are filled, so bits 6-15, 19-20 and 24-25 of
  // every word stay zero.
  Bytes code(CODE_BYTES);
  for (std::size_t i = 0; i < code.size(); i += 4) {
    const std::uint32_t word = (random.below(24) << 26) | (random.below(8) << 21) |
                               (random.below(8) << 16) | random.below(64);
    // Stores each word low byte first.
    for (std::size_t b = 0; b < 4; ++b) code[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return code;
}

// Tokens from a small vocabulary, then random bytes.
Bytes data_blob(Random& random) {
  static constexpr std::array<std::string_view, 8> tokens = {
      "weight ", "bias ", "0.0000 ", "1.0000 ", "-0.5000 ", "layer ", "\x01\x00\x00\x00", "    "};
  // Bytes 0 to 16383 take whole tokens; the inner break cuts the last token short, so the text
  // ends exactly at the halfway mark.
  Bytes data(DATA_BYTES);
  std::size_t at = 0;
  while (at < DATA_BYTES / 2) {
    for (char c : tokens[random.below(tokens.size())]) {
      if (at == DATA_BYTES / 2) break;
      data[at++] = static_cast<std::uint8_t>(c);
    }
  }
  // The random half starts at 16384, a multiple of 8, so the 8-byte steps end exactly at
  // DATA_BYTES without writing past the buffer.
  for (; at < DATA_BYTES; at += 8) {
    const std::uint64_t word = random.next();
    for (std::size_t b = 0; b < 8; ++b) data[at + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return data;
}

// Lays the three segments out as code at TILE_MEMORY_BASE, data at +0x10000 with its reserve, and
// bss after a 0x1000 gap at +0x21000, ending at +0x25000. The command and diagnostic addresses lie
// inside bss. Bss names the code blob but has file_size 0, so nothing is copied from it.
qel_package::TileImage tile(std::uint32_t number, std::uint64_t code, std::uint64_t data) {
  using qel_package::Segment;
  using qel_package::TILE_MEMORY_BASE;
  const std::uint32_t data_address = TILE_MEMORY_BASE + CODE_BYTES;
  const std::uint32_t bss_address = data_address + DATA_BYTES + DATA_RESERVE + 0x1000;
  return {.physical_tile = number,
          .entry_point = TILE_MEMORY_BASE,
          .command_address = bss_address,
          .diagnostic_address = bss_address + 0x100,
          .segments = {
              Segment{.address = TILE_MEMORY_BASE, .memory_size = CODE_BYTES, .blob = code,
                      .blob_offset = 0, .file_size = CODE_BYTES, .flags = 5},
              Segment{.address = data_address, .memory_size = DATA_BYTES + DATA_RESERVE,
                      .blob = data, .blob_offset = 0, .file_size = DATA_BYTES, .flags = 6},
              Segment{.address = bss_address, .memory_size = BSS_BYTES, .blob = code,
                      .blob_offset = 0, .file_size = 0, .flags = 6},
          }};
}

// Binding slices lie above the segments, where nothing else is placed.
constexpr std::uint32_t BINDING_AREA = 0x80000;

// Binding i cycles through the dtypes and gets shape {1 + i % 8, 64, 64}. Its slices start at tile
// i and step through the tiles. File offsets are 0x10000 per binding plus 0x1000 per slice, so the
// slices of different bindings don't share an offset.
std::vector<qel_package::Binding> bindings(Random& random, std::string_view prefix,
                                           std::uint32_t count, std::uint32_t slices,
                                           std::uint32_t tiles) {
  static constexpr std::array<std::string_view, 3> dtypes = {"f16", "f32", "i8"};
  std::vector<qel_package::Binding> list;
  list.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    qel_package::Binding binding{.name = numbered(prefix, i),
                                 .dtype = std::string(dtypes[i % dtypes.size()]),
                                 .shape = {1 + i % 8, 64, 64}};
    for (std::uint32_t s = 0; s < slices; ++s) {
      binding.slices.push_back({.tile = (i + s) % tiles,
                                .tile_address = BINDING_AREA + random.below(256) * 0x100,
                                .file_offset = std::uint64_t{i} * 0x10000 + s * 0x1000,
                                .size = 0x100 + random.below(0x1000)});
    }
    list.push_back(std::move(binding));
  }
  return list;
}

// Size of every host page.
constexpr std::uint64_t PAGE_BYTES = 1 << 20;

// Makes tiles / 8 pages, attached in index order, and two calls per tile. For 64 tiles that is 8
// pages and 128 calls, and call 3's slice k = 1 lands on page (21 + 1) % 8 = 6 at offset 0x13000.
qel_package::HostExchange host_exchange(Random& random, std::uint32_t tiles) {
  qel_package::HostExchange exchange{.startup_mark = 0x5a5a, .command_page = 0,
                                     .command_offset = 0x40};
  const std::uint32_t pages = tiles / 8;
  for (std::uint32_t p = 0; p < pages; ++p) {
    exchange.pages.push_back({.index = p, .size = PAGE_BYTES});
    exchange.attach_order.push_back(p);
  }
  // Slices are packed back to back in file order as they are made, so their file ranges never
  // overlap.
  std::uint64_t file_offset = 0;
  auto slice = [&](std::uint32_t call, std::uint32_t k) {
    const std::uint64_t size = 0x200 + random.below(0x800);
    qel_package::HostSlice host_slice{.page = (call * 7 + k) % pages,
                                      .page_offset = (k * 0x10000) + (call % 16) * 0x1000,
                                      .file_offset = file_offset,
                                      .size = size};
    file_offset += size;
    return host_slice;
  };
  const std::uint32_t calls = 2 * tiles;
  for (std::uint32_t c = 0; c < calls; ++c) {
    qel_package::HostCall call{.name = numbered("call_", c),
                               .command = c,
                               .phases = 1 + c % 3,
                               .invocations = 1 + c % 4};
    for (std::uint32_t k = 0; k < 3; ++k) call.inputs.push_back(slice(c, k));
    for (std::uint32_t k = 0; k < 2; ++k) call.outputs.push_back(slice(c, 3 + k));
    // Batch ends go only on every second or fourth call, so the workload has calls both with and
    // without them.
    if (c % 2 == 0) call.input_batch_ends = {1, 3};
    if (c % 4 == 0) call.output_batch_ends = {2};
    exchange.calls.push_back(std::move(call));
  }
  return exchange;
}

// A string counts as an 8-byte length plus its characters.
std::uint64_t text_bytes(const std::string& text) { return 8 + text.size(); }

// Length of the build digest's serialisation, item by item as the digest feeds it.
std::uint64_t digest_bytes(const Application& app) {
  // Every term here has to match what build_digest actually feeds. build_digest's benchmark hashes
  // a buffer of this length as its baseline, so a mismatch skews that ratio.
  std::uint64_t n = 4 + 8 + qel_package::PACKAGE_TARGET.size() + 4 + 4 + text_bytes(app.compiler_version);
  n += 8 + 32 * app.blobs.size();
  n += 8;
  // Per tile: 24 fixed bytes plus 32 per segment, so 120 bytes for the three segments of this
  // workload.
  for (const auto& t : app.tiles) n += 16 + 8 + 32 * t.segments.size();
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    n += 8;
    for (const auto& b : *list) {
      n += text_bytes(b.name) + text_bytes(b.dtype) + 8 + 4 * b.shape.size() + 8 + 24 * b.slices.size();
    }
  }
  const auto& host = app.host_exchange;
  n += 16 + 8 + 12 * host.pages.size() + 8 + 4 * host.attach_order.size() + 8;
  for (const auto& c : host.calls) {
    n += text_bytes(c.name) + 12 + 8 + 28 * c.inputs.size() + 8 + 28 * c.outputs.size();
    // The batch-ends block is counted only when a call has at least one batch-end list.
    if (!c.input_batch_ends.empty() || !c.output_batch_ends.empty()) {
      n += 12 + 8 + 4 * c.input_batch_ends.size() + 8 + 4 * c.output_batch_ends.size();
    }
  }
  n += 8;
  // An entry point with external_syncs set adds 18 more bytes.
  for (const auto& e : app.entry_points) n += text_bytes(e.name) + 4 + (e.external_syncs ? 18 : 0);
  n += 8 + 8 * app.device_config_writes.size();
  return n;
}

// One record per tile, segment, binding, binding slice, page, attach entry, call, call slice,
// batch end and configuration write. Blobs and entry points are not counted.
std::uint64_t validated_records(const Application& app) {
  std::uint64_t n = app.tiles.size() + app.device_config_writes.size();
  for (const auto& t : app.tiles) n += t.segments.size();
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const auto& b : *list) n += 1 + b.slices.size();
  }
  const auto& host = app.host_exchange;
  n += host.pages.size() + host.attach_order.size();
  for (const auto& c : host.calls) {
    n += 1 + c.inputs.size() + c.outputs.size() + c.input_batch_ends.size() + c.output_batch_ends.size();
  }
  return n;
}

// Bindings, host exchange, entry points and configuration writes for tiles tiles.
void add_records(Application& app, Random& random, std::uint32_t tiles) {
  app.compiler_version = "0.1.0";
  // Inputs and outputs get one binding per tile with two slices each; weights get two bindings per
  // tile with one slice each.
  app.inputs = bindings(random, "input_", tiles, 2, tiles);
  app.outputs = bindings(random, "output_", tiles, 2, tiles);
  app.weights = bindings(random, "weight_", 2 * tiles, 1, tiles);
  app.host_exchange = host_exchange(random, tiles);
  // Sixteen entry points, with external_syncs set on the odd ones.
  for (std::uint32_t e = 0; e < 16; ++e) {
    app.entry_points.push_back({.name = numbered("main_", e), .command = e, .external_syncs = e % 2});
  }
  // One configuration write per four tiles, at consecutive 4-byte offsets.
  for (std::uint32_t c = 0; c < tiles / 4; ++c) {
    app.device_config_writes.push_back({.offset = 4 * c, .value = static_cast<std::uint32_t>(random.next())});
  }
}

// Ensures that no benchmark times a generated package the validator rejects.
void check_valid(const Application& app) {
  if (auto valid = app.validate(); !valid) {
    std::fprintf(stderr, "generated workload is invalid\n");
    std::abort();
  }
}

// One generated code blob is reused by every tile and each tile gets a fresh data blob.
// blob_inputs keeps its own copies, since add_blob is given lvalues. blob_bytes is summed from
// app.blobs afterwards, so it counts whatever add_blob actually stored.
Workload build(Size size) {
  Random random(SEED);
  const std::uint32_t tiles = tile_count(size);
  Workload w;
  const Bytes code = code_blob(random);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    w.blob_inputs.push_back(code);
    w.blob_inputs.push_back(data_blob(random));
    const std::uint64_t code_index = w.app.add_blob(w.blob_inputs[w.blob_inputs.size() - 2]);
    const std::uint64_t data_index = w.app.add_blob(w.blob_inputs.back());
    w.app.tiles.push_back(tile(t, code_index, data_index));
  }
  add_records(w.app, random, tiles);
  for (const auto& blob : w.app.blobs) w.blob_bytes += blob.bytes.size();
  w.records = validated_records(w.app);
  w.digest_bytes = digest_bytes(w.app);
  check_valid(w.app);
  return w;
}

// Tiles of the record workloads at N, chosen so that records plus message come to 55-70 MB,
// twice the 32 MiB last-level cache a core can reach; 10 N stays within the memory profile's
// 16-bit tile numbers.
std::uint32_t tiles_of(Records records, std::uint32_t tiles_at_n) {
  return records == Records::N ? tiles_at_n : 10 * tiles_at_n;
}

RecordWorkload build_records(Records records) {
  Random random(SEED + 3);
  // 32768 tiles at N and 327680 at 10N.
  const std::uint32_t tiles = tiles_of(records, 32'768);
  RecordWorkload w;
  // One code and one data blob are shared by all tiles, so this workload's size comes from its
  // records, not its blobs.
  const std::uint64_t code = w.app.add_blob(code_blob(random));
  const std::uint64_t data = w.app.add_blob(data_blob(random));
  w.app.tiles.reserve(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) w.app.tiles.push_back(tile(t, code, data));
  add_records(w.app, random, tiles);
  w.records = validated_records(w.app);
  check_valid(w.app);
  return w;
}

qel_package::ProfileReport build_profile(Records records) {
  using qel_package::ProfileStepKind;
  static constexpr std::array<std::string_view, 6> operations = {"matmul", "conv", "exchange", "sync",
                                                                 "copy", "reduce"};
  Random random(SEED + 1);
  qel_package::ProfileReport report{.clock_hz = 1'850'000'000};
  // 8192 tiles at N and 81920 at 10N.
  const std::uint32_t tiles = tiles_of(records, 8'192);
  report.tiles.reserve(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    qel_package::TileProfile tile{.physical_tile = t};
    // Each tile starts at its own random cycle; samples then follow one another without gaps, each
    // one's start being the previous one's end.
    std::uint32_t cycle = random.below(1000);
    for (std::uint32_t s = 0; s < SAMPLES_PER_TILE; ++s) {
      // The phase advances every 4 samples and the epoch every 16, and kind cycles through the
      // first four ProfileStepKind values.
      qel_package::ProfileStep step{
          .local_index = s,
          .phase = s / 4,
          .epoch = s / 16,
          .operation = numbered(std::string(operations[s % operations.size()]) + "_", s),
          .kind = static_cast<ProfileStepKind>(s % 4),
          .kernel = numbered("kernel_", random.below(40)),
      };
      // Every fourth sample carries two metadata entries, so records_of counts 1 + 32 + 16 = 49
      // records per tile, which is 401408 at N.
      if (s % 4 == 0) step.metadata = {{.name = "shape", .value = "64x64"}, {.name = "dtype", .value = "f16"}};
      const std::uint32_t start = cycle;
      cycle += 100 + random.below(5000);
      tile.samples.push_back({.step = std::move(step), .start_cycle = start, .end_cycle = cycle});
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

qel_package::memory_profile::MemoryProfile build_memory_profile(Records records) {
  static constexpr std::array<std::string_view, 5> categories = {"code", "data", "stack", "weights",
                                                                 "activations"};
  Random random(SEED + 2);
  qel_package::memory_profile::MemoryProfile profile{.memory_base = qel_package::TILE_MEMORY_BASE,
                                                     .memory_size = qel_package::TILE_MEMORY_SIZE,
                                                     .tiles = {}};
  // 6144 tiles at N and 61440 at 10N, still below the 65536 limit of the 16-bit casts below.
  const std::uint32_t tiles = tiles_of(records, 6'144);
  profile.tiles.reserve(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    qel_package::memory_profile::TileMemory tile{.logical_tile = static_cast<std::uint16_t>(t),
                                                 .physical_tile = static_cast<std::uint16_t>(t),
                                                 .regions = {}};
    std::uint32_t address = qel_package::TILE_MEMORY_BASE;
    // Regions are laid end to end from TILE_MEMORY_BASE. Odd regions carry a tensor id, and region
    // r is live from r / 2 onwards.
    for (std::uint32_t r = 0; r < REGIONS_PER_TILE; ++r) {
      const std::uint32_t bytes = 0x100 + random.below(0x2000);
      tile.regions.push_back({.address = address,
                              .size = bytes,
                              .category = std::string(categories[r % categories.size()]),
                              .name = numbered(numbered("t", t) + ".r", r),
                              .tensor = r % 2 ? std::optional<std::uint64_t>(random.next() % 100000)
                                              : std::nullopt,
                              .live_from = r / 2,
                              .live_until = r / 2 + 1 + random.below(8)});
      address += bytes;
    }
    profile.tiles.push_back(std::move(tile));
  }
  return profile;
}

// Each instantiation has its own static map, so every input kind and scale is built once, on first
// request, and kept until exit; references returned by earlier calls stay valid.
template <class T, class Key, class Make>
const T& cached(Key size, Make make) {
  static std::map<Key, std::unique_ptr<T>> built;
  auto& slot = built[size];
  if (!slot) slot = std::make_unique<T>(make(size));
  return *slot;
}

}  // namespace

std::string_view name_of(Size size) { return size == Size::Small ? "small" : "large"; }

std::string_view name_of(Records records) { return records == Records::N ? "N" : "10N"; }

// The small workload has 64 tiles and the large one 1472.
std::uint32_t tile_count(Size size) { return size == Size::Small ? 64 : 1472; }

const Workload& workload(Size size) { return cached<Workload>(size, build); }

const RecordWorkload& record_workload(Records records) { return cached<RecordWorkload>(records, build_records); }

const qel_package::ProfileReport& profile_report(Records records) {
  return cached<qel_package::ProfileReport>(records, build_profile);
}

const qel_package::memory_profile::MemoryProfile& memory_profile(Records records) {
  return cached<qel_package::memory_profile::MemoryProfile>(records, build_memory_profile);
}

// One record per tile, per sample and per metadata entry.
std::uint64_t records_of(const qel_package::ProfileReport& report) {
  std::uint64_t n = report.tiles.size();
  for (const auto& t : report.tiles) {
    n += t.samples.size();
    for (const auto& s : t.samples) n += s.step.metadata.size();
  }
  return n;
}

// One record per tile plus one per region: 49 per tile, or 301056 at N.
std::uint64_t records_of(const qel_package::memory_profile::MemoryProfile& profile) {
  std::uint64_t n = profile.tiles.size();
  for (const auto& t : profile.tiles) n += t.regions.size();
  return n;
}

}  // namespace qel_bench
