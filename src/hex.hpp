#pragma once
// Tile addresses in messages: lower-case hexadecimal, no leading zeros, no prefix.

#include <charconv>
#include <cstdint>
#include <string>

namespace qel_package {

[[nodiscard]] inline std::string hex(std::uint32_t value) {
  char digits[8];
  const auto converted = std::to_chars(digits, digits + sizeof digits, value, 16);
  return std::string(digits, converted.ptr);
}

}  // namespace qel_package
