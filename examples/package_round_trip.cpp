// A whole job with the library: build an application of four tiles, write it to a package file,
// read it back, rebuild a tile's memory image, map its segments to memory elements, and write
// and read both reports. The library's log events go to standard error.
//
//   package_round_trip [DIRECTORY]    writes its three files there (default: the current one)

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <qel_package/qel_package.hpp>

namespace {

using namespace qel_package;

constexpr std::uint32_t TILES = 4;
constexpr std::uint32_t CODE_SIZE = 0x400;
constexpr std::uint32_t DATA_ADDRESS = TILE_MEMORY_BASE + 0x1000;
constexpr std::uint32_t DATA_FILE_SIZE = 0x200;
constexpr std::uint32_t DATA_MEMORY_SIZE = 0x9000;  // the rest is zero-filled working memory
constexpr std::uint32_t BUFFER_SIZE = 0x10000;      // in the interleaved region, no file bytes

// Prints each event with its fields, e.g. `INFO qel_package: application package written digest=…`.
class StderrSink : public log::Sink {
 public:
  void record(const log::Event& event) override {
    std::cerr << level_name(event.level) << ' ' << event.target << ": " << event.message;
    for (const auto& field : event.fields) {
      std::cerr << ' ' << field.name << '=';
      std::visit([](const auto& value) { std::cerr << value; }, field.value);
    }
    std::cerr << '\n';
  }

