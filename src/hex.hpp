#pragma once
// Lower-case hexadecimal: tile addresses in messages (no leading zeros, no prefix), and
// digests (two characters a byte, high nibble first).

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "qel_package/application.hpp"

namespace qel_package {

[[nodiscard]] inline std::string hex(std::uint32_t value) {
  char digits[8];
  const auto converted = std::to_chars(digits, digits + sizeof digits, value, 16);
  return std::string(digits, converted.ptr);
}

// A digest's text in a buffer of its own, so that it can be made where nothing may fail.
using HexDigest = std::array<char, 2 * std::tuple_size_v<Digest>>;

[[nodiscard]] inline HexDigest hex_digits(const Digest& digest) noexcept {
  constexpr char digits[] = "0123456789abcdef";
  HexDigest text;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0xf];
  }
  return text;
}

}  // namespace qel_package
