// The qel21 memory element map. Below the interleaved region each element spans 16 KiB;
// from the region's base to the end of tile memory each effective element spans 32 KiB.

#include "qel_package/memory_element.hpp"

#include <algorithm>

#include "checked.hpp"
#include "debug_form.hpp"

namespace qel_package {
namespace {

constexpr std::uint32_t REGION0_ELEMENTS = (QEL21_INTERLEAVED_REGION_BASE - TILE_MEMORY_BASE) / QEL21_ELEMENT_BYTES;

static_assert((QEL21_INTERLEAVED_REGION_BASE - TILE_MEMORY_BASE) % QEL21_ELEMENT_BYTES == 0);
static_assert((QEL21_INTERLEAVED_REGION_LIMIT - QEL21_INTERLEAVED_REGION_BASE) % QEL21_INTERLEAVED_ELEMENT_BYTES == 0);
// The last element's number fits the 8-bit field, and no element end leaves 32 bits.
static_assert(REGION0_ELEMENTS + (QEL21_INTERLEAVED_REGION_LIMIT - QEL21_INTERLEAVED_REGION_BASE) /
                                         QEL21_INTERLEAVED_ELEMENT_BYTES <= 256);

constexpr MemoryElement element_in(std::uint32_t address, std::uint32_t region_base, std::uint32_t element_bytes,
                                   std::uint32_t first_number) {
  const std::uint32_t index = (address - region_base) / element_bytes;
  const std::uint32_t start = region_base + index * element_bytes;
  return MemoryElement{static_cast<std::uint8_t>(first_number + index), start, start + element_bytes};
}

}  // namespace

std::optional<MemoryElement> qel21_effective_memory_element(std::uint32_t address) {
  if (address < TILE_MEMORY_BASE || address >= QEL21_INTERLEAVED_REGION_LIMIT) return std::nullopt;
  if (address < QEL21_INTERLEAVED_REGION_BASE) return element_in(address, TILE_MEMORY_BASE, QEL21_ELEMENT_BYTES, 0);
  return element_in(address, QEL21_INTERLEAVED_REGION_BASE, QEL21_INTERLEAVED_ELEMENT_BYTES, REGION0_ELEMENTS);
}

std::optional<std::vector<MemoryElement>> qel21_effective_memory_elements(std::uint32_t address,
                                                                          std::uint32_t bytes) {
  const auto end = checked::add(address, bytes);
  if (!end || bytes == 0 || *end > QEL21_INTERLEAVED_REGION_LIMIT) return std::nullopt;
  std::vector<MemoryElement> elements;
  for (std::uint32_t cursor = address; cursor < *end;) {
    const auto element = qel21_effective_memory_element(cursor);
    // Only the first lookup can miss: later cursors are element ends inside tile memory.
    if (!element) return std::nullopt;
    elements.push_back(*element);
    cursor = std::min(*end, element->end);
  }
  return elements;
}

std::ostream& operator<<(std::ostream& out, const MemoryElement& value) {
  return debug_form::StructWriter(out, "MemoryElement")
      .field("number", value.number)
      .field("start", value.start)
      .field("end", value.end)
      .finish();
}

}  // namespace qel_package