 private:
  static std::string_view level_name(log::Level level) {
    switch (level) {
      case log::Level::Error: return "ERROR";
      case log::Level::Warn: return "WARN";
      case log::Level::Info: return "INFO";
      case log::Level::Debug: return "DEBUG";
      case log::Level::Trace: return "TRACE";
    }
    return "?";
  }
};

// Prints the error of a failed step; true when the step succeeded.
template <class T>
bool succeeded(const Result<T>& result, std::string_view step) {
  if (!result) std::cerr << step << " failed: " << result.error() << '\n';
  return result.has_value();
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Every tile runs the same code (one blob, stored once) on data of its own, and has an
// exchange buffer in the interleaved region.
void add_tiles(Application& app) {
  const std::uint64_t code = app.add_blob(pattern(CODE_SIZE, 0x13));
  for (std::uint32_t tile = 0; tile < TILES; ++tile) {
    const std::uint64_t data = app.add_blob(pattern(DATA_FILE_SIZE, static_cast<std::uint8_t>(tile)));
    TileImage image;
    image.physical_tile = tile;
    image.entry_point = TILE_MEMORY_BASE;
    image.command_address = DATA_ADDRESS;
    image.segments.push_back(Segment{TILE_MEMORY_BASE, CODE_SIZE, code, 0, CODE_SIZE, 0x5});
    image.segments.push_back(Segment{DATA_ADDRESS, DATA_MEMORY_SIZE, data, 0, DATA_FILE_SIZE, 0x6});
    image.segments.push_back(Segment{QEL21_INTERLEAVED_REGION_BASE, BUFFER_SIZE, data, 0, 0, 0x6});
    app.tiles.push_back(image);
  }
}

// An input split over the first two tiles, an output on the last, weights on tile 2.
void add_bindings(Application& app) {
  const std::uint32_t at = DATA_ADDRESS + DATA_FILE_SIZE;
  app.inputs.push_back(Binding{"images", "u8", {2, 64}, {RegionSlice{0, at, 0, 64}, RegionSlice{1, at, 64, 64}}});
  app.outputs.push_back(Binding{"labels", "u32", {2}, {RegionSlice{TILES - 1, at, 0, 8}}});
  app.weights.push_back(Binding{"conv0", "f32", {4, 4}, {RegionSlice{2, at, 0, 64}}});
}

// The host reads two batches of images from page 1 and writes the labels back to it.
void add_host_exchange(Application& app) {
  HostExchange& exchange = app.host_exchange;
  exchange.command_page = 0;
  exchange.command_offset = 0;
  exchange.pages = {HostPage{0, 4096}, HostPage{1, 65536}};
  exchange.attach_order = {0, 1};
  HostCall fetch;
  fetch.name = "fetch_images";
  fetch.command = 1;
  fetch.phases = 2;
  fetch.inputs = {HostSlice{1, 0, 0, 64}, HostSlice{1, 64, 64, 64}};
  fetch.outputs = {HostSlice{1, 4096, 0, 8}};
  fetch.invocations = 2;
  fetch.input_batch_ends = {1, 2};
  exchange.calls.push_back(fetch);
  app.entry_points.push_back(EntryPoint{"main", 1, 0});
  app.device_config_writes.push_back(DeviceConfigWrite{0x10, 1});
}

Application build_application() {
  Application app;
  add_tiles(app);
  add_bindings(app);
  add_host_exchange(app);
  return app;
}

bool write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) std::cerr << "cannot write " << path << '\n';
  return static_cast<bool>(file);
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Writes value to path with its write() and reads the file back with Type::read; the value
// read, when it equals the one written.
template <class Type>
std::optional<Type> round_trip(const Type& value, const std::filesystem::path& path, std::string_view what) {
  Bytes bytes;
  if (!succeeded(value.write(bytes), std::string(what) + " write") || !write_file(path, bytes)) return std::nullopt;
  auto read = Type::read(read_file(path));
  if (!succeeded(read, std::string(what) + " read")) return std::nullopt;
  if (!(*read == value)) {
    std::cerr << what << " read back differs from what was written\n";
    return std::nullopt;
  }
  std::cout << what << ": " << bytes.size() << " bytes in " << path.filename() << ", read back equal\n";
  return std::move(*read);
}

bool show_tile_image(const Application& app, std::uint32_t tile) {
  const auto image = app.tile_image(tile);
  if (!succeeded(image, "tile image")) return false;
  std::cout << "tile " << tile << " image: " << image->size() << " bytes from 0x" << std::hex << TILE_MEMORY_BASE
            << std::dec << '\n';
  return true;
}

bool show_memory_elements(const TileImage& tile) {
  for (const Segment& segment : tile.segments) {
    const auto elements = qel21_effective_memory_elements(segment.address, segment.memory_size);
    if (!elements) {
      std::cerr << "segment " << segment << " is not in tile memory\n";
      return false;
    }
    std::cout << "segment at 0x" << std::hex << segment.address << std::dec << " touches elements";
    for (const MemoryElement& element : *elements) std::cout << ' ' << unsigned{element.number};
    std::cout << '\n';
  }
  return true;
}

// One sample per step: the host exchange, then the compute step.
ProfileReport profile_of(const Application& app) {
  ProfileReport report;
  report.clock_hz = 1'330'000'000;
  for (const TileImage& tile : app.tiles) {
    TileProfile profile{tile.physical_tile, {}};
    const ProfileStep exchange{0, 0, 0, "fetch_images", ProfileStepKind::Exchange, "", {}};
    const ProfileStep compute{1, 1, 0, "conv0", ProfileStepKind::Compute, "conv_3x3", {ProfileMetadata{"tile_rows", "4"}}};
    profile.samples.push_back(CycleSample{exchange, 100, 900});
    profile.samples.push_back(CycleSample{compute, 900, 15'400});
    report.tiles.push_back(profile);
  }
  return report;
}

// The regions each tile's segments occupy, live for the whole run.
memory_profile::MemoryProfile memory_profile_of(const Application& app) {
  memory_profile::MemoryProfile profile{TILE_MEMORY_BASE, TILE_MEMORY_SIZE, {}};
  for (const TileImage& tile : app.tiles) {
    const auto number = static_cast<std::uint16_t>(tile.physical_tile);
    memory_profile::TileMemory memory{number, number, {}};
    memory.regions.push_back({TILE_MEMORY_BASE, CODE_SIZE, "code", "main", std::nullopt, 0, 2});
    memory.regions.push_back({DATA_ADDRESS, DATA_MEMORY_SIZE, "data", "conv0", 7, 0, 2});
    memory.regions.push_back({QEL21_INTERLEAVED_REGION_BASE, BUFFER_SIZE, "buffer", "images", 3, 1, 2});
    profile.tiles.push_back(memory);
  }
  return profile;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path directory = argc > 1 ? argv[1] : ".";
  log::set_sink(std::make_shared<StderrSink>());
  log::set_max_level(log::LevelFilter::Info);

  const Application app = build_application();
  if (!succeeded(app.validate(), "validation")) return 1;
  std::cout << "build digest " << hex_digest(app.build_digest()) << '\n';

  const auto package = round_trip(app, directory / "application.qelpkg", "package");
  const bool ok = package && show_tile_image(*package, 2) && show_memory_elements(package->tiles[2]) &&
                  round_trip(profile_of(*package), directory / "profile.bin", "profile") &&
                  round_trip(memory_profile_of(*package), directory / "memory_profile.bin", "memory profile");
  log::set_sink(nullptr);
  return ok ? 0 : 1;
}
