// The README's first example (the lines between the markers are quoted there word for word):
// a one-tile application written as a package and read back.

// [readme]
#include <cstdint>
#include <iostream>
#include <span>

#include <qel_package/qel_package.hpp>

qel_package::Bytes package_bytes() {
  using namespace qel_package;
  Application app;                                   // compiler_version "0.1.0", empty lists
  const std::uint64_t code = app.add_blob({0x13, 0x00, 0x00, 0x00});  // de-duplicated by SHA-256
  app.tiles.push_back(TileImage{.physical_tile = 0, .entry_point = TILE_MEMORY_BASE,
                                .segments = {Segment{.address = TILE_MEMORY_BASE, .memory_size = 64,
                                                     .blob = code, .file_size = 4}}});
  Bytes out;
  if (auto written = app.write(out); !written) {     // validates first; out untouched on failure
    // message() is for people: "application has no tiles". For logs and tests, operator<<
    // gives the debug form, the kind with every detail: Invalid("application has no tiles").
    std::cerr << written.error().message() << '\n';
  }
  return out;
}

bool load(std::span<const std::uint8_t> bytes) {
  auto app = qel_package::Application::read(bytes);  // header, blob digests, rules, build digest
  if (!app) { std::cerr << app.error().message() << '\n'; return false; }
  auto image = app->tile_image(0);                   // Result<Bytes>, from the lowest segment address
  if (!image) { std::cerr << image.error().message() << '\n'; return false; }
  std::cout << "tile 0: " << image->size() << " bytes\n";
  return true;
}
// [readme end]

int main() { return load(package_bytes()) ? 0 : 1; }
