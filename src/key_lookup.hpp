#pragma once
// Many lookups against one table of distinct 32-bit keys, all answered at once. The keys come
// from untrusted packages, so the work never depends on how they were chosen by more than a
// constant: when the table's keys fill at least a quarter of their range (as numbering from
// zero does), the lookups index a direct table over that range; otherwise they are radix
// sorted and merged with the sorted table. No hashing is involved, and either way is linear
// in the keys.

#include <cstdint>
#include <span>
#include <vector>

#include "sorted_keys.hpp"

namespace qel_package::key_lookup {

// Element i of the result is the table position of keys[i], or sorted_keys::NOT_FOUND when
// the table has no such key. table is sorted by key, with distinct keys.
[[nodiscard]] std::vector<std::uint32_t> find_all(std::span<const sorted_keys::Entry> table,
                                                  std::span<const std::uint32_t> keys);

}  // namespace qel_package::key_lookup
