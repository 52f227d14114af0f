/*
 * Table-driven checks of the qel21 effective memory element map. A single address maps to the one
 * element that holds it. A range [address, address + bytes) maps to every element it touches, or
 * to nullopt when any byte lies outside tile memory, when the range is empty, or when its end
 * overflows 32 bits. Two further tests walk the whole map and check how an element prints.
 */
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_package/constants.hpp"
#include "qel_package/memory_element.hpp"

namespace {

using qel_package::MemoryElement;
using Elements = std::vector<MemoryElement>;

// One lookup: of a single address when bytes is none, else of the range [address, address + bytes).
struct Lookup {
  std::string name;
  std::uint32_t address;
  // Absent selects the single-address lookup; present, even when it is zero, selects the range
  // lookup.
  std::optional<std::uint32_t> bytes;
  std::optional<Elements> expected;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Lookup& lookup) { return out << lookup.name; }

// Wraps the single-address result in a one-element vector so that both lookups compare against the
// same expected type.
std::optional<Elements> look_up(const Lookup& lookup) {
  if (!lookup.bytes) {
    const auto element = qel_package::qel21_effective_memory_element(lookup.address);
    if (!element) return std::nullopt;
    return Elements{*element};
  }
  return qel_package::qel21_effective_memory_elements(lookup.address, *lookup.bytes);
}

// Elements 0 to 12 are 0x4000 bytes and elements 13 to 25 are 0x8000 bytes. So E12 ends at 0x4c000
// + 13 × 0x4000 = 0x80000, where E13 begins, and E25 ends at 0x80000 + 13 × 0x8000 = 0xe8000.
constexpr MemoryElement E0{0, 0x4c000, 0x50000};
constexpr MemoryElement E12{12, 0x7c000, 0x80000};
constexpr MemoryElement E13{13, 0x80000, 0x88000};
constexpr MemoryElement E14{14, 0x88000, 0x90000};
constexpr MemoryElement E25{25, 0xe0000, 0xe8000};

class MemoryElementLookup : public testing::TestWithParam<Lookup> {};

TEST_P(MemoryElementLookup, GivesTheWholeElementsTouched) {
  const Lookup& lookup = GetParam();
  EXPECT_EQ(look_up(lookup), lookup.expected);
}

// Range ends are exclusive: 0x7fff0 + 16 stops at 0x80000 and touches only E12, while 0x7fff0 + 32
// reaches into E13, and 0x80000 + 0x8001 touches one byte of E14. The range 0xe7fff + 2 passes
// 0xe8000 and fails as a whole rather than being clipped. The range 0xffffff00 + 0x200 wraps
// around 32 bits. Case names become test names, so each must stay a unique identifier.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, MemoryElementLookup,
    testing::Values(
        Lookup{"below_base", 0x4bfff, std::nullopt, std::nullopt},
        Lookup{"base", 0x4c000, std::nullopt, Elements{E0}},
        Lookup{"last_of_element_0", 0x4ffff, std::nullopt, Elements{E0}},
        Lookup{"last_below_region", 0x7ffff, std::nullopt, Elements{E12}},
        Lookup{"region_base", 0x80000, std::nullopt, Elements{E13}},
        Lookup{"last_of_element_13", 0x87fff, std::nullopt, Elements{E13}},
        Lookup{"element_14", 0x88000, std::nullopt, Elements{E14}},
        Lookup{"last_below_limit", 0xe7fff, std::nullopt, Elements{E25}},
        Lookup{"limit", 0xe8000, std::nullopt, std::nullopt},
        Lookup{"top_of_address_space", 0xffffffff, std::nullopt, std::nullopt},
        Lookup{"range_one_byte", 0x4c000, 1, Elements{E0}},
        Lookup{"range_crossing_region_base", 0x7fff0, 32, Elements{E12, E13}},
        Lookup{"range_ending_at_region_base", 0x7fff0, 16, Elements{E12}},
        Lookup{"range_starting_at_region_base", 0x80000, 0x8001, Elements{E13, E14}},
        Lookup{"range_ending_at_limit", 0xe7fff, 1, Elements{E25}},
        Lookup{"range_passing_limit", 0xe7fff, 2, std::nullopt},
        Lookup{"range_starting_below_base", 0x4bfff, 2, std::nullopt},
        Lookup{"range_starting_at_limit", 0xe8000, 1, std::nullopt},
        Lookup{"range_empty", 0x4c000, 0, std::nullopt},
        Lookup{"range_empty_outside", 0x1000, 0, std::nullopt},
        Lookup{"range_end_overflows", 0xffffff00, 0x200, std::nullopt},
        Lookup{"range_end_overflows_from_tile_memory", 0x80000, 0xffffffff, std::nullopt}),
    [](const testing::TestParamInfo<Lookup>& info) { return info.param.name; });

TEST(MemoryElementMap, WholeTileMemoryIsTwentySixContiguousElements) {
  const auto elements =
      qel_package::qel21_effective_memory_elements(qel_package::TILE_MEMORY_BASE, qel_package::TILE_MEMORY_SIZE);
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 26u);
  // Carrying each element's end into the next expected start checks that the elements leave no gap
  // and do not overlap.
  std::uint32_t expected_start = qel_package::TILE_MEMORY_BASE;
  for (std::size_t n = 0; n < elements->size(); ++n) {
    const MemoryElement& element = (*elements)[n];
    EXPECT_EQ(element.number, n);
    EXPECT_EQ(element.start, expected_start);
    EXPECT_EQ(element.end - element.start, n < 13 ? 0x4000u : 0x8000u) << "element " << n;
    expected_start = element.end;
  }
  EXPECT_EQ(expected_start, qel_package::QEL21_INTERLEAVED_REGION_LIMIT);
}

TEST(MemoryElementMap, DebugFormShowsNumbersInDecimal) {
  std::ostringstream out;
  out << E13;
  // 524288 and 557056 are 0x80000 and 0x88000, the bounds of E13, printed in decimal.
  EXPECT_EQ(out.str(), "MemoryElement { number: 13, start: 524288, end: 557056 }");
}

}  // namespace
