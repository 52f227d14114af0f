#pragma once
// Applications and editable packages shared by the package writer and reader tests.

#include <cstring>
#include <utility>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "application.capnp.h"
#include "qel_package/application.hpp"

namespace qel_package::package_test {

namespace schema = application_capnp;

// Every record kind with non-default values; blob 0 compresses well (stored Zstd), blob 1 is
// too short to compress (stored Raw).
inline Application sample_application() {
  Application app;
  app.compiler_version = "qelc 1.2 \xC3\xA9";
  app.add_blob(Bytes(64 * 1024, 0));
  app.add_blob(Bytes{1, 2, 3, 4});
  Bytes pattern(256);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 1);
  app.add_blob(std::move(pattern));

  app.tiles.push_back(TileImage{.physical_tile = 0,
                                .entry_point = 0x4c000,
                                .command_address = 0x4c800,
                                .diagnostic_address = 0x4c900,
                                .segments = {Segment{0x4c000, 0x1000, 0, 0, 0x800, 1}, Segment{0x4d000, 0x10, 1, 0, 4, 0}}});
  app.tiles.push_back(TileImage{.physical_tile = 3, .entry_point = 0x80000, .segments = {Segment{0x80000, 0x100, 2, 16, 0x80, 7}}});
  app.inputs.push_back(Binding{"x", "f32", {2, 8}, {RegionSlice{0, 0x50000, 0, 0x40}}});
  app.outputs.push_back(Binding{"y", "bf16", {}, {RegionSlice{3, 0x81000, 0x40, 0x20}}});
  app.weights.push_back(Binding{"w", "i8", {4}, {RegionSlice{0, 0x51000, 0x60, 0x10}, RegionSlice{3, 0x82000, 0x70, 0x10}}});

  auto& host = app.host_exchange;
  host.startup_mark = 5;
  host.command_page = 0;
  host.command_offset = 8;
  host.pages = {HostPage{0, 4096}, HostPage{1, 8192}};
  host.attach_order = {1, 0};
  HostCall call;
  call.name = "infer";
  call.command = 2;
  call.phases = 3;
  call.inputs = {HostSlice{1, 0, 0, 64}, HostSlice{1, 64, 64, 64}};
  call.outputs = {HostSlice{0, 512, 128, 32}};
  call.invocations = 3;
  call.input_batch_ends = {1, 2};
  call.output_batch_ends = {1};
  host.calls.push_back(call);

  app.entry_points.push_back(EntryPoint{"main", 1, 2});
  app.device_config_writes = {DeviceConfigWrite{0, 1}, DeviceConfigWrite{8, 2}};
  return app;
}

inline Bytes write_package(const Application& app) {
  Bytes bytes;
  const auto written = app.write(bytes);
  EXPECT_TRUE(written.has_value()) << written.error();
  return bytes;
}

// A written package copied into a message builder, so that a test can change any field (or
// store what no writer would) before framing it again.
class EditablePackage {
 public:
  explicit EditablePackage(const Application& app) {
    const Bytes bytes = write_package(app);
    auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
    std::memcpy(words.begin(), bytes.data(), words.size() * sizeof(capnp::word));
    capnp::FlatArrayMessageReader reader(words);
    builder_.setRoot(reader.getRoot<schema::Application>());
  }

  schema::Application::Builder root() { return builder_.getRoot<schema::Application>(); }
  // Pointer index of the root struct, for storing a pointer of the wrong kind.
  capnp::AnyPointer::Builder root_pointer(unsigned index) { return capnp::toAny(root()).getPointerSection()[index]; }

  Bytes bytes() {
    const auto flat = capnp::messageToFlatArray(builder_);
    const auto view = flat.asBytes();
    return Bytes(view.begin(), view.end());
  }

 private:
  capnp::MallocMessageBuilder builder_;
};

// A written package opened for inspection of its stored fields.
class PackageView {
 public:
  explicit PackageView(const Bytes& bytes)
      : words_(kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word))), reader_(copy(bytes, words_)) {}
  schema::Application::Reader root() { return reader_.getRoot<schema::Application>(); }
  kj::ArrayPtr<const capnp::word> segment(unsigned index) { return reader_.getSegment(index); }

 private:
  static kj::ArrayPtr<const capnp::word> copy(const Bytes& bytes, kj::Array<capnp::word>& words) {
    std::memcpy(words.begin(), bytes.data(), words.size() * sizeof(capnp::word));
    return words;
  }
  kj::Array<capnp::word> words_;
  capnp::FlatArrayMessageReader reader_;
};

// Stores a struct pointer where a text, data or list pointer belongs.
inline void store_wrong_kind(capnp::AnyPointer::Builder pointer) { pointer.initAsAnyStruct(1, 0); }

inline kj::ArrayPtr<const kj::byte> as_data(std::span<const std::uint8_t> bytes) {
  return kj::ArrayPtr<const kj::byte>(bytes.data(), bytes.size());
}

}  // namespace qel_package::package_test
