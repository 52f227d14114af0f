#pragma once
// A keyed hash for keys that come from untrusted packages (binding names, blob digests).
// SipHash-1-3 under a key drawn at random once per process: without the key, nobody can
// choose inputs that collide, so hashing by it spreads even hand-picked keys evenly.

#include <cstdint>
#include <span>
#include <string_view>

namespace qel_package::keyed_hash {

struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash with c compression rounds and d finalisation rounds.
template <int C, int D>
[[nodiscard]] std::uint64_t siphash(const Key& key, std::span<const std::uint8_t> bytes) noexcept;

// The process's key: drawn from the system's random source on first use, then fixed, so
// that every hash of one process agrees (the blob index of a copied Application included).
[[nodiscard]] const Key& process_key() noexcept;

[[nodiscard]] std::uint64_t hash(std::span<const std::uint8_t> bytes) noexcept;

// A 32-bit number's hash: simple tabulation (one random table entry per byte, combined by
// exclusive or), with tables drawn from the process's key. Cheaper than SipHash, and random
// enough that linear probing by it stays short whatever numbers a package holds.
[[nodiscard]] std::uint64_t number(std::uint32_t value) noexcept;
[[nodiscard]] std::uint64_t hash(std::string_view text) noexcept;

}  // namespace qel_package::keyed_hash
