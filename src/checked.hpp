#pragma once
// Overflow-checked arithmetic: every offset + size sum of the library goes through here.

#include <concepts>
#include <cstdint>
#include <optional>

namespace qel_package::checked {

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> add(T a, T b) noexcept {
  T sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> mul(T a, T b) noexcept {
  T product;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// True when offset + size fits in 64 bits and is at most limit.
[[nodiscard]] constexpr bool fits_within(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) noexcept {
  const auto end = add(offset, size);
  return end && *end <= limit;
}

// value narrowed to T, or none when it does not fit.
template <std::unsigned_integral T, std::unsigned_integral U>
[[nodiscard]] constexpr std::optional<T> narrow(U value) noexcept {
  if (value > static_cast<U>(static_cast<T>(~T{0}))) return std::nullopt;
  return static_cast<T>(value);
}

}  // namespace qel_package::checked
