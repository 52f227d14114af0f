#include "flat_set.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qel_package::flat {
namespace {

// Sends every key to the same slot (and every name to the same hash fragment), so each
// lookup walks the whole run of taken slots.
struct CollidingHash {
  std::uint64_t operator()(std::uint32_t) const noexcept { return 7; }
  std::uint64_t operator()(std::string_view) const noexcept { return 0x1234'5678'0000'0003ULL; }
};

constexpr std::uint32_t ALL_ONES = std::numeric_limits<std::uint32_t>::max();

TEST(FlatSet, CapacityIsAPowerOfTwoAtMostHalfFull) {
  EXPECT_EQ(capacity_for(0), 2u);
  EXPECT_EQ(capacity_for(1), 2u);
  EXPECT_EQ(capacity_for(2), 4u);
  EXPECT_EQ(capacity_for(3), 8u);
  EXPECT_EQ(capacity_for(4096), 8192u);
  EXPECT_EQ(capacity_for(4097), 16384u);
  EXPECT_THROW((void)capacity_for(std::numeric_limits<std::size_t>::max() / 2), std::length_error);
}

TEST(FlatSet, NumbersAreFoundOnceInsertedAndRefusedTwice) {
  // The all-ones key marks free slots inside the table and is kept apart.
  const std::vector<std::uint32_t> keys = {0, 1, 2, 4096, 0x8000'0000u, ALL_ONES - 1, ALL_ONES};
  NumberSet<> set(keys.size());
  for (const std::uint32_t key : keys) {
    EXPECT_FALSE(set.contains(key)) << key;
    EXPECT_TRUE(set.insert(key)) << key;
    EXPECT_TRUE(set.contains(key)) << key;
  }
  for (const std::uint32_t key : keys) EXPECT_FALSE(set.insert(key)) << key;
  EXPECT_EQ(set.size(), keys.size());
  EXPECT_FALSE(set.contains(3));
  EXPECT_FALSE(set.contains(ALL_ONES - 2));
}

TEST(FlatSet, EmptySetContainsNothing) {
  const NumberSet<> numbers(0);
  EXPECT_FALSE(numbers.contains(0));
  EXPECT_FALSE(numbers.contains(ALL_ONES));
  const NameSet<> names(0);
  EXPECT_FALSE(names.contains(""));
  EXPECT_FALSE(names.contains("a"));
}

// Numbers that all hash alike, and numbers spaced by the capacity (which would share a slot
// without mixing), fill the table to its sizing without being lost or confused.
TEST(FlatSet, CollidingNumbersStayDistinct) {
  constexpr std::uint32_t COUNT = 1000;
  NumberSet<CollidingHash> colliding(COUNT);
  NumberSet<> spaced(COUNT);
  const auto spacing = static_cast<std::uint32_t>(capacity_for(COUNT));
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    ASSERT_TRUE(colliding.insert(3 * i)) << i;
    ASSERT_TRUE(spaced.insert(i * spacing)) << i;
  }
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    EXPECT_TRUE(colliding.contains(3 * i)) << i;
    EXPECT_FALSE(colliding.contains(3 * i + 1)) << i;
    EXPECT_FALSE(colliding.insert(3 * i)) << i;
    EXPECT_TRUE(spaced.contains(i * spacing)) << i;
    EXPECT_FALSE(spaced.contains(i * spacing + 1)) << i;
  }
  EXPECT_EQ(colliding.size(), COUNT);
  EXPECT_EQ(spaced.size(), COUNT);
}

TEST(FlatSet, MapKeepsTheFirstValueOfAKey) {
  NumberMap<std::uint64_t, CollidingHash> map(4);
  EXPECT_TRUE(map.emplace(5, 50));
  EXPECT_TRUE(map.emplace(ALL_ONES, 1));
  EXPECT_TRUE(map.emplace(6, 60));
  EXPECT_FALSE(map.emplace(5, 51));
  EXPECT_FALSE(map.emplace(ALL_ONES, 2));
  EXPECT_EQ(map.size(), 3u);
  ASSERT_NE(map.find(5), nullptr);
  EXPECT_EQ(*map.find(5), 50u);
  ASSERT_NE(map.find(6), nullptr);
  EXPECT_EQ(*map.find(6), 60u);
  ASSERT_NE(map.find(ALL_ONES), nullptr);
  EXPECT_EQ(*map.find(ALL_ONES), 1u);
  EXPECT_EQ(map.find(7), nullptr);
  EXPECT_FALSE(map.contains(0));
}

TEST(FlatSet, NamesAreComparedByTheirCharacters) {
  // Views into other strings with equal characters count as the same name.
  const std::string first = "weight_1";
  const std::string again = "weight_1";
  NameSet<> names(3);
  EXPECT_TRUE(names.insert(first));
  EXPECT_TRUE(names.insert(std::string_view(first).substr(0, 7)));
  EXPECT_FALSE(names.insert(again));
  EXPECT_TRUE(names.contains("weight_"));
  EXPECT_FALSE(names.contains("weight_2"));
  EXPECT_EQ(names.size(), 2u);
}

// Every name shares one hash fragment and one home slot: only the characters tell them apart.
TEST(FlatSet, NamesWithTheSameHashFragmentStayDistinct) {
  std::vector<std::string> stored;
  for (int i = 0; i < 500; ++i) stored.push_back("binding_" + std::to_string(i));
  NameSet<CollidingHash> names(stored.size());
  for (const auto& name : stored) ASSERT_TRUE(names.insert(name)) << name;
  for (const auto& name : stored) {
    EXPECT_TRUE(names.contains(name)) << name;
    EXPECT_FALSE(names.insert(std::string(name))) << name;
  }
  EXPECT_FALSE(names.contains("binding_500"));
  EXPECT_FALSE(names.contains("binding_"));
  EXPECT_EQ(names.size(), stored.size());
}

// Sized up front: filling a set to the count it was made for keeps its slots where they were.
TEST(FlatSet, SetsHoldTheirCountWithoutGrowing) {
  constexpr std::uint32_t COUNT = 4096;
  std::vector<std::string> stored;
  for (std::uint32_t i = 0; i < COUNT; ++i) stored.push_back("n" + std::to_string(i));
  NameSet<> names(COUNT);
  NumberSet<> numbers(COUNT);
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    ASSERT_TRUE(names.insert(stored[i]));
    ASSERT_TRUE(numbers.insert(i * 7919));
  }
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    EXPECT_TRUE(names.contains(stored[i]));
    EXPECT_TRUE(numbers.contains(i * 7919));
  }
  EXPECT_EQ(names.size(), COUNT);
  EXPECT_EQ(numbers.size(), COUNT);
  EXPECT_EQ(names.capacity(), capacity_for(COUNT));
  EXPECT_EQ(numbers.capacity(), capacity_for(COUNT));
}

}  // namespace
}  // namespace qel_package::flat
