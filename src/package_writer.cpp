// Application::write: the one producer of application packages.

#include <cstdint>
#include <memory>
#include <string>

#include <capnp/message.h>
#include <kj/debug.h>
#include <zstd.h>

#include "application.capnp.h"
#include "conversions.hpp"
#include "framing.hpp"
#include "message_fields.hpp"
#include "log_emit.hpp"
#include "qel_package/application.hpp"
#include "qel_package/constants.hpp"
#include "try.hpp"

namespace qel_package {

namespace {

namespace schema = application_capnp;

using message_fields::as_data;
using message_fields::as_text;
using message_fields::list_size;
using message_fields::set_u32_list;

// One standard zstd frame of bytes at BLOB_COMPRESSION_LEVEL, made with a context of its own.
struct Frame {
  kj::Array<kj::byte> buffer;  // sized by the compression bound
  std::size_t size = 0;
  [[nodiscard]] kj::ArrayPtr<const kj::byte> bytes() const { return buffer.slice(0, size); }
};

Result<Frame> compress_blob(const Bytes& bytes) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!context) return std::unexpected(conversions::zstd_context_failure());
  Frame frame;
  frame.buffer = kj::heapArray<kj::byte>(ZSTD_compressBound(bytes.size()));
  QEL_ASSIGN_OR_RETURN(frame.size,
                       conversions::from_zstd(ZSTD_compressCCtx(context.get(), frame.buffer.begin(), frame.buffer.size(),
                                                                bytes.data(), bytes.size(), BLOB_COMPRESSION_LEVEL)));
  return frame;
}

Result<void> write_blobs(capnp::List<schema::Blob>::Builder output, const std::vector<Blob>& blobs) {
  for (std::uint32_t i = 0; i < blobs.size(); ++i) {
    const Blob& blob = blobs[i];
    auto element = output[i];
    element.setSha256(as_data(blob.digest));
    element.setUncompressedSize(blob.bytes.size());
    QEL_ASSIGN_OR_RETURN(const Frame frame, compress_blob(blob.bytes));
    if (log::enabled(log::Level::Debug)) {
      log::emit(log::Level::Debug, "encoded package blob",
                {{"blob", std::uint64_t{i}},
                 {"raw_bytes", std::uint64_t{blob.bytes.size()}},
                 {"compressed_bytes", std::uint64_t{frame.size}}});
    }
    if (frame.size < blob.bytes.size()) {
      element.setCodec(schema::BlobCodec::ZSTD);
      element.setData(frame.bytes());
    } else {
      element.setCodec(schema::BlobCodec::RAW);
      element.setData(as_data(blob.bytes));
    }
  }  // each frame is released here, before the next blob is compressed
  return {};
}

void write_tiles(capnp::List<schema::TileImage>::Builder output, const std::vector<TileImage>& tiles) {
  for (std::uint32_t i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto element = output[i];
    element.setPhysicalTile(tile.physical_tile);
    element.setEntryPoint(tile.entry_point);
    element.setCommandAddress(tile.command_address);
    element.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = element.initSegments(list_size(tile.segments.size()));
    for (std::uint32_t j = 0; j < tile.segments.size(); ++j) {
      const Segment& segment = tile.segments[j];
      auto stored = segments[j];
      stored.setAddress(segment.address);
      stored.setMemorySize(segment.memory_size);
      // Validation holds blob below the number of blobs, far below 2^32.
      stored.setBlobIndex(static_cast<std::uint32_t>(segment.blob));
      stored.setBlobOffset(segment.blob_offset);
      stored.setFileSize(segment.file_size);
      stored.setFlags(segment.flags);
    }
  }
}

void write_bindings(capnp::List<schema::Binding>::Builder output, const std::vector<Binding>& bindings) {
  for (std::uint32_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto element = output[i];
    element.setName(as_text(binding.name));
    element.setDtype(as_text(binding.dtype));
    set_u32_list(element.initShape(list_size(binding.shape.size())), binding.shape);
    auto slices = element.initSlices(list_size(binding.slices.size()));
    for (std::uint32_t j = 0; j < binding.slices.size(); ++j) {
      const RegionSlice& slice = binding.slices[j];
      auto stored = slices[j];
      stored.setTile(slice.tile);
      stored.setTileAddress(slice.tile_address);
      stored.setFileOffset(slice.file_offset);
      stored.setSize(slice.size);
    }
  }
}

