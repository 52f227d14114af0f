// MemoryProfile::write: the profile as one memory profile message. Objects are allocated in
// a fixed order (root, tile list, then per tile its region list and per region its category
// and name), so the output depends on nothing but the profile.

#include <capnp/message.h>

#include "conversions.hpp"
#include "framing.hpp"
#include "memory_profile.capnp.h"
#include "message_fields.hpp"
#include "qel_package/memory_profile.hpp"
#include "try.hpp"

namespace qel_package::memory_profile {
namespace {

using conversions::check_utf8;
using message_fields::as_text;
using message_fields::write_records;

// Each text is checked just before it is stored, so that the first one that is not UTF-8 is
// the one the reader would meet first (see message_fields.hpp).
Result<void> write_region(const MemoryRegion& region, memory_profile_capnp::MemoryRegion::Builder out) {
  out.setAddress(region.address);
  out.setSize(region.size);
  QEL_TRY(check_utf8(region.category));
  out.setCategory(as_text(region.category));
  QEL_TRY(check_utf8(region.name));
  out.setName(as_text(region.name));
  out.setHasTensor(region.tensor.has_value());
  out.setTensor(region.tensor.value_or(0));
  out.setLiveFrom(region.live_from);
  out.setLiveUntil(region.live_until);
  return {};
}

Result<void> write_tile(const TileMemory& tile, memory_profile_capnp::TileMemory::Builder out) {
  out.setLogicalTile(tile.logical_tile);
  out.setPhysicalTile(tile.physical_tile);
  return write_records(tile.regions, [&](std::uint32_t count) { return out.initRegions(count); }, write_region);
}

}  // namespace

Result<void> MemoryProfile::write(Bytes& output) const {
  return framing::write_message<memory_profile_capnp::MemoryProfile>(
      output, [&](memory_profile_capnp::MemoryProfile::Builder root) {
    root.setSchemaVersion(MEMORY_PROFILE_SCHEMA_VERSION);
    root.setMemoryBase(memory_base);
    root.setMemorySize(memory_size);
    return write_records(tiles, [&](std::uint32_t count) { return root.initTiles(count); }, write_tile);
  });
}

}  // namespace qel_package::memory_profile
