#pragma once
// The memory profile: how the tile memory of an application is divided into regions, per tile.
// No invariant is enforced: regions may overlap or lie outside the profiled memory, tile
// numbers may repeat, and every value is carried unchanged.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "qel_package/application.hpp"
#include "qel_package/error.hpp"
#include "qel_package/export.hpp"

namespace qel_package::memory_profile {

inline constexpr std::uint32_t MEMORY_PROFILE_SCHEMA_VERSION = 1;

struct MemoryRegion {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::string category{};
  std::string name{};
  std::optional<std::uint64_t> tensor{};  // none: the region holds no tensor
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  bool operator==(const MemoryRegion&) const = default;
};

struct TileMemory {
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;
  std::vector<MemoryRegion> regions{};
  bool operator==(const TileMemory&) const = default;
};

struct MemoryProfile {
  std::uint32_t memory_base = 0;
  std::uint32_t memory_size = 0;
  std::vector<TileMemory> tiles{};

  // Appends the profile as one memory profile message; on failure output is unchanged. A text
  // that is not UTF-8 fails with Utf8, as its reader would report it.
  [[nodiscard]] QEL_PACKAGE_EXPORT Result<void> write(Bytes& output) const;
  // Reads one memory profile message (schema version MEMORY_PROFILE_SCHEMA_VERSION only)
  // from the front of input.
  [[nodiscard]] QEL_PACKAGE_EXPORT static Result<MemoryProfile> read(std::span<const std::uint8_t> input);

  bool operator==(const MemoryProfile&) const = default;
};

// Debug forms: the type name and its fields in declaration order.
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const MemoryRegion& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const TileMemory& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const MemoryProfile& value);

}  // namespace qel_package::memory_profile
