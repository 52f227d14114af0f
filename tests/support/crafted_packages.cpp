/*
 * Writes a package word by word with RawMessage. Its tile list is a list of 32-bit numbers taken
 * from colliding_numbers, and its single input binding repeats one slice that names the last of
 * those numbers. The build digest is computed from a matching Application built by model, so the
 * digest stored in the package agrees with its contents.
 */
#include "crafted_packages.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "crafted_keys.hpp"
#include "qel_package/constants.hpp"
#include "hostile_packages.hpp"
#include "raw_message.hpp"

namespace qel_package::testing {
namespace {

// A Binding: no data, 4 pointers (name first, slices last).
constexpr std::uint16_t BINDING_POINTERS = 4;
constexpr std::uint32_t NAME_POINTER = 0;
constexpr std::uint32_t SLICES_POINTER = 3;

// Rounds up to whole 8-byte words: 3 numbers of 4 bytes need (12 + 7) / 8 = 2 words.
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
  PackageRoot root = package_root();
  RawMessage& message = root.message;
  const std::uint32_t pointers = root.pointers;
  // Built before the digest and compiler fields are written, because both are taken from this
  // model.
  const Application app = model(numbers, shape.slices);
  message.new_bytes(pointers + root_pointer::COMPILER, app.compiler_version, true);
  const Digest digest = app.build_digest();
  message.new_bytes(pointers + root_pointer::BUILD_DIGEST, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                    false);

  const std::uint32_t tiles = message.allocate(words_for(shape.tiles, 4));
  message.list_pointer(pointers + root_pointer::TILES, tiles, ListKind::FourBytes, shape.tiles);
  // Two numbers share each word: tile t goes in word t / 2 at byte 0 or 4, so tile 5 lands in word
  // 2 at byte 4.
  for (std::uint32_t t = 0; t < shape.tiles; ++t) message.put_u32(tiles + t / 2, 4 * (t % 2), numbers[t]);

  const std::uint32_t binding = message.new_struct_list(pointers + root_pointer::INPUTS, 1, 0, BINDING_POINTERS);
  message.new_bytes(binding + NAME_POINTER, BINDING_NAME, true);
  const std::uint32_t slices = message.allocate(shape.slices);
  message.list_pointer(binding + SLICES_POINTER, slices, ListKind::EightBytes, shape.slices);
  for (std::uint32_t s = 0; s < shape.slices; ++s) {
    // The tile number fills the low 32 bits and TILE_MEMORY_BASE the high 32, the same tile and
    // address that model gives each RegionSlice.
    message.put_u64(slices + s, numbers.back() | std::uint64_t{TILE_MEMORY_BASE} << 32);
  }
  return message.frame();
}

}  // namespace qel_package::testing
