// Structural validation of an Application: the rules run in a fixed order and the first
// broken rule is the result. Keys come from untrusted packages, so uniqueness and membership
// are never asked of a hash table whose slots a package could choose: numbers are sorted (a
// radix sort, whose work does not depend on the key values) and looked up by merging, names
// are grouped by a keyed hash and compared within a group. Each question is answered for the
// whole list first, as the position of the first record that fails it; the walk in stored
// order then reports whichever failure comes first, so the result never depends on the
// sorting.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checked.hpp"
#include "hex.hpp"
#include "key_lookup.hpp"
#include "keyed_hash.hpp"
#include "qel_package/application.hpp"
#include "qel_package/constants.hpp"
#include "sorted_keys.hpp"
#include "try.hpp"
#include "validate.hpp"

namespace qel_package {
namespace {

using sorted_keys::Entry;
using sorted_keys::NOT_FOUND;
// (start, end) of one non-empty segment; pair order sorts by start, then end.
using Extent = std::pair<std::uint32_t, std::uint32_t>;

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

bool in_tile_memory(std::uint32_t start, std::uint32_t end) noexcept {
  return start >= TILE_MEMORY_BASE && end <= QEL21_INTERLEAVED_REGION_LIMIT;
}

bool is_at(const std::optional<std::uint32_t>& first_failure, std::size_t position) noexcept {
  return first_failure && *first_failure == position;
}

std::optional<std::uint32_t> earliest(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) noexcept {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Every failure of this rule has one message, so only whether there is one matters.
Result<void> validate_config_writes(std::span<const DeviceConfigWrite> writes) {
  const auto failed = [] { return invalid("unaligned or duplicate device configuration write"); };
  std::vector<std::uint32_t> offsets;
  offsets.reserve(writes.size());
  for (const auto& write : writes) {
    if (write.offset % 4 != 0) return failed();
    offsets.push_back(write.offset);
  }
  sorted_keys::radix_sort(offsets);
  if (std::ranges::adjacent_find(offsets) != offsets.end()) return failed();
  return {};
}

Result<void> validate_segment(const Segment& segment, std::uint32_t tile, std::span<const Blob> blobs) {
  const auto end = checked::add(segment.address, segment.memory_size);
  if (!end) return invalid("segment address overflow");
  const bool valid = in_tile_memory(segment.address, *end) && segment.file_size <= segment.memory_size &&
                     segment.blob < blobs.size() &&
                     checked::fits_within(segment.blob_offset, segment.file_size, blobs[segment.blob].bytes.size());
  if (!valid) return invalid("invalid segment on tile " + decimal(tile));
  return {};
}

// ranges is the caller's scratch list, reused from tile to tile.
Result<void> validate_no_overlap(const TileImage& tile, std::vector<Extent>& ranges) {
  ranges.clear();
  for (const auto& segment : tile.segments) {
    // Ends were checked for overflow by validate_segment.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, segment.address + segment.memory_size);
  }
  std::sort(ranges.begin(), ranges.end());
  const auto clash = std::adjacent_find(ranges.begin(), ranges.end(),
                                        [](const Extent& earlier, const Extent& later) { return later.first < earlier.second; });
  if (clash == ranges.end()) return {};
  const Extent& earlier = *clash;
  const Extent& later = *std::next(clash);
  return invalid("overlapping segments on tile " + decimal(tile.physical_tile) + ": 0x" + hex(earlier.first) + "..0x" +
                 hex(earlier.second) + " and 0x" + hex(later.first) + "..0x" + hex(later.second));
}

// first_repeat: the position of the first tile whose number an earlier tile has.
Result<void> validate_tiles(const Application& app, std::optional<std::uint32_t> first_repeat) {
  std::vector<Extent> ranges;
  for (std::size_t i = 0; i < app.tiles.size(); ++i) {
    const TileImage& tile = app.tiles[i];
    if (is_at(first_repeat, i)) return invalid("duplicate physical tile " + decimal(tile.physical_tile));
    for (const auto& segment : tile.segments) {
      QEL_TRY(validate_segment(segment, tile.physical_tile, app.blobs));
    }
    QEL_TRY(validate_no_overlap(tile, ranges));
  }
  return {};
}

// Inputs, outputs and weights: one walk, one name space.
using BindingLists = std::array<std::span<const Binding>, 3>;

BindingLists binding_lists(const Application& app) { return {app.inputs, app.outputs, app.weights}; }

// What the walk over the bindings needs to know of all of them, gathered in one pass (each
// binding's slices lie apart in memory, so every pass over them waits on memory).
struct BindingKeys {
  std::vector<std::string_view> names;     // in walk order
  std::optional<std::uint32_t> first_empty;  // walk position of the first empty name
  std::vector<std::uint32_t> slice_tiles;  // tile of each slice, in walk order
};

BindingKeys gather_binding_keys(const BindingLists& lists) {
  BindingKeys keys;
  std::size_t slices = 0;
  for (const auto& list : lists) {
    for (const auto& binding : list) slices += binding.slices.size();
  }
  keys.names.reserve(lists[0].size() + lists[1].size() + lists[2].size());
  keys.slice_tiles.reserve(slices);
  for (const auto& list : lists) {
    for (const auto& binding : list) {
      if (binding.name.empty() && !keys.first_empty) keys.first_empty = sorted_keys::position_of(keys.names.size());
      keys.names.push_back(binding.name);
      for (const auto& slice : binding.slices) keys.slice_tiles.push_back(slice.tile);
    }
  }
  return keys;
}

// The walk position of the first binding whose name is empty or repeats an earlier name.
std::optional<std::uint32_t> first_bad_name(const BindingKeys& keys) {
  const auto repeat = sorted_keys::first_repeated_name(
      keys.names, [](std::string_view name) { return static_cast<std::uint32_t>(keyed_hash::hash(name) >> 32); });
  return earliest(keys.first_empty, repeat);
}

Result<void> validate_slice(const Binding& binding, const RegionSlice& slice, bool tile_exists) {
  const auto size = checked::narrow<std::uint32_t>(slice.size);
  if (!size) return invalid("binding " + binding.name + " slice is too large");
  const auto end = checked::add(slice.tile_address, *size);
  if (!end) return invalid("binding address overflow");
  if (!tile_exists || !in_tile_memory(slice.tile_address, *end)) {
    return invalid("binding " + binding.name + " references invalid tile memory");
  }
  return {};
}

Result<void> validate_bindings(const BindingLists& lists, std::span<const Entry> tiles) {
  const BindingKeys keys = gather_binding_keys(lists);
  const std::optional<std::uint32_t> bad_name = first_bad_name(keys);
  // Position of each slice's tile (NOT_FOUND: no such tile); tiles are sorted and distinct.
  const std::vector<std::uint32_t> tile_of_slice = key_lookup::find_all(tiles, keys.slice_tiles);
  std::size_t position = 0;
  std::size_t slice_position = 0;
  for (const auto& list : lists) {
    for (const auto& binding : list) {
      if (is_at(bad_name, position++)) return invalid("empty or duplicate binding " + binding.name);
      for (const auto& slice : binding.slices) {
        QEL_TRY(validate_slice(binding, slice, tile_of_slice[slice_position++] != NOT_FOUND));
      }
    }
  }
  return {};
}

// The pages by index, sorted, once no two share an index and the attach order names only pages.
Result<std::vector<Entry>> validate_page_table(const HostExchange& exchange) {
  const auto failed = [] { return invalid("invalid host page table"); };
  std::vector<Entry> pages = sorted_keys::sorted_entries(std::span(exchange.pages), [](const HostPage& page) { return page.index; });
  if (sorted_keys::first_repeat(pages)) return failed();
  const std::vector<std::uint32_t> found = key_lookup::find_all(pages, exchange.attach_order);
  if (std::ranges::find(found, NOT_FOUND) != found.end()) return failed();
  return pages;
}

Result<void> validate_startup(const HostExchange& exchange, std::span<const Entry> pages) {
  if (exchange.calls.empty()) return {};
  const auto page = std::ranges::lower_bound(pages, exchange.command_page, {}, &Entry::key);
  // The 4-byte start-up word must lie wholly inside the command page.
  if (page == pages.end() || page->key != exchange.command_page ||
      !checked::fits_within(exchange.command_offset, 4, exchange.pages[page->position].size)) {
    return invalid("invalid host startup protocol");
  }
  return {};
}

// ends are exclusive end positions of consecutive batches among slice_count slices.
Result<void> validate_host_batch_ends(const HostCall& call, std::string_view direction, std::span<const std::uint32_t> ends,
                                      std::uint64_t slice_count) {
  if (ends.empty()) return {};
  std::uint64_t previous = 0;
  for (const std::uint64_t end : ends) {
    if (end <= previous || end > slice_count) {
      return invalid("host call " + call.name + " has invalid " + std::string(direction) + " batch boundary " + decimal(end));
    }
    previous = end;
  }
  if (previous != slice_count) {
    return invalid("host call " + call.name + " " + std::string(direction) + " batches cover " + decimal(previous) + " of " +
                   decimal(slice_count) + " slices");
  }
  return {};
}

// The page position of each host slice: calls in order, each call's inputs, then outputs.
std::vector<std::uint32_t> slice_pages(std::span<const HostCall> calls, std::span<const Entry> pages) {
  std::size_t slices = 0;
  for (const auto& call : calls) slices += call.inputs.size() + call.outputs.size();
  std::vector<std::uint32_t> keys;
  keys.reserve(slices);
  for (const auto& call : calls) {
    for (const auto& slice : call.inputs) keys.push_back(slice.page);
    for (const auto& slice : call.outputs) keys.push_back(slice.page);
  }
  return key_lookup::find_all(pages, keys);
}

// page_of_slice: the page positions of these slices, in order.
Result<void> validate_host_slices(const HostCall& call, std::span<const HostSlice> slices, std::span<const HostPage> pages,
                                  std::span<const std::uint32_t> page_of_slice) {
  for (std::size_t i = 0; i < slices.size(); ++i) {
    if (page_of_slice[i] == NOT_FOUND) return invalid("host call " + call.name + " references missing page");
    if (!checked::fits_within(slices[i].page_offset, slices[i].size, pages[page_of_slice[i]].size)) {
      return invalid("host call " + call.name + " exceeds page bounds");
    }
  }
  return {};
}

Result<void> validate_host_call(const HostCall& call, std::span<const HostPage> pages, std::span<const std::uint32_t> page_of_slice) {
  if (call.invocations == 0) return invalid("host call " + call.name + " has no invocations");
  QEL_TRY(validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()));
  QEL_TRY(validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()));
  QEL_TRY(validate_host_slices(call, call.inputs, pages, page_of_slice.first(call.inputs.size())));
  QEL_TRY(validate_host_slices(call, call.outputs, pages, page_of_slice.subspan(call.inputs.size(), call.outputs.size())));
  return {};
}

Result<void> validate_host_calls(const HostExchange& exchange, std::span<const Entry> pages) {
  const std::vector<std::uint32_t> page_of_slice = slice_pages(exchange.calls, pages);
  std::span<const std::uint32_t> remaining = page_of_slice;
  for (const auto& call : exchange.calls) {
    QEL_TRY(validate_host_call(call, exchange.pages, remaining));
    remaining = remaining.subspan(call.inputs.size() + call.outputs.size());
  }
  return {};
}

Result<void> validate_application(const Application& app) {
  if (app.tiles.empty()) return invalid("application has no tiles");
  QEL_TRY(validate_config_writes(app.device_config_writes));

  const std::vector<Entry> tiles =
      sorted_keys::sorted_entries(std::span(app.tiles), [](const TileImage& tile) { return tile.physical_tile; });
  QEL_TRY(validate_tiles(app, sorted_keys::first_repeat(tiles)));
  // From here on no tile number repeats: tiles is the application's tile numbers, distinct.
  QEL_TRY(validate_bindings(binding_lists(app), tiles));

  QEL_ASSIGN_OR_RETURN(const std::vector<Entry> pages, validate_page_table(app.host_exchange));
  QEL_TRY(validate_startup(app.host_exchange, pages));
  QEL_TRY(validate_host_calls(app.host_exchange, pages));
  return {};
}

// What one sort or one batch of lookups holds per key, at most: the key with its position (8),
// the radix sort's scratch copy (8), and an answer or a direct-table slot (up to 16 across a
// table at least a quarter full, counted with the table's keys).
constexpr std::uint64_t WORKING_BYTES_PER_KEY = 24;
// Per binding: its name's view (16), the name's hash with its position and the sort's scratch
// copy (8 + 8), and a group of equal hashes, regrouped as it grows (up to 16).
constexpr std::uint64_t WORKING_BYTES_PER_BINDING = 56;
// The radix sorts' digit counts, the allocator's own overhead per block, and an error text
// around one name.
constexpr std::uint64_t WORKING_FIXED_BYTES = 64 * 1024;

struct WorkingCounts {
  std::uint64_t keys = 0;
  std::uint64_t bindings = 0;
  std::uint64_t longest_name = 0;
};

void count_bindings(std::span<const Binding> bindings, WorkingCounts& counts) {
  counts.bindings += bindings.size();
  for (const auto& binding : bindings) {
    counts.keys += binding.slices.size();
    counts.longest_name = std::max<std::uint64_t>(counts.longest_name, binding.name.size());
  }
}

}  // namespace

