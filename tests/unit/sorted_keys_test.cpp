/*
 * Tests the sorted-key helpers against simple references. radix_sort is compared with
 * std::ranges::stable_sort. first_repeat and match run on entries already put in key order by
 * radix_sort. first_repeated_name runs once with a real hash and once with a hash that sends every
 * name to one value. Expected positions are indexes into the key or name list, because entries_of
 * builds each entry from its key's place in that list.
 */
#include "sorted_keys.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qel_package::sorted_keys {
namespace {

// The largest key, used to check the top of the key range.
constexpr std::uint32_t ALL_ONES = std::numeric_limits<std::uint32_t>::max();

std::vector<Entry> entries_of(const std::vector<std::uint32_t>& keys) {
  std::vector<Entry> entries;
  append_entries(entries, std::span(keys), [](std::uint32_t key) { return key; });
  return entries;
}

// Keys of several shapes: random, descending, one digit only, all equal, and the extremes.
std::vector<std::vector<std::uint32_t>> key_shapes() {
  // A fixed seed makes the random shape the same on every run, so a failure repeats.
  std::mt19937 random(7);
  std::vector<std::uint32_t> spread(5000);
  for (auto& key : spread) key = random();
  std::vector<std::uint32_t> descending(3000);
  for (std::uint32_t i = 0; i < descending.size(); ++i) descending[i] = 3000 - i;
  std::vector<std::uint32_t> high_bits(3000);
  // (i % 97) << 22 sets only bits 22 and up, so only the highest digits differ. Keys also repeat
  // every 97 entries.
  for (std::uint32_t i = 0; i < high_bits.size(); ++i) high_bits[i] = (i % 97) << 22;
  // The shapes are: empty, one key, random, descending, high bits only, 500 equal keys, and a mix
  // of 0, 1 and ALL_ONES with repeats.
  return {{}, {42}, spread, descending, high_bits, std::vector<std::uint32_t>(500, 9), {ALL_ONES, 0, ALL_ONES, 1, 0}};
}

TEST(SortedKeys, RadixSortIsAStableSortByKey) {
  for (const auto& keys : key_shapes()) {
    std::vector<Entry> sorted = entries_of(keys);
    std::vector<Entry> expected = sorted;
    // The reference is stable, so comparing positions as well as keys checks that equal keys keep
    // their input order.
    std::ranges::stable_sort(expected, {}, &Entry::key);
    radix_sort(sorted);
    ASSERT_EQ(sorted.size(), expected.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      EXPECT_EQ(sorted[i].key, expected[i].key) << i;
      EXPECT_EQ(sorted[i].position, expected[i].position) << i;
    }
    // radix_sort also takes bare keys. These carry no position, so only order and content are
    // checked.
    std::vector<std::uint32_t> plain = keys;
    radix_sort(plain);
    EXPECT_TRUE(std::ranges::is_sorted(plain));
    EXPECT_TRUE(std::ranges::is_permutation(plain, keys));
  }
}

TEST(SortedKeys, FirstRepeatIsTheEarliestPositionOfARepeatedKey) {
  struct Case {
    std::vector<std::uint32_t> keys;
    std::optional<std::uint32_t> expected;
  };
  // The smallest repeated key is not the first to repeat in stored order.
  const std::vector<Case> cases = {
      {{}, std::nullopt},      {{5}, std::nullopt},         {{5, 3, 1}, std::nullopt},
      {{5, 3, 3, 5}, 2},       {{5, 3, 5, 3}, 2},           {{9, 1, 9, 1, 1}, 2},
      {{0, ALL_ONES, ALL_ONES}, 2}, {{7, 7, 7}, 1},
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries = entries_of(c.keys);
    radix_sort(entries);
    // Trace for {9, 1, 9, 1, 1}: key 9 repeats at position 2 and key 1 first repeats at 3, so the
    // result is 2 even though 1 is the smaller key.
    EXPECT_EQ(first_repeat(entries), c.expected) << testing::PrintToString(c.keys);
  }
}

TEST(SortedKeys, MatchGivesTheTablePositionOfEveryLookup) {
  std::vector<Entry> table = entries_of({40, 10, 30, ALL_ONES});
  radix_sort(table);
  const std::vector<std::uint32_t> lookup_keys = {30, 31, 10, 30, 0, ALL_ONES, 41};
  std::vector<Entry> lookups = entries_of(lookup_keys);
  radix_sort(lookups);
  // The result has one slot per lookup position and holds the table position of the equal key. The
  // table is stored as {40, 10, 30, ALL_ONES}, so 30 gives 2, 10 gives 1 and ALL_ONES gives 3. The
  // keys 31, 0 and 41 get NOT_FOUND.
  const std::vector<std::uint32_t> found = match(table, lookups, lookup_keys.size());
  const std::vector<std::uint32_t> expected = {2, NOT_FOUND, 1, 2, NOT_FOUND, 3, NOT_FOUND};
  EXPECT_EQ(found, expected);
  // An empty table leaves every slot NOT_FOUND.
  EXPECT_EQ(match({}, lookups, lookup_keys.size()), std::vector<std::uint32_t>(lookup_keys.size(), NOT_FOUND));
}

TEST(SortedKeys, RepeatedNamesAreFoundWhateverTheirFragments) {
  // The standard hash narrowed to 32 bits.
  const auto own_hash = [](std::string_view name) { return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name)); };
  const auto one_fragment = [](std::string_view) { return std::uint32_t{3}; };
  struct Case {
    std::vector<std::string_view> names;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"a", "b", "c"}, std::nullopt},
      {{"b", "a", "a", "b"}, 2},
      {{"b", "a", "b", "a"}, 2},
      {{"x", "", "y", ""}, 3},
      {{"ab", "a", "abc", std::string_view("ab\0", 3)}, std::nullopt},  // a zero byte counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_repeated_name(c.names, own_hash), c.expected);
    // Every name in one group: the fall-back comparison alone must give the same answer.
    EXPECT_EQ(first_repeated_name(c.names, one_fragment), c.expected);
  }
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) many.push_back("name_" + std::to_string(i));
  // name_1234 at index 2000 repeats before name_17 at index 2001. It is reported even though
  // name_17's first copy comes earlier.
  many.push_back("name_1234");
  many.push_back("name_17");
  const std::vector<std::string_view> views(many.begin(), many.end());
  EXPECT_EQ(first_repeated_name(views, one_fragment), 2000u);
  EXPECT_EQ(first_repeated_name(views, own_hash), 2000u);
}

}  // namespace
}  // namespace qel_package::sorted_keys
