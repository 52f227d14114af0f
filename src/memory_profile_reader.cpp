// MemoryProfile::read: one memory profile message into a new profile. The reading order below
// is the order in which failures are reported: framing, root, version, then tile by tile its
// logical tile, physical tile and regions, and within a region category before name.

#include <optional>
#include <string>

#include "checked.hpp"
#include "framing.hpp"
#include "memory_profile.capnp.h"
#include "message_fields.hpp"
#include "qel_package/memory_profile.hpp"
#include "try.hpp"

namespace qel_package::memory_profile {
namespace {

Result<std::uint16_t> tile_number(std::uint32_t stored, const char* failure) {
  const auto number = checked::narrow<std::uint16_t>(stored);
  if (!number) return std::unexpected(PackageError::invalid(failure));
  return *number;
}

class MemoryProfileReader {
 public:
  explicit MemoryProfileReader(framing::ReadBudget& budget) : budget_(budget) {}

  Result<MemoryProfile> profile(memory_profile_capnp::MemoryProfile::Reader root) {
    const std::uint32_t version = root.getSchemaVersion();
    if (version != MEMORY_PROFILE_SCHEMA_VERSION) {
      return std::unexpected(
          PackageError::invalid("unsupported memory profile schema version " + std::to_string(version)));
    }
    MemoryProfile profile;
    QEL_ASSIGN_OR_RETURN(profile.tiles, message_fields::read_records<TileMemory>(
                                            root.getTiles(), budget_, [&](auto tile) { return this->tile(tile); }));
    profile.memory_base = root.getMemoryBase();
    profile.memory_size = root.getMemorySize();
    return profile;
  }

 private:
  Result<TileMemory> tile(memory_profile_capnp::TileMemory::Reader in) {
    TileMemory tile;
    QEL_ASSIGN_OR_RETURN(tile.logical_tile, tile_number(in.getLogicalTile(), "logical tile exceeds u16"));
    QEL_ASSIGN_OR_RETURN(tile.physical_tile, tile_number(in.getPhysicalTile(), "physical tile exceeds u16"));
    QEL_ASSIGN_OR_RETURN(tile.regions, message_fields::read_records<MemoryRegion>(
                                           in.getRegions(), budget_, [&](auto region) { return this->region(region); }));
    return tile;
  }

  Result<MemoryRegion> region(memory_profile_capnp::MemoryRegion::Reader in) {
    MemoryRegion region;
    region.address = in.getAddress();
    region.size = in.getSize();
    QEL_ASSIGN_OR_RETURN(region.category, framing::read_text(in.getCategory(), budget_));
    QEL_ASSIGN_OR_RETURN(region.name, framing::read_text(in.getName(), budget_));
    // tensor is only meaningful when hasTensor says so; a stray value is not an identifier.
    if (in.getHasTensor()) region.tensor = in.getTensor();
    region.live_from = in.getLiveFrom();
    region.live_until = in.getLiveUntil();
    return region;
  }

  framing::ReadBudget& budget_;
};

}  // namespace

Result<MemoryProfile> MemoryProfile::read(std::span<const std::uint8_t> input) {
  return framing::read_message<memory_profile_capnp::MemoryProfile>(
      input, [](memory_profile_capnp::MemoryProfile::Reader root, framing::ReadBudget& budget) {
        return MemoryProfileReader(budget).profile(root);
      });
}

}  // namespace qel_package::memory_profile
