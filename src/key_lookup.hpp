#pragma once
// Many lookups against one table of distinct 32-bit keys, all answered at once. The keys come
// from untrusted packages, so the work never depends on how they were chosen by more than a
// constant: keys that fill at least a quarter of their range (as numbering from zero does) are
// looked up in a direct table; other keys in a linear-probing table hashed under the process's
// secret key, where no probe may run longer than a fixed bound; and should one do so anyway,
// the lookups are sorted and merged with the table. Each way is linear in the keys.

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
