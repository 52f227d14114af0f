/*
 * Computes an application's build digest by walking its fields in one fixed order and feeding
 * each, encoded by the digest_encoding helpers, to a hasher. The walk is a template over the
 * hasher, so the same code runs into a SHA-256 stream for build_digest and into a Recorder that
 * keeps the bytes for tests. Every list goes in behind its length, which keeps neighbouring lists
 * from running together. Fields that are optional or were added later enter only when set, behind
 * a text marker. Reordering any call changes every digest.
 */
#include "build_digest.hpp"

#include <string_view>
#include <vector>

#include "digest_encoding.hpp"
#include "sha256.hpp"

namespace qel_package {

namespace {

using namespace digest_encoding;

// Each binding feeds its name, dtype, shape and slices in this order, and each inner list has its
// own count. Moving a dimension into a slice therefore changes the bytes.
template <class Hasher>
void feed_bindings(Hasher& hash, const std::vector<Binding>& bindings) {
  hash_len(hash, bindings.size());
  for (const auto& binding : bindings) {
    hash_string(hash, binding.name);
    hash_string(hash, binding.dtype);
    hash_len(hash, binding.shape.size());
    for (const auto dimension : binding.shape) hash_u32(hash, dimension);
    hash_len(hash, binding.slices.size());
    for (const auto& slice : binding.slices) {
      hash_u32(hash, slice.tile);
      hash_u32(hash, slice.tile_address);
      hash_u64(hash, slice.file_offset);
      hash_u64(hash, slice.size);
    }
  }
}

// Tiles go in the order the vector holds them, so the same tiles in another order give another
// digest.
template <class Hasher>
void feed_tiles(Hasher& hash, const std::vector<TileImage>& tiles) {
  hash_len(hash, tiles.size());
  for (const auto& tile : tiles) {
    hash_u32(hash, tile.physical_tile);
    hash_u32(hash, tile.entry_point);
    hash_u32(hash, tile.command_address);
    hash_u32(hash, tile.diagnostic_address);
    hash_len(hash, tile.segments.size());
    for (const auto& segment : tile.segments) {
      hash_u32(hash, segment.address);
      hash_u32(hash, segment.memory_size);
      hash_u64(hash, segment.blob);
      hash_u64(hash, segment.blob_offset);
      hash_u32(hash, segment.file_size);
      hash_u32(hash, segment.flags);
    }
  }
}

template <class Hasher>
void feed_host_slices(Hasher& hash, const std::vector<HostSlice>& slices) {
  hash_len(hash, slices.size());
  for (const auto& slice : slices) {
    hash_u32(hash, slice.page);
    hash_u64(hash, slice.page_offset);
    hash_u64(hash, slice.file_offset);
    hash_u64(hash, slice.size);
  }
}

template <class Hasher>
void feed_u32_list(Hasher& hash, const std::vector<std::uint32_t>& values) {
  hash_len(hash, values.size());
  for (const auto value : values) hash_u32(hash, value);
}

template <class Hasher>
void feed_host_call(Hasher& hash, const HostCall& call) {
  hash_string(hash, call.name);
  hash_u32(hash, call.command);
  hash_u32(hash, call.phases);
  hash_u32(hash, call.invocations);  // before the slices, unlike the declaration order
  feed_host_slices(hash, call.inputs);
  feed_host_slices(hash, call.outputs);
  // Batch ends came after the first packages were built: calls without them keep their digest.
  if (!call.input_batch_ends.empty() || !call.output_batch_ends.empty()) {
    // The marker keeps these bytes from being read as fields of a call without batches. For
    // example, input_batch_ends {4} with no output ends feeds the marker, a count of 1 and the
    // value 4, then a count of 0.
    hash_marker(hash, "host-batches");
    feed_u32_list(hash, call.input_batch_ends);
    feed_u32_list(hash, call.output_batch_ends);
  }
}

// Pages feed as index and size pairs behind their count, then attach_order and the calls, each
// list behind its own count.
template <class Hasher>
void feed_host_exchange(Hasher& hash, const HostExchange& exchange) {
  hash_u32(hash, exchange.startup_mark);
  hash_u32(hash, exchange.command_page);
  hash_u64(hash, exchange.command_offset);
  hash_len(hash, exchange.pages.size());
  for (const auto& page : exchange.pages) {
    hash_u32(hash, page.index);
    hash_u64(hash, page.size);
  }
  feed_u32_list(hash, exchange.attach_order);
  hash_len(hash, exchange.calls.size());
  for (const auto& call : exchange.calls) feed_host_call(hash, call);
}

template <class Hasher>
void feed_entry_points(Hasher& hash, const std::vector<EntryPoint>& entry_points) {
  hash_len(hash, entry_points.size());
  for (const auto& entry_point : entry_points) {
    hash_string(hash, entry_point.name);
    hash_u32(hash, entry_point.command);
    // Like batch ends, external syncs enter only when present, so older digests stay valid.
    if (entry_point.external_syncs != 0) {
      hash_marker(hash, "external-syncs");
      hash_u32(hash, entry_point.external_syncs);
    }
  }
}

template <class Hasher>
void feed_application(Hasher& hash, const Application& application) {
  // The library's format constants come first, so a change to the schema version, target or tile
  // memory layout changes every digest, even when the application's content is unchanged.
  hash_u32(hash, PACKAGE_SCHEMA_VERSION);
  hash_string(hash, PACKAGE_TARGET);
  hash_u32(hash, TILE_MEMORY_BASE);
  hash_u32(hash, TILE_MEMORY_SIZE);
  hash_string(hash, application.compiler_version);
  // Blobs take part through their stored digests only; the reader has verified those.
  hash_len(hash, application.blobs.size());
  // Each digest is fed as its raw bytes with no length of its own; the count on the line above
  // fixes how many follow.
  for (const auto& blob : application.blobs) hash.update(blob.digest);
  feed_tiles(hash, application.tiles);
  feed_bindings(hash, application.inputs);
  feed_bindings(hash, application.outputs);
  feed_bindings(hash, application.weights);
  feed_host_exchange(hash, application.host_exchange);
  feed_entry_points(hash, application.entry_points);
  hash_len(hash, application.device_config_writes.size());
  for (const auto& write : application.device_config_writes) {
    hash_u32(hash, write.offset);
    hash_u32(hash, write.value);
  }
}

// Collects the fed bytes instead of hashing them.
struct Recorder {
  Bytes bytes;
  // Appends the pieces in call order, so the record matches what sha256::Stream receives from the
  // same walk.
  void update(std::span<const std::uint8_t> piece) { bytes.insert(bytes.end(), piece.begin(), piece.end()); }
};

}  // namespace

// The walk streams straight into SHA-256, so the serialisation is never held in memory.
Digest Application::build_digest() const {
  sha256::Stream hash;
  feed_application(hash, *this);
  return hash.finish();
}

namespace build_digest_detail {

// Runs the same walk as build_digest into a Recorder, so hashing this result with SHA-256 should
// give build_digest's value.
Bytes serialisation(const Application& application) {
  Recorder recorder;
  feed_application(recorder, application);
  return std::move(recorder.bytes);
}

}  // namespace build_digest_detail

}  // namespace qel_package
