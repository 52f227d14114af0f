#pragma once
// The qel21 memory element map: which memory element serves a tile memory address.

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "qel_package/constants.hpp"
#include "qel_package/export.hpp"

namespace qel_package {

struct MemoryElement {
  std::uint8_t number = 0;
  std::uint32_t start = 0;  // inclusive
  std::uint32_t end = 0;    // exclusive
  bool operator==(const MemoryElement&) const = default;
};
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const MemoryElement& value);

// The element that serves address, or none outside tile memory.
[[nodiscard]] QEL_PACKAGE_EXPORT std::optional<MemoryElement> qel21_effective_memory_element(std::uint32_t address);
// The elements that [address, address + bytes) touches, or none when the range is empty
// or does not lie wholly in tile memory.
[[nodiscard]] QEL_PACKAGE_EXPORT std::optional<std::vector<MemoryElement>> qel21_effective_memory_elements(
    std::uint32_t address, std::uint32_t bytes);

}  // namespace qel_package
