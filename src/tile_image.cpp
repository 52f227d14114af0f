// Rebuilding a tile's memory image from its segments and the application's blobs.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "checked.hpp"
#include "hex.hpp"
#include "log_emit.hpp"
#include "try.hpp"
#include "qel_package/application.hpp"

namespace qel_package {
namespace {

struct ImageLayout {
  std::uint32_t load_base = 0;
  std::uint64_t image_size = 0;
};

const TileImage* find_tile(const std::vector<TileImage>& tiles, std::uint32_t physical_tile) {
  // The first match in stored order: a duplicate number later on is never used.
  const auto found = std::ranges::find(tiles, physical_tile, &TileImage::physical_tile);
  return found == tiles.end() ? nullptr : &*found;
}

// The load base is the lowest address of any segment, memory size 0 included; the image
// ends at the furthest segment end. Each end must be a 32-bit address: checking only the
// extent from the load base would pass a segment at the load base whose end wraps, and
// give an image of addresses that do not exist.
Result<ImageLayout> layout_of(const TileImage& tile) {
  if (tile.segments.empty()) return std::unexpected(PackageError::invalid("tile has no loadable segments"));
  ImageLayout layout;
  layout.load_base = std::ranges::min(tile.segments, {}, &Segment::address).address;
  for (const Segment& segment : tile.segments) {
    const auto end = checked::add(segment.address, segment.memory_size);
    if (!end) return std::unexpected(PackageError::invalid("segment address overflow"));
    layout.image_size = std::max<std::uint64_t>(layout.image_size, *end - layout.load_base);
  }
  return layout;
}

// Only an application that breaks the structural rules can ask for more than tile memory;
// running out of memory then is its failure, not an exception for the caller.
Result<Bytes> allocate_zeroed(std::uint64_t size) {
  const auto too_large = [] { return std::unexpected(PackageError::invalid("tile image too large")); };
  const auto count = checked::narrow<std::size_t>(size);
  if (!count) return too_large();
  try {
    return Bytes(*count);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return too_large();
}

void log_reconstruction(std::uint32_t physical_tile, const ImageLayout& layout) {
  if (!log::enabled(log::Level::Trace)) return;
  const std::string load_base = "0x" + hex(layout.load_base);
  log::emit(log::Level::Trace, "reconstructing tile image",
            {{"physical_tile", std::uint64_t{physical_tile}},
             {"load_base", std::string_view(load_base)},
             {"image_bytes", layout.image_size}});
}

// Copies the segment's file bytes into place; every range is checked in 64 bits first,
// so nothing outside the blob or the image is ever touched.
Result<void> copy_segment(const Application& app, const TileImage& tile, const Segment& segment,
                          std::uint32_t load_base, Bytes& image) {
  const std::uint64_t destination = segment.address - load_base;
  const std::uint64_t size = segment.file_size;
  const bool in_bounds = segment.blob < app.blobs.size() &&
                         checked::fits_within(segment.blob_offset, size, app.blobs[segment.blob].bytes.size()) &&
                         checked::fits_within(destination, size, image.size());
  if (!in_bounds) {
    return std::unexpected(PackageError::invalid("invalid segment on tile " + std::to_string(tile.physical_tile)));
  }
  if (size != 0) {
    std::memcpy(image.data() + destination, app.blobs[segment.blob].bytes.data() + segment.blob_offset, size);
  }
  return {};
}

Result<Bytes> rebuild(const Application& app, std::uint32_t physical_tile) {
  const TileImage* tile = find_tile(app.tiles, physical_tile);
  if (tile == nullptr) return std::unexpected(PackageError::invalid("unknown tile " + std::to_string(physical_tile)));
  QEL_ASSIGN_OR_RETURN(const ImageLayout layout, layout_of(*tile));
  QEL_ASSIGN_OR_RETURN(Bytes image, allocate_zeroed(layout.image_size));
  log_reconstruction(physical_tile, layout);
  // In stored order, so that where file bytes overlap the later segment's stand.
  for (const Segment& segment : tile->segments) {
    QEL_TRY(copy_segment(app, *tile, segment, layout.load_base, image));
  }
  return image;
}

}  // namespace

Result<Bytes> Application::tile_image(std::uint32_t physical_tile) const {
  // Besides the image, only an error's text and the event's field are allocated; should even
  // they fail, that is an error too, not an exception for the caller.
  try {
    return rebuild(*this, physical_tile);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageError::out_of_memory());
  }
}

}  // namespace qel_package
