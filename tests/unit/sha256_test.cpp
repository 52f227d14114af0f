#include <gtest/gtest.h>

#include <string_view>

#include "sha256.hpp"

namespace qel_package {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(hex_digest(sha256::of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_digest(sha256::of(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Pieces of every size around the staging buffer must hash as the whole input does.
TEST(Sha256, StreamOfPiecesEqualsOneShot) {
  Bytes input(20000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const Digest expected = sha256::of(input);

  for (const std::size_t piece : {1u, 3u, 4095u, 4096u, 4097u, 9000u, 20000u}) {
    sha256::Stream stream;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      stream.update(std::span(input).subspan(at, std::min(piece, input.size() - at)));
    }
    EXPECT_EQ(stream.finish(), expected) << "piece size " << piece;
  }
}

TEST(Sha256, MixedSmallAndLargeUpdates) {
  Bytes input(10000, 0x5a);
  sha256::Stream stream;
  stream.update(std::span(input).first(10));
  stream.update(std::span(input).subspan(10, 5000));
  stream.update({});
  stream.update(std::span(input).subspan(5010));
  EXPECT_EQ(stream.finish(), sha256::of(input));
}

TEST(Sha256, FinishStartsAnEmptyMessage) {
  sha256::Stream stream;
  stream.update(bytes_of("abc"));
  (void)stream.finish();
  EXPECT_EQ(stream.finish(), sha256::of({}));
}

}  // namespace
}  // namespace qel_package
