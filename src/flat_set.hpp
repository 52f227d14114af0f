// Compact hash sets for validation's working sets. Each is one flat array of small slots with
// linear probing, sized once from the number of keys it will hold (a power of two, at most half
// full), so a lookup touches one or two cache lines and a key costs a few bytes instead of a
// heap node. They never grow: inserting more keys than they were sized for is a bug.
// Allocation failures surface as std::bad_alloc or std::length_error, like a vector's.

#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_package::flat {

// Slots for count keys: a power of two with at least twice as many slots as keys.
inline std::size_t capacity_for(std::size_t count) {
  if (count > std::numeric_limits<std::size_t>::max() / 4) throw std::length_error("flat set too large");
  return std::bit_ceil(std::max<std::size_t>(2 * count, 2));
}

// Tile numbers and page indices come from untrusted packages: taken as they are, numbers spaced
// by the capacity would share one run of slots. A 64-bit finaliser spreads every input bit over
// the low bits that pick the slot.
struct MixedHash {
  std::uint64_t operator()(std::uint32_t value) const noexcept {
    std::uint64_t x = value;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
};

// Positions of 32-bit keys, stored inline. The all-ones key marks a free slot, so that one key
// lives in an extra position after the slots.
template <class Hash = MixedHash>
class NumberIndex {
 public:
  static constexpr std::uint32_t FREE = std::numeric_limits<std::uint32_t>::max();

  explicit NumberIndex(std::size_t count) : keys_(capacity_for(count), FREE), mask_(keys_.size() - 1) {}

  // The position of key (below positions()) and whether key was added by this call.
  std::pair<std::size_t, bool> insert(std::uint32_t key) {
    if (key == FREE) {
      const bool added = !has_free_key_;
      has_free_key_ = true;
      return {keys_.size(), added};
    }
    const std::size_t slot = probe(key);
    if (keys_[slot] == key) return {slot, false};
    assert(stored_ < keys_.size() / 2 && "flat set holds more keys than it was sized for");
    keys_[slot] = key;
    ++stored_;
    return {slot, true};
  }

  std::optional<std::size_t> find(std::uint32_t key) const noexcept {
    if (key == FREE) return has_free_key_ ? std::optional(keys_.size()) : std::nullopt;
    const std::size_t slot = probe(key);
    return keys_[slot] == key ? std::optional(slot) : std::nullopt;
  }

  // Starts loading key's home slot, so that a lookup made a little later need not wait for it;
  // returns that slot's position.
  std::size_t prefetch(std::uint32_t key) const noexcept {
    const std::size_t slot = home(key);
    __builtin_prefetch(&keys_[slot]);
    return slot;
  }

  std::size_t size() const noexcept { return stored_ + (has_free_key_ ? 1 : 0); }
  std::size_t capacity() const noexcept { return keys_.size(); }
  std::size_t positions() const noexcept { return keys_.size() + 1; }

 private:
  std::size_t home(std::uint32_t key) const noexcept { return static_cast<std::size_t>(Hash{}(key)) & mask_; }
  std::size_t next(std::size_t slot) const noexcept { return (slot + 1) & mask_; }

  // The slot that holds key, or else the free slot where it would go (there always is one:
  // the table is at most half full).
  std::size_t probe(std::uint32_t key) const noexcept {
    std::size_t slot = home(key);
    while (keys_[slot] != FREE && keys_[slot] != key) slot = next(slot);
    return slot;
  }

  std::vector<std::uint32_t> keys_;
  std::size_t mask_;
  std::size_t stored_ = 0;
  bool has_free_key_ = false;
};

template <class Hash = MixedHash>
class NumberSet {
 public:
  explicit NumberSet(std::size_t count) : index_(count) {}

