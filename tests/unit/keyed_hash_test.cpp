#include "keyed_hash.hpp"

#include <array>
#include <cstdint>
#include <numeric>
#include <span>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "qel_package/application.hpp"

namespace qel_package::keyed_hash {
namespace {

// The published SipHash-2-4 vectors: key 00 01 .. 0f, messages 00 01 .. of growing length.
TEST(KeyedHash, SipHashMatchesPublishedVectors) {
  const Key key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::array<std::uint8_t, 15> message{};
  std::iota(message.begin(), message.end(), std::uint8_t{0});
  EXPECT_EQ((siphash<2, 4>(key, std::span(message).first(0))), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((siphash<2, 4>(key, std::span(message).first(1))), 0x74f839c593dc67fdULL);
  EXPECT_EQ((siphash<2, 4>(key, std::span(message))), 0xa129ca6149be45e5ULL);
}

TEST(KeyedHash, ProcessKeyIsFixedAndNotZero) {
  const Key& first = process_key();
  EXPECT_EQ(&first, &process_key());
  EXPECT_TRUE(first.k0 != 0 || first.k1 != 0);
  EXPECT_EQ(hash(std::string_view("tile")), hash(std::string_view("tile")));
  EXPECT_NE(hash(std::string_view("tile")), hash(std::string_view("tilf")));
}

// Digests that agree in their first eight bytes, which the index once took as the whole
// hash, spread over distinct hashes.
TEST(KeyedHash, DigestsSharingTheirFirstBytesHashApart) {
  std::unordered_set<std::size_t> hashes;
  for (std::uint8_t i = 0; i < 200; ++i) {
    Digest digest{};
    digest[31] = i;
    hashes.insert(DigestHash{}(digest));
  }
  EXPECT_EQ(hashes.size(), 200u);
}

}  // namespace
}  // namespace qel_package::keyed_hash