void write_host_slices(capnp::List<schema::HostSlice>::Builder output, const std::vector<HostSlice>& slices) {
  for (std::uint32_t i = 0; i < slices.size(); ++i) {
    const HostSlice& slice = slices[i];
    auto element = output[i];
    element.setPage(slice.page);
    element.setPageOffset(slice.page_offset);
    element.setFileOffset(slice.file_offset);
    element.setSize(slice.size);
  }
}

void write_host_call(schema::HostCall::Builder output, const HostCall& call) {
  output.setName(as_text(call.name));
  output.setCommand(call.command);
  output.setPhases(call.phases);
  output.setInvocations(call.invocations);
  set_u32_list(output.initInputBatchEnds(list_size(call.input_batch_ends.size())), call.input_batch_ends);
  set_u32_list(output.initOutputBatchEnds(list_size(call.output_batch_ends.size())), call.output_batch_ends);
  write_host_slices(output.initInputs(list_size(call.inputs.size())), call.inputs);
  write_host_slices(output.initOutputs(list_size(call.outputs.size())), call.outputs);
}

void write_host_exchange(schema::HostExchange::Builder output, const HostExchange& host) {
  output.setStartupMark(host.startup_mark);
  output.setCommandPage(host.command_page);
  output.setCommandOffset(host.command_offset);
  auto pages = output.initPages(list_size(host.pages.size()));
  for (std::uint32_t i = 0; i < host.pages.size(); ++i) {
    pages[i].setIndex(host.pages[i].index);
    pages[i].setSize(host.pages[i].size);
  }
  set_u32_list(output.initAttachOrder(list_size(host.attach_order.size())), host.attach_order);
  auto calls = output.initCalls(list_size(host.calls.size()));
  for (std::uint32_t i = 0; i < host.calls.size(); ++i) write_host_call(calls[i], host.calls[i]);
}

void write_entry_points(capnp::List<schema::EntryPoint>::Builder output, const std::vector<EntryPoint>& entry_points) {
  for (std::uint32_t i = 0; i < entry_points.size(); ++i) {
    auto element = output[i];
    element.setName(as_text(entry_points[i].name));
    element.setCommand(entry_points[i].command);
    element.setExternalSyncs(entry_points[i].external_syncs);
  }
}

void write_device_config_writes(capnp::List<schema::DeviceConfigWrite>::Builder output,
                                const std::vector<DeviceConfigWrite>& writes) {
  for (std::uint32_t i = 0; i < writes.size(); ++i) {
    output[i].setOffset(writes[i].offset);
    output[i].setValue(writes[i].value);
  }
}

// Builds the whole package; objects are placed in the order they are created, so this order
// fixes the package's bytes.
Result<Digest> build_package(const Application& application, schema::Application::Builder root) {
  root.setSchemaVersion(PACKAGE_SCHEMA_VERSION);
  root.setCompilerVersion(as_text(application.compiler_version));
  root.setTarget(as_text(PACKAGE_TARGET));
  root.setTileMemoryBase(TILE_MEMORY_BASE);
  root.setTileMemorySize(TILE_MEMORY_SIZE);
  QEL_TRY(write_blobs(root.initBlobs(list_size(application.blobs.size())), application.blobs));
  write_tiles(root.initTiles(list_size(application.tiles.size())), application.tiles);
  write_bindings(root.initInputs(list_size(application.inputs.size())), application.inputs);
  write_bindings(root.initOutputs(list_size(application.outputs.size())), application.outputs);
  write_bindings(root.initWeights(list_size(application.weights.size())), application.weights);
  write_host_exchange(root.initHostExchange(), application.host_exchange);
  write_entry_points(root.initEntryPoints(list_size(application.entry_points.size())), application.entry_points);
  write_device_config_writes(root.initDeviceConfigWrites(list_size(application.device_config_writes.size())),
                             application.device_config_writes);
  const Digest digest = application.build_digest();
  root.setBuildDigest(as_data(digest));
  return digest;
}

}  // namespace

Result<void> Application::write(Bytes& output) const {
  return framing::guard([&]() -> Result<void> {
    QEL_TRY(validate());
    if (log::enabled(log::Level::Info)) {
      log::emit(log::Level::Info, "writing application package",
                {{"tiles", std::uint64_t{tiles.size()}}, {"blobs", std::uint64_t{blobs.size()}}});
    }
    QEL_ASSIGN_OR_RETURN(const Digest digest,
                         framing::write_message<schema::Application>(
                             output, [&](schema::Application::Builder root) { return build_package(*this, root); }));
    if (log::enabled(log::Level::Info)) {
      const std::string hex = hex_digest(digest);
      log::emit(log::Level::Info, "application package written", {{"digest", std::string_view(hex)}});
    }
    return {};
  });
}

}  // namespace qel_package