namespace validation {

std::uint64_t working_bytes(const Application& app) noexcept {
  WorkingCounts counts;
  // Tile numbers and page indices are sorted, then looked up in: each counts twice.
  counts.keys = app.device_config_writes.size() + 2 * app.tiles.size() + 2 * app.host_exchange.pages.size() +
                app.host_exchange.attach_order.size();
  std::uint64_t most_segments = 0;  // the overlap check's extents, one tile at a time
  for (const auto& tile : app.tiles) most_segments = std::max<std::uint64_t>(most_segments, tile.segments.size());
  counts.keys += most_segments;
  for (const auto& list : binding_lists(app)) count_bindings(list, counts);
  for (const auto& call : app.host_exchange.calls) {
    counts.keys += call.inputs.size() + call.outputs.size();
    counts.longest_name = std::max<std::uint64_t>(counts.longest_name, call.name.size());
  }
  // Counts of records in memory are far below 2^58: no product here can overflow.
  return WORKING_BYTES_PER_KEY * counts.keys + WORKING_BYTES_PER_BINDING * counts.bindings + counts.longest_name +
         WORKING_FIXED_BYTES;
}

}  // namespace validation

Result<void> Application::validate() const {
  try {
    return validate_application(*this);
  } catch (const std::bad_alloc&) {
    // A working set or a message could not be allocated.
    return std::unexpected(PackageError::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(PackageError::out_of_memory());
  }
}

}  // namespace qel_package
