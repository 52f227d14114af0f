// The crafted keys must really collide under the hashes they aim at, or the benchmarks and
// corpus seeds built from them would show nothing.

#include "support/crafted_keys.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

namespace qel_package::testing {
namespace {

// Counts unique keys through a std::set, so the key type needs operator<, and any duplicate
// shrinks the set below keys.size().
template <class Keys>
bool distinct(const Keys& keys) {
  return std::set(keys.begin(), keys.end()).size() == keys.size();
}

class CraftedNumbers : public ::testing::TestWithParam<NumberShape> {};

TEST_P(CraftedNumbers, ShareAFewHomeSlotsAndAreAwkwardToSort) {
  const NumberShape shape = GetParam();
  const auto numbers = colliding_numbers(shape);
  ASSERT_EQ(numbers.size(), shape.count);
  EXPECT_TRUE(distinct(numbers));
  std::set<std::size_t> homes;
  for (std::uint32_t number : numbers) {
    // Each number must be a multiple of the step, must not be 0xFFFFFFFF, and must share the first
    // number's low byte.
    EXPECT_EQ(number % shape.step, 0U) << number;
    EXPECT_NE(number, 0xFFFFFFFFU);
    EXPECT_EQ(number & 0xFF, numbers.front() & 0xFF) << "the low byte is shared";
    homes.insert(number_table_home(number, shape.count));
  }
  // The homes fill no more than colliding_home_slots, and that count times 32 must not exceed the
  // table size, so all numbers crowd into at most a 32nd of the slots.
  EXPECT_LE(homes.size(), colliding_home_slots(shape));
  EXPECT_LE(colliding_home_slots(shape) * 32, number_table_slots(shape.count)) << "a few slots of the table";
  // The numbers come in descending order, and the first and last differ by more than 0x80000000.
  EXPECT_TRUE(std::ranges::is_sorted(numbers, std::greater<>()));
  EXPECT_GT(numbers.front() - numbers.back(), 0x80000000U) << "spread over the 32-bit range";
}

TEST_P(CraftedNumbers, OrdinaryNumbersAreEveryMultipleOfTheStep) {
  const NumberShape shape = GetParam();
  auto numbers = ordinary_numbers(shape);
  // The ordinary numbers come unsorted; once sorted, element i must be exactly i times the step,
  // so with step 4 they read 0, 4, 8 and on, with no gaps or repeats.
  EXPECT_FALSE(std::ranges::is_sorted(numbers));
  std::ranges::sort(numbers);
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i * shape.step);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CraftedNumbers,
                         ::testing::Values(NumberShape{100, 1}, NumberShape{10'000, 1}, NumberShape{10'000, 4},
                                           NumberShape{100'000, 4}));

TEST(NumberTableHash, FollowsTheFinaliserThatSpreadsEveryBit) {
  // The finaliser is a bijection: distinct keys never share a full hash.
  EXPECT_EQ(number_table_hash(0), 0U);
  std::set<std::uint64_t> hashes;
  // Keys 1 to 4095 must give 4095 different hashes, next to key 0 hashing to 0.
  for (std::uint32_t key = 1; key < 4096; ++key) hashes.insert(number_table_hash(key));
  EXPECT_EQ(hashes.size(), 4095U);
  // Pinned sizes: 100,000 keys get 262,144 slots, a power of two, and even zero keys get 2.
  EXPECT_EQ(number_table_slots(100'000), 262'144U);
  EXPECT_EQ(number_table_slots(0), 2U);
}

TEST(CraftedNames, ModelIsTheStandardStringHash) {
  for (std::string_view text : {"", "a", "seven77", "eight888", "fifteen-bytes!!", "a name of twenty-four b",
                                "\xff\x00\x80 binary", "layers.attention.projection.layers.attention.projection"}) {
    // string_hash must agree with std::hash<std::string_view> on every sample, the empty and
    // non-ASCII ones included.
    EXPECT_EQ(string_hash(text), std::hash<std::string_view>{}(text)) << text;
  }
}

TEST(CraftedNames, ShareTheFullStandardHashAndAPrefix) {
  for (std::size_t prefix : {0U, 48U}) {
    const auto names = colliding_names(1000, prefix);
    ASSERT_EQ(names.size(), 1000U);
    EXPECT_TRUE(distinct(names));
    const std::size_t hash = std::hash<std::string_view>{}(names.front());
    for (const auto& name : names) {
      // Every name is the prefix length plus 15 bytes, so 15 or 63 bytes for the two prefixes
      // tried.
      ASSERT_EQ(name.size(), prefix + 15);
      EXPECT_EQ(std::hash<std::string_view>{}(name), hash);
      EXPECT_EQ(name.substr(0, prefix), names.front().substr(0, prefix));
    }
  }
}

TEST(CraftedNames, OrdinaryNamesAreDistinctAndOfOneLength) {
  const auto names = ordinary_names(5000, 63);
  EXPECT_TRUE(distinct(names));
  std::set<std::size_t> hashes;
  for (const auto& name : names) {
    EXPECT_EQ(name.size(), 63U);
    hashes.insert(std::hash<std::string_view>{}(name));
  }
  // No two ordinary names may share a hash, the opposite of colliding_names.
  EXPECT_EQ(hashes.size(), names.size());
}

TEST(CraftedDigests, FallIntoOneBucketOfAReservedIndex) {
  for (std::size_t count : {10U, 10'000U}) {
    BlobIndices index;
    index.reserve(count);
    // The bucket count is read after reserve, since reserving can change it; the crafted digests
    // must all land in one bucket of that size, while the index itself stays empty.
    const std::size_t buckets = index.bucket_count();
    const auto digests = same_bucket_digests(count);
    ASSERT_EQ(digests.size(), count);
    EXPECT_TRUE(distinct(digests));
    for (const auto& digest : digests) EXPECT_EQ(digest_prefix(digest) % buckets, digest_prefix(digests.front()) % buckets);
  }
}

TEST(CraftedDigests, RandomDigestsSpreadOverTheBuckets) {
  const auto digests = random_digests(10'000);
  EXPECT_TRUE(distinct(digests));
  BlobIndices index;
  index.reserve(digests.size());
  std::set<std::size_t> buckets;
  for (const auto& digest : digests) buckets.insert(digest_prefix(digest) % index.bucket_count());
  // Random digests must reach more than 5,000 distinct buckets out of 10,000 digests.
  EXPECT_GT(buckets.size(), digests.size() / 2);
}

}  // namespace
}  // namespace qel_package::testing
