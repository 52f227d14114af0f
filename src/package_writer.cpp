// Application::write: the one producer of application packages.

#include <cstdint>
#include <memory>

#include <capnp/message.h>
#include <kj/debug.h>
#include <zstd.h>

#include "application.capnp.h"
#include "conversions.hpp"
#include "framing.hpp"
#include "hex.hpp"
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
using message_fields::write_records;

// One standard zstd frame of bytes at BLOB_COMPRESSION_LEVEL, made with a context of its own.
struct Frame {
  // Sized by ZSTD_compressBound, so one compress call always has room for the whole frame; size
  // marks the part actually used.
  kj::Array<kj::byte> buffer;  // sized by the compression bound
  std::size_t size = 0;
  // Only the used part of the buffer, which is what gets stored.
  [[nodiscard]] kj::ArrayPtr<const kj::byte> bytes() const { return buffer.slice(0, size); }
};

// A fresh context is made for each blob and is freed by unique_ptr on every return, including
// failures. The compressor's result passes through conversions::from_zstd before it is taken as
// the frame size.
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

// The caller has already sized the list with list_size, so every index fits in 32 bits. The digest
// and uncompressed size are set for both codecs; only the data and codec depend on the compression
// result.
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
    // The frame is kept only when it is strictly smaller than the raw bytes. For example, 100
    // bytes compressing to 100 are stored RAW, and an empty blob is always stored RAW, since no
    // size is below zero.
    if (frame.size < blob.bytes.size()) {
      element.setCodec(schema::BlobCodec::ZSTD);
      // The message keeps its own copy of the frame bytes, so the frame can be released at the end
      // of this iteration.
      element.setData(frame.bytes());
    } else {
      element.setCodec(schema::BlobCodec::RAW);
      element.setData(as_data(blob.bytes));
    }
  }  // each frame is released here, before the next blob is compressed
  return {};
}

void write_segment(const Segment& segment, schema::Segment::Builder out) {
  out.setAddress(segment.address);
  out.setMemorySize(segment.memory_size);
  // Validation holds blob below the number of blobs, far below 2^32.
  out.setBlobIndex(static_cast<std::uint32_t>(segment.blob));
  out.setBlobOffset(segment.blob_offset);
  out.setFileSize(segment.file_size);
  out.setFlags(segment.flags);
}

void write_tile(const TileImage& tile, schema::TileImage::Builder out) {
  out.setPhysicalTile(tile.physical_tile);
  out.setEntryPoint(tile.entry_point);
  out.setCommandAddress(tile.command_address);
  out.setDiagnosticAddress(tile.diagnostic_address);
  // A segment cannot be refused, so write_records takes its void branch here and only checks the
  // list's count.
  write_records(tile.segments, [&](std::uint32_t count) { return out.initSegments(count); }, write_segment);
}

void write_region_slice(const RegionSlice& slice, schema::RegionSlice::Builder out) {
  out.setTile(slice.tile);
  out.setTileAddress(slice.tile_address);
  out.setFileOffset(slice.file_offset);
  out.setSize(slice.size);
}

// The texts are stored without a check of their own, because check_texts has already passed over
// every binding name and dtype.
void write_binding(const Binding& binding, schema::Binding::Builder out) {
  out.setName(as_text(binding.name));
  out.setDtype(as_text(binding.dtype));
  // The shape list is sized through list_size, so an oversized shape is refused like any other
  // list.
  set_u32_list(out.initShape(list_size(binding.shape.size())), binding.shape);
  write_records(binding.slices, [&](std::uint32_t count) { return out.initSlices(count); }, write_region_slice);
}

void write_host_slice(const HostSlice& slice, schema::HostSlice::Builder out) {
  out.setPage(slice.page);
  out.setPageOffset(slice.page_offset);
  out.setFileOffset(slice.file_offset);
  out.setSize(slice.size);
}

// The batch-end lists are written before the slice lists, but the name is the call's only text, so
// this order does not change which error a write reports.
void write_host_call(const HostCall& call, schema::HostCall::Builder out) {
  out.setName(as_text(call.name));
  out.setCommand(call.command);
  out.setPhases(call.phases);
  out.setInvocations(call.invocations);
  set_u32_list(out.initInputBatchEnds(list_size(call.input_batch_ends.size())), call.input_batch_ends);
  set_u32_list(out.initOutputBatchEnds(list_size(call.output_batch_ends.size())), call.output_batch_ends);
  write_records(call.inputs, [&](std::uint32_t count) { return out.initInputs(count); }, write_host_slice);
  write_records(call.outputs, [&](std::uint32_t count) { return out.initOutputs(count); }, write_host_slice);
}

void write_host_page(const HostPage& page, schema::HostPage::Builder out) {
  out.setIndex(page.index);
  out.setSize(page.size);
}

