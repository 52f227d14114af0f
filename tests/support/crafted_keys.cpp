#include "crafted_keys.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "splitmix64.hpp"

namespace qel_package::testing {
namespace {

using Random = SplitMix64;

constexpr std::uint64_t SEED = 0xc4af'7ed0'0000'0001;

// The numbers share their low byte; the search runs over the 2^24 numbers above it.
constexpr unsigned SHARED_LOW_BITS = 8;
constexpr std::uint32_t SHARED_LOW_BYTE = 0xa5;
// At least this fraction of the table is home to some key, so that the search stays short.
constexpr std::size_t TABLE_PER_HOME_SLOT = 64;

// libstdc++'s _Hash_bytes: one multiply constant, the seed of std::hash, a shift-mix.
constexpr std::uint64_t MUL = 0xc6a4a7935bd1e995;
constexpr std::uint64_t STRING_SEED = 0xc70f6907;
constexpr std::size_t BLOCK = 8;
constexpr std::size_t TAIL = 7;

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // correct to 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t MUL_INVERSE = inverse(MUL);
static_assert(MUL * MUL_INVERSE == 1);

// Its own inverse, since the shift is more than half the width.
constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }

constexpr std::uint64_t mix_block(std::uint64_t block) { return shift_mix(block * MUL) * MUL; }
constexpr std::uint64_t unmix_block(std::uint64_t mixed) { return shift_mix(mixed * MUL_INVERSE) * MUL_INVERSE; }
static_assert(unmix_block(mix_block(0x0123456789abcdef)) == 0x0123456789abcdef);

std::uint64_t load_block(const char* p) {
  std::uint64_t block;
  std::memcpy(&block, p, sizeof block);
  return block;
}

// The tail's bytes, the first one lowest.
std::uint64_t load_tail(const char* p, std::size_t n) {
  std::uint64_t value = 0;
  while (n-- > 0) value = (value << 8) + static_cast<unsigned char>(p[n]);
  return value;
}

std::uint64_t hash_state(std::size_t total_length) { return STRING_SEED ^ (total_length * MUL); }

std::uint64_t absorb_block(std::uint64_t state, std::uint64_t block) { return (state ^ mix_block(block)) * MUL; }

std::uint64_t finish(std::uint64_t state) { return shift_mix(shift_mix(state) * MUL); }

std::string readable_prefix(std::size_t length) {
  static constexpr std::string_view words = "layers.attention.projection.";
  std::string prefix;
  while (prefix.size() < length) prefix += words[prefix.size() % words.size()];
  return prefix;
}

void append_le(std::string& text, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) text += static_cast<char>(value >> (8 * i));
}

}  // namespace

