#pragma once
// The little-endian encoders that the build digest feeds its running hash with. They work on
// any hasher with update(std::span<const std::uint8_t>), so that tests can record the bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel_package::digest_encoding {

template <class Hasher>
void hash_u32(Hasher& hash, std::uint32_t value) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                          static_cast<std::uint8_t>(value >> 16),
                                          static_cast<std::uint8_t>(value >> 24)};
  hash.update(bytes);
}

template <class Hasher>
void hash_u64(Hasher& hash, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hash.update(bytes);
}

// A length (of a list or a text) as 8 bytes little-endian.
template <class Hasher>
void hash_len(Hasher& hash, std::uint64_t length) {
  hash_u64(hash, length);
}

// A marker: the bare bytes of the literal, with no length.
template <class Hasher>
void hash_marker(Hasher& hash, std::string_view marker) {
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()));
}

// A text as its byte length, then its bytes, with no terminator.
template <class Hasher>
void hash_string(Hasher& hash, std::string_view value) {
  hash_len(hash, value.size());
  hash_marker(hash, value);
}

}  // namespace qel_package::digest_encoding
