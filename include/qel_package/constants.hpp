/*
 * Fixed values shared across the library: schema versions, the target name, the qel21 tile memory
 * layout and the blob compression level.
 */
#pragma once
#include <cstdint>
#include <string_view>

namespace qel_package {

inline constexpr std::uint32_t PACKAGE_SCHEMA_VERSION = 2;
inline constexpr std::string_view PACKAGE_TARGET = "qel21";
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4c000;
inline constexpr std::uint32_t TILE_MEMORY_SIZE = 0x9c000;
inline constexpr std::uint32_t QEL21_INTERLEAVED_REGION_LIMIT = 0xe8000;
inline constexpr int BLOB_COMPRESSION_LEVEL = 3;

inline constexpr std::uint32_t QEL21_INTERLEAVED_REGION_BASE = 0x80000;
inline constexpr std::uint32_t QEL21_ELEMENT_BYTES = 0x4000;
inline constexpr std::uint32_t QEL21_INTERLEAVED_ELEMENT_BYTES = 0x8000;

inline constexpr std::uint32_t PROFILE_SCHEMA_VERSION = 3;

// Tile memory must end exactly at the interleaved region's limit (0x4c000 + 0x9c000 = 0xe8000), so
// a change to any of these three constants has to keep this sum.
static_assert(TILE_MEMORY_BASE + TILE_MEMORY_SIZE == QEL21_INTERLEAVED_REGION_LIMIT);

}  // namespace qel_package