  // False when key was already there.
  bool insert(std::uint32_t key) { return index_.insert(key).second; }
  bool contains(std::uint32_t key) const noexcept { return index_.find(key).has_value(); }
  void prefetch(std::uint32_t key) const noexcept { index_.prefetch(key); }
  std::size_t size() const noexcept { return index_.size(); }
  std::size_t capacity() const noexcept { return index_.capacity(); }

 private:
  NumberIndex<Hash> index_;
};

// Values by 32-bit key; the values sit in an array beside the keys, at the keys' positions.
template <class Value, class Hash = MixedHash>
class NumberMap {
 public:
  explicit NumberMap(std::size_t count) : index_(count), values_(index_.positions()) {}

  // Like std::unordered_map::emplace: an existing key keeps its first value; false then.
  bool emplace(std::uint32_t key, Value value) {
    const auto [position, added] = index_.insert(key);
    if (added) values_[position] = std::move(value);
    return added;
  }

  const Value* find(std::uint32_t key) const noexcept {
    const auto position = index_.find(key);
    return position ? &values_[*position] : nullptr;
  }

  bool contains(std::uint32_t key) const noexcept { return index_.find(key).has_value(); }

  // Starts loading key's home slot and the value beside it.
  void prefetch(std::uint32_t key) const noexcept {
    const std::size_t home = index_.prefetch(key);
    __builtin_prefetch(&values_[home]);
  }

  std::size_t size() const noexcept { return index_.size(); }

 private:
  NumberIndex<Hash> index_;
  std::vector<Value> values_;
};

// A set of names that does not own them: each slot holds 32 bits of the name's hash and the
// index of the name in a list of views, 8 bytes in all. Names are compared only when those
// hash bits match, so a lookup reads the names themselves about once per hit.
template <class Hash = std::hash<std::string_view>>
class NameSet {
 public:
  explicit NameSet(std::size_t count) : slots_(capacity_for(count)), mask_(slots_.size() - 1) {
    if (count >= FREE) throw std::length_error("flat set too large");
    names_.reserve(count);
  }

  // False when name was already there. The caller keeps name's characters alive.
  bool insert(std::string_view name) {
    const std::uint64_t hash = Hash{}(name);
    const std::size_t slot = probe(name, hash);
    if (slots_[slot].index != FREE) return false;
    assert(names_.size() < slots_.size() / 2 && "flat set holds more keys than it was sized for");
    slots_[slot] = {fragment(hash), static_cast<std::uint32_t>(names_.size())};
    names_.push_back(name);
    return true;
  }

  bool contains(std::string_view name) const noexcept { return slots_[probe(name, Hash{}(name))].index != FREE; }

  // Starts loading name's home slot, so that a lookup made a little later need not wait for it.
  void prefetch(std::string_view name) const noexcept { __builtin_prefetch(&slots_[home(Hash{}(name))]); }

  std::size_t size() const noexcept { return names_.size(); }
  std::size_t capacity() const noexcept { return slots_.size(); }

 private:
  static constexpr std::uint32_t FREE = std::numeric_limits<std::uint32_t>::max();

  struct Slot {
    std::uint32_t fragment = 0;
    std::uint32_t index = FREE;
  };

  // The low bits pick the slot, so the fragment comes from the high bits.
  static std::uint32_t fragment(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }
  std::size_t home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash) & mask_; }
  std::size_t next(std::size_t slot) const noexcept { return (slot + 1) & mask_; }

  // The slot that holds name, or else the free slot where it would go. Names are compared
  // only where the hash fragments match.
  std::size_t probe(std::string_view name, std::uint64_t hash) const noexcept {
    const std::uint32_t tag = fragment(hash);
    std::size_t slot = home(hash);
    while (slots_[slot].index != FREE && !(slots_[slot].fragment == tag && names_[slots_[slot].index] == name)) {
      slot = next(slot);
    }
    return slot;
  }

  std::vector<Slot> slots_;
  std::size_t mask_;
  std::vector<std::string_view> names_;
};

}  // namespace qel_package::flat
