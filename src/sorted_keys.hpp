#pragma once
// Sorted 32-bit keys for validation's uniqueness and membership questions. Keys come from
// untrusted packages, so no choice of them makes anything here slower than linear: keys are
// sorted with a stable least-significant-digit radix sort (a pass for each byte of the key in
// which the keys differ, so at most four for any keys), and lookups are answered by one merge
// of the sorted lookups against the sorted table.
// Everything is linear in the number of keys and reads memory in order, so it stays fast
// once the keys are far larger than the cache. Allocation failures surface as
// std::bad_alloc or std::length_error, like a vector's.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_package::sorted_keys {

// A key and the position of its record in a list (or in a walk over several lists).
struct Entry {
  std::uint32_t key = 0;
  std::uint32_t position = 0;
};

// Marks a lookup that found nothing; never a position.
inline constexpr std::uint32_t NOT_FOUND = std::numeric_limits<std::uint32_t>::max();

// Positions are 32-bit: a walk over more records than that is refused like an allocation.
inline std::uint32_t position_of(std::size_t index) {
  if (index >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many records to validate");
  return static_cast<std::uint32_t>(index);
}

namespace detail {

constexpr unsigned DIGIT_BITS = 8;
constexpr std::size_t DIGITS = 4;  // 4 x 8 bits cover 32
constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;

constexpr std::uint32_t key_of(std::uint32_t key) noexcept { return key; }
constexpr std::uint32_t key_of(const Entry& entry) noexcept { return entry.key; }
constexpr std::uint32_t digit(std::uint32_t key, std::size_t pass) noexcept {
  return (key >> (pass * DIGIT_BITS)) & (BUCKETS - 1);
}

}  // namespace detail

// Sorts items by key; items of equal key keep their order. T is std::uint32_t or Entry.
// A pass whose digit is the same for every key moves nothing and is skipped.
template <class T>
void radix_sort(std::vector<T>& items) {
  using namespace detail;
  if (items.size() < 2) return;
  std::vector<std::array<std::size_t, BUCKETS>> counts(DIGITS);
  for (const T& item : items) {
    for (std::size_t pass = 0; pass < DIGITS; ++pass) ++counts[pass][digit(key_of(item), pass)];
  }
  std::vector<T> scratch;
  for (std::size_t pass = 0; pass < DIGITS; ++pass) {
    if (counts[pass][digit(key_of(items.front()), pass)] == items.size()) continue;
    scratch.resize(items.size());
    std::size_t start = 0;
    for (std::size_t& count : counts[pass]) start += std::exchange(count, start);
    for (const T& item : items) scratch[counts[pass][digit(key_of(item), pass)]++] = item;
    items.swap(scratch);
  }
}

// Appends an entry for each record, its position being the number of entries before it.
template <class Record, class KeyOf>
void append_entries(std::vector<Entry>& entries, std::span<const Record> records, KeyOf key_of) {
  for (const Record& record : records) entries.push_back({key_of(record), position_of(entries.size())});
}

// The records' keys with their positions, sorted by key.
template <class Record, class KeyOf>
[[nodiscard]] std::vector<Entry> sorted_entries(std::span<const Record> records, KeyOf key_of) {
  std::vector<Entry> entries;
  entries.reserve(records.size());
  append_entries(entries, records, key_of);
  radix_sort(entries);
  return entries;
}

// For entries sorted by key (equal keys in rising position): the smallest position whose key
// also stands at an earlier position, if any.
[[nodiscard]] inline std::optional<std::uint32_t> first_repeat(std::span<const Entry> sorted) noexcept {
  std::optional<std::uint32_t> first;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].key == sorted[i - 1].key && (!first || sorted[i].position < *first)) first = sorted[i].position;
  }
  return first;
}

// For table sorted by key with distinct keys, and lookups sorted by key: element p of the
// result is the table position of the key looked up at position p (NOT_FOUND when the table
// has no such key). count is one more than the largest lookup position.
[[nodiscard]] inline std::vector<std::uint32_t> match(std::span<const Entry> table, std::span<const Entry> lookups,
                                                      std::size_t count) {
  std::vector<std::uint32_t> found(count, NOT_FOUND);
  std::size_t row = 0;
  for (const Entry& lookup : lookups) {
    while (row < table.size() && table[row].key < lookup.key) ++row;
    if (row < table.size() && table[row].key == lookup.key) found[lookup.position] = table[row].position;
  }
  return found;
}

// The smallest position whose name also stands at an earlier position, if any. Names are
// grouped by fragment(name), a 32-bit hash, and compared by content only within a group:
// sorted there (stably, so equal names keep rising positions), equal names stand side by
// side and the second of each run is the first to repeat that name. With a keyed hash the
// groups hold one name each, bar chance; even if every fragment were equal, this is one
// O(n log n) sort.
template <class Fragment>
[[nodiscard]] std::optional<std::uint32_t> first_repeated_name(std::span<const std::string_view> names,
                                                                Fragment fragment) {
  std::vector<Entry> by_fragment;
  by_fragment.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) by_fragment.push_back({fragment(names[i]), position_of(i)});
  radix_sort(by_fragment);
  std::optional<std::uint32_t> first;
  std::vector<Entry> group;
  for (std::size_t begin = 0; begin < by_fragment.size();) {
    std::size_t end = begin + 1;
    while (end < by_fragment.size() && by_fragment[end].key == by_fragment[begin].key) ++end;
    if (end - begin > 1) {
      group.assign(by_fragment.begin() + begin, by_fragment.begin() + end);
      std::ranges::stable_sort(group, {}, [&](const Entry& entry) { return names[entry.position]; });
      for (std::size_t i = 1; i < group.size(); ++i) {
        if (names[group[i].position] == names[group[i - 1].position] && (!first || group[i].position < *first)) {
          first = group[i].position;
        }
      }
    }
    begin = end;
  }
  return first;
}

}  // namespace qel_package::sorted_keys
