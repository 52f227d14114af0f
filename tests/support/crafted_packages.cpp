#include "crafted_packages.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "crafted_keys.hpp"
#include "qel_package/constants.hpp"
#include "raw_message.hpp"

namespace qel_package::testing {
namespace {

// The Application root: 2 data words, 11 pointers; the fields this package sets.
constexpr std::uint16_t ROOT_DATA = 2;
constexpr std::uint16_t ROOT_POINTERS = 11;
constexpr std::uint32_t COMPILER_POINTER = 0;
constexpr std::uint32_t TARGET_POINTER = 1;
constexpr std::uint32_t TILES_POINTER = 3;
constexpr std::uint32_t INPUTS_POINTER = 4;
constexpr std::uint32_t DIGEST_POINTER = 9;
// A Binding: no data, 4 pointers (name first, slices last).
constexpr std::uint16_t BINDING_POINTERS = 4;
constexpr std::uint32_t NAME_POINTER = 0;
constexpr std::uint32_t SLICES_POINTER = 3;

std::uint32_t words_for(std::uint32_t count, std::uint32_t bytes_each) { return (count * bytes_each + 7) / 8; }

const std::string BINDING_NAME = "input";

// The application the package holds, for its build digest.
Application model(const std::vector<std::uint32_t>& numbers, std::uint32_t slices) {
  Application app;
  for (std::uint32_t number : numbers) app.tiles.push_back({.physical_tile = number});
  Binding binding{.name = BINDING_NAME};
  binding.slices.assign(slices, RegionSlice{.tile = numbers.back(), .tile_address = TILE_MEMORY_BASE});
  app.inputs.push_back(std::move(binding));
  return app;
}

}  // namespace

Bytes colliding_tiles_package(CollidingTilesShape shape) {
  const auto numbers = colliding_numbers({shape.tiles, 1});
  RawMessage message;
  message.allocate(1);
  const std::uint32_t root = message.new_struct(0, ROOT_DATA, ROOT_POINTERS);
  const std::uint32_t pointers = root + ROOT_DATA;
  message.put_u32(root, 0, PACKAGE_SCHEMA_VERSION);
  message.put_u32(root, 4, TILE_MEMORY_BASE);
  message.put_u32(root + 1, 0, TILE_MEMORY_SIZE);
  message.new_bytes(pointers + TARGET_POINTER, PACKAGE_TARGET, true);
  const Application app = model(numbers, shape.slices);
  message.new_bytes(pointers + COMPILER_POINTER, app.compiler_version, true);
  const Digest digest = app.build_digest();
  message.new_bytes(pointers + DIGEST_POINTER, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                    false);

  const std::uint32_t tiles = message.allocate(words_for(shape.tiles, 4));
  message.list_pointer(pointers + TILES_POINTER, tiles, ListKind::FourBytes, shape.tiles);
  for (std::uint32_t t = 0; t < shape.tiles; ++t) message.put_u32(tiles + t / 2, 4 * (t % 2), numbers[t]);

  const std::uint32_t binding = message.new_struct_list(pointers + INPUTS_POINTER, 1, 0, BINDING_POINTERS);
  message.new_bytes(binding + NAME_POINTER, BINDING_NAME, true);
  const std::uint32_t slices = message.allocate(shape.slices);
  message.list_pointer(binding + SLICES_POINTER, slices, ListKind::EightBytes, shape.slices);
  for (std::uint32_t s = 0; s < shape.slices; ++s) {
    message.put_u64(slices + s, numbers.back() | std::uint64_t{TILE_MEMORY_BASE} << 32);
  }
  return message.frame();
}

}  // namespace qel_package::testing
