#pragma once
// Keys chosen by an attacker next to ordinary keys of the same shape, for the benchmarks and
// the fuzz corpus: numbers that share a few home slots of a linear-probing table, names of one
// full string hash, digests that fall into one bucket of the blob index. The tables they aim
// at are modelled here, as validation built them before it sorted its keys, so that the keys
// stay the same whatever the library does now; orderings and low bits are chosen to be awkward
// for sorting as well.
//
// Every generator is deterministic: the same arguments give the same keys.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel_package/application.hpp"

namespace qel_package::testing {

// The number tables: a 64-bit finaliser picks the home slot among a power of two of slots, at
// least twice the keys held.
[[nodiscard]] std::uint64_t number_table_hash(std::uint32_t key) noexcept;
[[nodiscard]] std::size_t number_table_slots(std::size_t count) noexcept;
[[nodiscard]] std::size_t number_table_home(std::uint32_t key, std::size_t count) noexcept;

// The shape of a list of numbers: every number is a multiple of step, below 2^32 - 1.
struct NumberShape {
  std::size_t count = 0;
  std::uint32_t step = 1;
};

// 0, step, 2 step, ... in a shuffled order.
[[nodiscard]] std::vector<std::uint32_t> ordinary_numbers(NumberShape shape);

// Distinct numbers whose home slots, in a table sized for shape.count keys, all lie among a
// few slots (a small fraction of the table), so that they pile up in one run of slots. They
// share their low byte and come in descending order, spread over the whole 32-bit range.
[[nodiscard]] std::vector<std::uint32_t> colliding_numbers(NumberShape shape);
// How many home slots colliding_numbers(shape) uses at most.
[[nodiscard]] std::size_t colliding_home_slots(NumberShape shape) noexcept;

// The standard library's string hash, std::hash<std::string_view>, as libstdc++ computes it on
// 64-bit targets.
[[nodiscard]] std::uint64_t string_hash(std::string_view text) noexcept;

// Distinct names of common_prefix + 15 bytes: a shared prefix of readable bytes, then 8
// arbitrary bytes and a 7-byte count. All have the same full string_hash (the hash's block
// step is inverted for the 8 bytes). common_prefix must be a multiple of 8.
[[nodiscard]] std::vector<std::string> colliding_names(std::size_t count, std::size_t common_prefix);
// Distinct names of length bytes (at least 8) made of lower-case letters and digits.
[[nodiscard]] std::vector<std::string> ordinary_names(std::size_t count, std::size_t length);

// Distinct digests whose first 8 bytes (the blob index's hash, before it was keyed) are one
// residue modulo the bucket count that BlobIndices chooses for reserve(count).
[[nodiscard]] std::vector<Digest> same_bucket_digests(std::size_t count);
// Distinct pseudo-random digests.
[[nodiscard]] std::vector<Digest> random_digests(std::size_t count);
// The first 8 bytes of digest as the former blob index hashed them (native byte order).
[[nodiscard]] std::uint64_t digest_prefix(const Digest& digest) noexcept;

}  // namespace qel_package::testing
