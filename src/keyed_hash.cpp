/*
 * Implements SipHash over a 128-bit process key, plus a tabulation hash for 32-bit numbers that is
 * drawn from the same key. siphash absorbs the input as little-endian 64-bit words, then absorbs
 * one final word holding the tail bytes and the length's low byte, and then runs the finalisation
 * rounds. process_key draws the key once through getrandom, or from the clock when getrandom
 * fails. Both hash overloads and number use that key, so number's tables derive from it on the
 * first call.
 */
#include "keyed_hash.hpp"

#include <sys/random.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstring>

namespace qel_package::keyed_hash {
namespace {

std::uint64_t load_u64(const std::uint8_t* bytes) noexcept {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  // The byte swap makes words little-endian on every host, so one key gives the same hashes
  // everywhere.
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  template <int C>
  void absorb(std::uint64_t word) noexcept {
    v3 ^= word;
    for (int i = 0; i < C; ++i) round();
    v0 ^= word;
  }
};

// The last 0-7 bytes, with the length's low byte on top.
std::uint64_t final_word(const std::uint8_t* tail, std::size_t tail_bytes, std::size_t length) noexcept {
  // For example, 11 bytes leave 3 tail bytes in the low bytes of the word, and 11 goes into the
  // top byte.
  std::uint64_t word = static_cast<std::uint64_t>(length & 0xff) << 56;
  for (std::size_t i = 0; i < tail_bytes; ++i) word |= static_cast<std::uint64_t>(tail[i]) << (8 * i);
  return word;
}

Key draw_key() noexcept {
  Key key;
  // A short read or a failure both fall through to the clock-based key.
  if (getrandom(&key, sizeof key, 0) == static_cast<ssize_t>(sizeof key)) return key;
  // No system randomness (a very old kernel or a sandbox that forbids it): a key that at
  // least differs between runs, rather than none.
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  key.k0 = now * 0x9e3779b97f4a7c15ULL;
  key.k1 = reinterpret_cast<std::uintptr_t>(&key) ^ (now >> 17);
  return key;
}

using NumberTables = std::array<std::array<std::uint64_t, 256>, 4>;

std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

NumberTables draw_number_tables(const Key& key) noexcept {
  NumberTables tables;
  // Mixes both halves of the key into one generator state, so each half affects every table entry.
  std::uint64_t state = key.k0 ^ std::rotl(key.k1, 29);
  for (auto& table : tables) {
    for (auto& entry : table) entry = splitmix64(state);
  }
  return tables;
}

}  // namespace

template <int C, int D>
std::uint64_t siphash(const Key& key, std::span<const std::uint8_t> bytes) noexcept {
  State state{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
              key.k1 ^ 0x7465646279746573ULL};
  // Rounds down to whole words. For 13 bytes, 8 are absorbed in the loop and 5 go into the final
  // word.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t offset = 0; offset < whole; offset += 8) state.absorb<C>(load_u64(bytes.data() + offset));
  state.absorb<C>(final_word(bytes.data() + whole, bytes.size() - whole, bytes.size()));
  state.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

// The template is defined in this file, so other files can link only these two instantiations.
template std::uint64_t siphash<1, 3>(const Key&, std::span<const std::uint8_t>) noexcept;
template std::uint64_t siphash<2, 4>(const Key&, std::span<const std::uint8_t>) noexcept;

const Key& process_key() noexcept {
  // A function-local static is initialised exactly once, even under concurrent first calls, so
  // every hash in the process uses one key.
  static const Key key = draw_key();
  return key;
}

std::uint64_t hash(std::span<const std::uint8_t> bytes) noexcept { return siphash<1, 3>(process_key(), bytes); }

std::uint64_t number(std::uint32_t value) noexcept {
  static const NumberTables tables = draw_number_tables(process_key());
  // Each byte of value selects an entry in its own table. For example, 0x00000102 XORs
  // tables[0][2], tables[1][1], tables[2][0] and tables[3][0].
  return tables[0][value & 0xff] ^ tables[1][(value >> 8) & 0xff] ^ tables[2][(value >> 16) & 0xff] ^ tables[3][value >> 24];
}

std::uint64_t hash(std::string_view text) noexcept {
  return hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace qel_package::keyed_hash
