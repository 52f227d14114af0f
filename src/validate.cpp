// Structural validation of an Application: the rules run in a fixed order and the first
// broken rule is the result. Only membership is ever asked of the hash sets, so the reported
// failure never depends on their iteration order. The sets are flat tables of a few bytes per
// key, so that lookups stay in cache as long as possible on large applications.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checked.hpp"
#include "flat_set.hpp"
#include "hex.hpp"
#include "qel_package/application.hpp"
#include "qel_package/constants.hpp"
#include "try.hpp"

namespace qel_package {
namespace {

using NumberSet = flat::NumberSet<>;
using PageSizes = flat::NumberMap<std::uint64_t>;
using NameSet = flat::NameSet<>;
// (start, end) of one non-empty segment; pair order sorts by start, then end.
using Extent = std::pair<std::uint32_t, std::uint32_t>;

// On large applications the sets outgrow the cache and each lookup waits on memory. Loops that
// look up one key per record ask for the slots this many records ahead, so those waits overlap.
constexpr std::size_t LOOKAHEAD = 16;

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

bool in_tile_memory(std::uint32_t start, std::uint32_t end) noexcept {
  return start >= TILE_MEMORY_BASE && end <= QEL21_INTERLEAVED_REGION_LIMIT;
}

Result<void> validate_config_writes(std::span<const DeviceConfigWrite> writes) {
  NumberSet config_offsets(writes.size());
  for (const auto& write : writes) {
    if (write.offset % 4 != 0 || !config_offsets.insert(write.offset)) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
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

// Fills seen, sized for every tile, with every tile's number.
Result<void> validate_tiles(const Application& app, NumberSet& seen) {
  std::vector<Extent> ranges;
  const std::span<const TileImage> tiles = app.tiles;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (i + LOOKAHEAD < tiles.size()) seen.prefetch(tiles[i + LOOKAHEAD].physical_tile);
    const TileImage& tile = tiles[i];
    if (!seen.insert(tile.physical_tile)) {
      return invalid("duplicate physical tile " + decimal(tile.physical_tile));
    }
    for (const auto& segment : tile.segments) {
      QEL_TRY(validate_segment(segment, tile.physical_tile, app.blobs));
    }
    QEL_TRY(validate_no_overlap(tile, ranges));
  }
  return {};
}

Result<void> validate_slice(const Binding& binding, const RegionSlice& slice, const NumberSet& tile_ids) {
  const auto size = checked::narrow<std::uint32_t>(slice.size);
  if (!size) return invalid("binding " + binding.name + " slice is too large");
  const auto end = checked::add(slice.tile_address, *size);
  if (!end) return invalid("binding address overflow");
  if (!tile_ids.contains(slice.tile) || !in_tile_memory(slice.tile_address, *end)) {
    return invalid("binding " + binding.name + " references invalid tile memory");
  }
  return {};
}

void prefetch(const Binding& binding, const NameSet& binding_names, const NumberSet& tile_ids) {
  binding_names.prefetch(binding.name);
  for (const auto& slice : binding.slices) tile_ids.prefetch(slice.tile);
}

Result<void> validate_bindings(std::span<const Binding> bindings, NameSet& binding_names, const NumberSet& tile_ids) {
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (i + LOOKAHEAD < bindings.size()) prefetch(bindings[i + LOOKAHEAD], binding_names, tile_ids);
    const Binding& binding = bindings[i];
    if (binding.name.empty() || !binding_names.insert(binding.name)) {
      return invalid("empty or duplicate binding " + binding.name);
    }
    for (const auto& slice : binding.slices) {
      QEL_TRY(validate_slice(binding, slice, tile_ids));
    }
  }
  return {};
}

Result<void> validate_page_table(const HostExchange& exchange, PageSizes& pages) {
  for (const auto& page : exchange.pages) pages.emplace(page.index, page.size);
  const bool valid = pages.size() == exchange.pages.size() &&
                     std::ranges::all_of(exchange.attach_order, [&](std::uint32_t index) { return pages.contains(index); });
  if (!valid) return invalid("invalid host page table");
  return {};
}

Result<void> validate_startup(const HostExchange& exchange, const PageSizes& pages) {
  if (exchange.calls.empty()) return {};
  const std::uint64_t* page_size = pages.find(exchange.command_page);
  // The 4-byte start-up word must lie wholly inside the command page.
  if (page_size == nullptr || !checked::fits_within(exchange.command_offset, 4, *page_size)) {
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

Result<void> validate_host_slices(const HostCall& call, std::span<const HostSlice> slices, const PageSizes& pages) {
  for (const auto& slice : slices) {
    const std::uint64_t* page_size = pages.find(slice.page);
    if (page_size == nullptr) return invalid("host call " + call.name + " references missing page");
    if (!checked::fits_within(slice.page_offset, slice.size, *page_size)) {
      return invalid("host call " + call.name + " exceeds page bounds");
    }
  }
  return {};
}

void prefetch(const HostCall& call, const PageSizes& pages) {
  for (const auto& slice : call.inputs) pages.prefetch(slice.page);
  for (const auto& slice : call.outputs) pages.prefetch(slice.page);
}

Result<void> validate_host_call(const HostCall& call, const PageSizes& pages) {
  if (call.invocations == 0) return invalid("host call " + call.name + " has no invocations");
  QEL_TRY(validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()));
  QEL_TRY(validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()));
  QEL_TRY(validate_host_slices(call, call.inputs, pages));
  QEL_TRY(validate_host_slices(call, call.outputs, pages));
  return {};
}

Result<void> validate_host_calls(std::span<const HostCall> calls, const PageSizes& pages) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i + LOOKAHEAD < calls.size()) prefetch(calls[i + LOOKAHEAD], pages);
    QEL_TRY(validate_host_call(calls[i], pages));
  }
  return {};
}

Result<void> validate_application(const Application& app) {
  if (app.tiles.empty()) return invalid("application has no tiles");
  QEL_TRY(validate_config_writes(app.device_config_writes));

  NumberSet seen(app.tiles.size());
  QEL_TRY(validate_tiles(app, seen));
  // Once no tile number repeats, the numbers seen are exactly the application's tile numbers.
  const NumberSet& tile_ids = seen;

  NameSet binding_names(app.inputs.size() + app.outputs.size() + app.weights.size());
  QEL_TRY(validate_bindings(app.inputs, binding_names, tile_ids));
  QEL_TRY(validate_bindings(app.outputs, binding_names, tile_ids));
  QEL_TRY(validate_bindings(app.weights, binding_names, tile_ids));

  const auto& exchange = app.host_exchange;
  PageSizes pages(exchange.pages.size());
  QEL_TRY(validate_page_table(exchange, pages));
  QEL_TRY(validate_startup(exchange, pages));
  QEL_TRY(validate_host_calls(exchange.calls, pages));
  return {};
}

}  // namespace

Result<void> Application::validate() const {
  try {
    return validate_application(*this);
  } catch (const std::bad_alloc&) {
    // A working set or a message could not be allocated. The short text fits the string's
    // inline buffer, so building this error allocates nothing.
    return std::unexpected(PackageError::invalid("out of memory"));
  } catch (const std::length_error&) {
    return std::unexpected(PackageError::invalid("out of memory"));
  }
}

}  // namespace qel_package
