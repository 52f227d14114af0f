#include "key_lookup.hpp"

namespace qel_package::key_lookup {
namespace {

using sorted_keys::Entry;
using sorted_keys::NOT_FOUND;

// A direct table is used while its keys fill at least a quarter of their range, so that it
// never takes more than 16 bytes per key.
constexpr std::uint64_t DIRECT_SLOTS_PER_KEY = 4;

std::vector<std::uint32_t> find_direct(std::span<const Entry> table, std::span<const std::uint32_t> keys,
                                       std::uint32_t low, std::uint64_t range) {
  std::vector<std::uint32_t> direct(range, NOT_FOUND);
  for (const Entry& entry : table) direct[entry.key - low] = entry.position;
  std::vector<std::uint32_t> found;
  found.reserve(keys.size());
  for (const std::uint32_t key : keys) {
    const std::uint64_t slot = key - low;  // wraps past range for keys below low
    found.push_back(slot < range ? direct[slot] : NOT_FOUND);
  }
  return found;
}

std::vector<std::uint32_t> find_merged(std::span<const Entry> table, std::span<const std::uint32_t> keys) {
  const std::vector<Entry> lookups = sorted_keys::sorted_entries(keys, [](std::uint32_t key) { return key; });
  return sorted_keys::match(table, lookups, keys.size());
}

}  // namespace

std::vector<std::uint32_t> find_all(std::span<const Entry> table, std::span<const std::uint32_t> keys) {
  const std::uint32_t low = table.empty() ? 0 : table.front().key;
  const std::uint64_t range = table.empty() ? 0 : std::uint64_t{table.back().key} - low + 1;
  if (range <= DIRECT_SLOTS_PER_KEY * table.size()) return find_direct(table, keys, low, range);
  return find_merged(table, keys);
}

}  // namespace qel_package::key_lookup
