// Debug forms of the memory profile records.

#include "debug_form.hpp"
#include "qel_package/memory_profile.hpp"

namespace qel_package::memory_profile {

// Writes the struct name followed by all seven region fields, in the order chained here, until
// finish() closes it.
std::ostream& operator<<(std::ostream& out, const MemoryRegion& value) {
  return debug_form::StructWriter(out, "MemoryRegion")
      .field("address", value.address)
      .field("size", value.size)
      .field("category", value.category)
      .field("name", value.name)
      .field("tensor", value.tensor)
      .field("live_from", value.live_from)
      .field("live_until", value.live_until)
      .finish();
}

// Prints the tile numbers before the list of regions.
std::ostream& operator<<(std::ostream& out, const TileMemory& value) {
  return debug_form::StructWriter(out, "TileMemory")
      .field("logical_tile", value.logical_tile)
      .field("physical_tile", value.physical_tile)
      .field("regions", value.regions)
      .finish();
}

// Prints the memory bounds first and the per-tile lists last.
std::ostream& operator<<(std::ostream& out, const MemoryProfile& value) {
  return debug_form::StructWriter(out, "MemoryProfile")
      .field("memory_base", value.memory_base)
      .field("memory_size", value.memory_size)
      .field("tiles", value.tiles)
      .finish();
}

}  // namespace qel_package::memory_profile