std::uint64_t number_table_hash(std::uint32_t key) noexcept {
  std::uint64_t x = key;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::size_t number_table_slots(std::size_t count) noexcept { return std::bit_ceil(std::max<std::size_t>(2 * count, 2)); }

std::size_t number_table_home(std::uint32_t key, std::size_t count) noexcept {
  return static_cast<std::size_t>(number_table_hash(key)) & (number_table_slots(count) - 1);
}

std::vector<std::uint32_t> ordinary_numbers(NumberShape shape) {
  std::vector<std::uint32_t> numbers(shape.count);
  for (std::size_t i = 0; i < shape.count; ++i) numbers[i] = static_cast<std::uint32_t>(i * shape.step);
  Random random(SEED);
  for (std::size_t i = shape.count; i > 1; --i) std::swap(numbers[i - 1], numbers[random.next() % i]);
  return numbers;
}

// Enough home slots that the search space holds about twice the keys wanted.
std::size_t colliding_home_slots(NumberShape shape) noexcept {
  const std::size_t slots = number_table_slots(shape.count);
  const std::uint64_t candidates = std::uint64_t{1} << (32 - SHARED_LOW_BITS);
  const std::uint64_t needed = (2 * shape.count * slots + candidates - 1) / candidates;
  return std::min(slots, std::max(slots / TABLE_PER_HOME_SLOT, std::bit_ceil(needed)));
}

std::vector<std::uint32_t> colliding_numbers(NumberShape shape) {
  if (shape.step == 0 || shape.step > (1u << SHARED_LOW_BITS) || !std::has_single_bit(shape.step)) {
    throw std::invalid_argument("colliding numbers need a power-of-two step of at most 256");
  }
  const std::uint32_t low = SHARED_LOW_BYTE - SHARED_LOW_BYTE % shape.step;
  const std::size_t home_slots = colliding_home_slots(shape);
  std::vector<std::uint32_t> numbers;
  numbers.reserve(shape.count);
  // Candidates are visited in a scattered order (an odd multiplier permutes the 24-bit range),
  // so that the numbers found spread over the whole range even when the search stops early.
  constexpr std::uint32_t candidates = 1u << (32 - SHARED_LOW_BITS);
  for (std::uint32_t i = 0; i < candidates && numbers.size() < shape.count; ++i) {
    const std::uint32_t high = (i * 0x9e3779u) & (candidates - 1);
    const std::uint32_t number = (high << SHARED_LOW_BITS) | low;
    if (number_table_home(number, shape.count) < home_slots) numbers.push_back(number);
  }
  if (numbers.size() < shape.count) throw std::length_error("too few colliding numbers in the 32-bit range");
  std::ranges::sort(numbers, std::greater<>());
  return numbers;
}

std::uint64_t string_hash(std::string_view text) noexcept {
  std::uint64_t state = hash_state(text.size());
  const std::size_t blocks = text.size() / BLOCK;
  for (std::size_t b = 0; b < blocks; ++b) state = absorb_block(state, load_block(text.data() + b * BLOCK));
  if (const std::size_t tail = text.size() % BLOCK; tail != 0) {
    state = (state ^ load_tail(text.data() + blocks * BLOCK, tail)) * MUL;
  }
  return finish(state);
}

// After the prefix every name reaches the same state once its tail is absorbed: the block
// before the tail is solved for, tail by tail.
std::vector<std::string> colliding_names(std::size_t count, std::size_t common_prefix) {
  if (common_prefix % BLOCK != 0) throw std::invalid_argument("the common prefix must be whole blocks");
  if (count >= (std::uint64_t{1} << (8 * TAIL))) throw std::length_error("too many names for a 7-byte tail");
  const std::string prefix = readable_prefix(common_prefix);
  std::uint64_t after_prefix = hash_state(common_prefix + BLOCK + TAIL);
  for (std::size_t b = 0; b < common_prefix; b += BLOCK) after_prefix = absorb_block(after_prefix, load_block(prefix.data() + b));
  const std::uint64_t before_tail_target = Random(SEED).next() * MUL_INVERSE;

  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint64_t tail = 0; tail < count; ++tail) {
    const std::uint64_t after_block = before_tail_target ^ tail;
    const std::uint64_t block = unmix_block((after_block * MUL_INVERSE) ^ after_prefix);
    std::string name = prefix;
    append_le(name, block, BLOCK);
    append_le(name, tail, TAIL);
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> ordinary_names(std::size_t count, std::size_t length) {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr std::size_t INDEX_DIGITS = 7;
  if (length < INDEX_DIGITS + 1) throw std::invalid_argument("ordinary names need at least 8 bytes");
  if (count > 78'364'164'096) throw std::length_error("too many names for 7 base-36 digits");
  Random random(SEED);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name(length, 'a');
    // Random letters, then the index as 7 base-36 digits, which makes the names distinct.
    for (char& c : name) c = letters[random.next() % letters.size()];
    std::size_t n = i;
    for (std::size_t at = length; at > length - INDEX_DIGITS; --at, n /= letters.size()) name[at - 1] = letters[n % letters.size()];
    names.push_back(std::move(name));
  }
  return names;
}

std::uint64_t digest_prefix(const Digest& digest) noexcept {
  std::uint64_t prefix;
  std::memcpy(&prefix, digest.data(), sizeof prefix);
  return prefix;
}

namespace {

Digest random_digest(Random& random, std::uint64_t prefix) {
  Digest digest{};
  std::memcpy(digest.data(), &prefix, sizeof prefix);
  for (std::size_t at = sizeof prefix; at < digest.size(); at += 8) {
    const std::uint64_t word = random.next();
    std::memcpy(digest.data() + at, &word, sizeof word);
  }
  return digest;
}

}  // namespace

std::vector<Digest> same_bucket_digests(std::size_t count) {
  BlobIndices sized;
  sized.reserve(count);
  const std::uint64_t buckets = sized.bucket_count();
  Random random(SEED);
  std::vector<Digest> digests;
  digests.reserve(count);
  for (std::uint64_t k = 1; k <= count; ++k) digests.push_back(random_digest(random, buckets / 2 + k * buckets));
  return digests;
}

// Distinct by their first 8 bytes, which come from one splitmix64 stream.
std::vector<Digest> random_digests(std::size_t count) {
  Random prefixes(SEED);
  Random rest(SEED + 1);
  std::vector<Digest> digests;
  digests.reserve(count);
  for (std::size_t i = 0; i < count; ++i) digests.push_back(random_digest(rest, prefixes.next()));
  return digests;
}

}  // namespace qel_package::testing