void write_host_exchange(const HostExchange& host, schema::HostExchange::Builder out) {
  out.setStartupMark(host.startup_mark);
  out.setCommandPage(host.command_page);
  out.setCommandOffset(host.command_offset);
  write_records(host.pages, [&](std::uint32_t count) { return out.initPages(count); }, write_host_page);
  set_u32_list(out.initAttachOrder(list_size(host.attach_order.size())), host.attach_order);
  write_records(host.calls, [&](std::uint32_t count) { return out.initCalls(count); }, write_host_call);
}

void write_entry_point(const EntryPoint& entry_point, schema::EntryPoint::Builder out) {
  out.setName(as_text(entry_point.name));
  out.setCommand(entry_point.command);
  out.setExternalSyncs(entry_point.external_syncs);
}

void write_device_config_write(const DeviceConfigWrite& write, schema::DeviceConfigWrite::Builder out) {
  out.setOffset(write.offset);
  out.setValue(write.value);
}

// Every text the package stores, in the order the reader reads them (see message_fields.hpp).
// A pass of its own, so that a broken text, like a broken rule, stops the write before anything
// is logged or compressed.
Result<void> check_texts(const Application& application) {
  using conversions::check_utf8;
  // Checked in the order read_application reads texts: the compiler version first, then the texts
  // of each list.
  QEL_TRY(check_utf8(application.compiler_version));
  // The three binding lists in the same order the reader reads them: inputs, outputs, weights.
  for (const auto* bindings : {&application.inputs, &application.outputs, &application.weights}) {
    for (const Binding& binding : *bindings) {
      QEL_TRY(check_utf8(binding.name));
      QEL_TRY(check_utf8(binding.dtype));
    }
  }
  // Host call names come before entry point names, just as the host exchange is read before the
  // entry points.
  for (const HostCall& call : application.host_exchange.calls) QEL_TRY(check_utf8(call.name));
  for (const EntryPoint& entry_point : application.entry_points) QEL_TRY(check_utf8(entry_point.name));
  return {};
}

// Builds the whole package; objects are placed in the order they are created, so this order
// fixes the package's bytes.
Result<Digest> build_package(const Application& application, schema::Application::Builder root) {
  root.setSchemaVersion(PACKAGE_SCHEMA_VERSION);
  root.setCompilerVersion(as_text(application.compiler_version));
  root.setTarget(as_text(PACKAGE_TARGET));
  root.setTileMemoryBase(TILE_MEMORY_BASE);
  root.setTileMemorySize(TILE_MEMORY_SIZE);
  // Blobs are written first, and theirs is the only step in the build that can fail, because
  // compression may fail.
  QEL_TRY(write_blobs(root.initBlobs(list_size(application.blobs.size())), application.blobs));
  write_records(application.tiles, [&](std::uint32_t count) { return root.initTiles(count); }, write_tile);
  write_records(application.inputs, [&](std::uint32_t count) { return root.initInputs(count); }, write_binding);
  write_records(application.outputs, [&](std::uint32_t count) { return root.initOutputs(count); }, write_binding);
  write_records(application.weights, [&](std::uint32_t count) { return root.initWeights(count); }, write_binding);
  write_host_exchange(application.host_exchange, root.initHostExchange());
  write_records(application.entry_points, [&](std::uint32_t count) { return root.initEntryPoints(count); },
                write_entry_point);
  write_records(application.device_config_writes,
                [&](std::uint32_t count) { return root.initDeviceConfigWrites(count); }, write_device_config_write);
  // Computed from the application itself and stored last. It is returned so the caller can log it
  // after the message is complete.
  const Digest digest = application.build_digest();
  root.setBuildDigest(as_data(digest));
  return digest;
}

}  // namespace

Result<void> Application::write(Bytes& output) const {
  // list_size refuses an oversized list by raising, and this guard turns that into an error result
  // for the caller.
  return framing::guard([&]() -> Result<void> {
    // Both checks run before anything is logged or compressed, so a failing application costs no
    // compression work.
    QEL_TRY(validate());
    QEL_TRY(check_texts(*this));
    if (log::enabled(log::Level::Info)) {
      log::emit(log::Level::Info, "writing application package",
                {{"tiles", std::uint64_t{tiles.size()}}, {"blobs", std::uint64_t{blobs.size()}}});
    }
    QEL_ASSIGN_OR_RETURN(const Digest digest,
                         framing::write_message<schema::Application>(
                             output, [&](schema::Application::Builder root) { return build_package(*this, root); }));
    // The package is in output now: nothing from here on may fail, so the digest's text takes
    // no allocation.
    if (log::enabled(log::Level::Info)) {
      // HexDigest holds the digits in a fixed buffer, which is why building the text here needs no
      // allocation.
      const HexDigest hex = hex_digits(digest);
      log::emit(log::Level::Info, "application package written",
                {{"digest", std::string_view(hex.data(), hex.size())}});
    }
    return {};
  });
}

}  // namespace qel_package
