/*
 * Tests Application::write. It checks round trips through Application::read, the refusal of
 * invalid applications, appending to existing output, independence from blob indices, the writer's
 * choice of codec for each blob, header values and zero padding, the order of objects in the
 * message, and the log events of both writer and reader. PackageView exposes the written message
 * so tests can inspect its raw structs and segment, and ScopedCapture collects log events for as
 * long as it lives. Each test starts the capture only after the steps whose events it means to
 * ignore.
 */
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "package_fixture.hpp"
#include "support/capture_sink.hpp"
#include "support/succeeded.hpp"

namespace qel_package::package_test {
namespace {

using test_support::CapturedEvent;
using test_support::ScopedCapture;
using test_support::succeeded;

// One tile and one blob, every list empty.
Application minimal_application() {
  // The blob gets index 0, which the single segment refers to. The round trip below shows this is
  // enough to pass validation.
  Application app;
  app.add_blob(Bytes{9});
  app.tiles.push_back(TileImage{.physical_tile = 1, .segments = {Segment{0x4c000, 8, 0, 0, 1, 0}}});
  return app;
}

// Empty blob, empty texts where allowed, zero-length shape and batch ends, unusual counts.
Application edge_application() {
  Application app = sample_application();
  app.compiler_version = "";
  app.add_blob(Bytes{});
  app.inputs[0].shape.clear();
  // 0xFFFFFFFF is the largest uint32, so the invocation count must survive without truncation.
  app.host_exchange.calls[0].invocations = 0xFFFFFFFF;
  app.host_exchange.calls[0].input_batch_ends.clear();
  app.host_exchange.calls[0].name = "\xF0\x9F\x98\x80 call";
  // An empty name and the largest uint32 in the entry point, to check empty texts and boundary
  // values.
  app.entry_points.push_back(EntryPoint{"", 0xFFFFFFFF, 0});
  return app;
}

// A named factory, so each parameter builds a fresh application.
struct RoundTrip {
  std::string name;
  Application (*make)();
};

void PrintTo(const RoundTrip& round_trip, std::ostream* out) { *out << round_trip.name; }

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

// The package is overwritten after the read, so equality can only hold if the result owns copies
// of its data.
TEST_P(RoundTripTest, ReadsBackEqualWithBlobIndices) {
  const Application app = GetParam().make();
  Bytes package = write_package(app);
  const auto result = Application::read(package);
  std::fill(package.begin(), package.end(), 0xEE);  // the result must own its data
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, app);
  // blob_indices are also compared directly, so a mismatch in them is reported on its own line.
  EXPECT_EQ(result->blob_indices(), app.blob_indices());
}

INSTANTIATE_TEST_SUITE_P(Applications, RoundTripTest,
                         ::testing::Values(RoundTrip{"Sample", sample_application},
                                           RoundTrip{"Minimal", minimal_application},
                                           RoundTrip{"Edges", edge_application}),
                         [](const auto& info) { return info.param.name; });

// The capture starts first so that any event, even one from the failed write, would be seen.
TEST(PackageWriter, RefusesAnInvalidApplicationWithoutTouchingOutputOrLogging) {
  ScopedCapture capture;
  Application app = sample_application();
  app.tiles.clear();
  // Output is prefilled to show that a refused write leaves it untouched, with no partial bytes
  // appended.
  Bytes output = {1, 2, 3};
  const auto result = app.write(output);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
  EXPECT_EQ(result.error().message(), "application has no tiles");
  EXPECT_EQ(output, (Bytes{1, 2, 3}));
  EXPECT_TRUE(capture.events().empty());
}

// Two writes to one buffer must each append exactly the bytes that one write into an empty buffer
// gives.
TEST(PackageWriter, AppendsAfterExistingBytesAndRepeatsItselfExactly) {
  const Application app = sample_application();
  const Bytes once = write_package(app);
  Bytes output = {0xAB, 0xCD};
  ASSERT_TRUE(succeeded(app.write(output)));
  ASSERT_TRUE(succeeded(app.write(output)));
  ASSERT_EQ(output.size(), 2 + 2 * once.size());
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 2), (Bytes{0xAB, 0xCD}));
  EXPECT_TRUE(std::equal(once.begin(), once.end(), output.begin() + 2));
  EXPECT_TRUE(std::equal(once.begin(), once.end(), output.begin() + 2 + once.size()));
}

// The public fields of from assigned by hand to into, which keeps its own blob indices.
Application assigned_by_hand(const Application& from, Application into = {}) {
  // The build digest is not assigned here. It is computed, and the tests below compare it through
  // build_digest().
  into.compiler_version = from.compiler_version;
  into.blobs = from.blobs;
  into.tiles = from.tiles;
  into.inputs = from.inputs;
  into.outputs = from.outputs;
  into.weights = from.weights;
  into.host_exchange = from.host_exchange;
  into.entry_points = from.entry_points;
  into.device_config_writes = from.device_config_writes;
  return into;
}

// The blob indices differ, but the bytes must not, so the writer takes nothing from the indices.
TEST(PackageWriter, BlobIndicesHaveNoEffectOnThePackage) {
  const Application in_step = sample_application();
  Application stray;
  stray.add_blob(Bytes{42});  // leaves an entry that matches none of the blobs assigned
  const Application out_of_step = assigned_by_hand(in_step, std::move(stray));
  ASSERT_NE(out_of_step.blob_indices(), in_step.blob_indices());
  EXPECT_EQ(write_package(out_of_step), write_package(in_step));
}

// As application.hpp says: equality includes the blob indices, which blobs assigned by hand
// lack and a read fills, although the build digests agree.
TEST(PackageWriter, BlobsAssignedByHandCompareUnequalToTheApplicationReadBack) {
  // The same fields assigned by hand and read back give equal digests but unequal applications,
  // since only the read fills blob_indices.
  const Application by_hand = assigned_by_hand(sample_application());
  const auto read = Application::read(write_package(by_hand));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(by_hand.blob_indices().empty());
  EXPECT_EQ(read->build_digest(), by_hand.build_digest());
  EXPECT_NE(*read, by_hand);
  EXPECT_EQ(*read, sample_application());
}

Bytes random_bytes(std::size_t size) {
  // Seed 7 keeps the bytes the same on every run. Each output is cut to its low byte.
  std::mt19937 generator(7);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// The length of a reference zstd frame at BLOB_COMPRESSION_LEVEL. The tests expect the writer's
// count to equal it, which holds only if the writer compresses at that same level.
std::size_t frame_length(const Bytes& bytes) {
  Bytes frame(ZSTD_compressBound(bytes.size()));
  return ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), BLOB_COMPRESSION_LEVEL);
}

struct CodecCase {
  std::string name;
  Bytes bytes;
  schema::BlobCodec codec;
};

void PrintTo(const CodecCase& codec_case, std::ostream* out) { *out << codec_case.name; }

class CodecTest : public ::testing::TestWithParam<CodecCase> {};

// The tested blob becomes index 1 after the minimal application's blob. The capture starts after
// the application is built, so only events from write_package are counted.
TEST_P(CodecTest, StoresZstdOnlyWhenTheFrameIsStrictlyShorter) {
  const auto& codec_case = GetParam();
  Application app = minimal_application();
  app.add_blob(codec_case.bytes);
  ScopedCapture capture;
  const Bytes package = write_package(app);

  PackageView view(package);
  const auto stored = view.root().getBlobs()[1];
  EXPECT_EQ(stored.getCodec(), codec_case.codec);
  EXPECT_EQ(stored.getUncompressedSize(), codec_case.bytes.size());
  const auto data = stored.getData();
  // A Raw blob is stored verbatim. For Zstd only the length is checked, as frame bytes are left to
  // the library.
  if (codec_case.codec == schema::BlobCodec::RAW) {
    EXPECT_EQ(Bytes(data.begin(), data.end()), codec_case.bytes);
  } else {
    EXPECT_EQ(data.size(), frame_length(codec_case.bytes));
  }
  const auto encoded = capture.sink().events_with_message("encoded package blob");
  // Two events: one for the minimal application's blob 0 and one for the tested blob.
  ASSERT_EQ(encoded.size(), 2U);
  EXPECT_EQ(encoded[1].number("blob"), 1U);
  EXPECT_EQ(encoded[1].number("raw_bytes"), codec_case.bytes.size());
  EXPECT_EQ(encoded[1].number("compressed_bytes"), frame_length(codec_case.bytes));
  // Even an empty blob compresses to a nonzero frame, so compressed_bytes is logged for every
  // blob, Raw ones included.
  EXPECT_GT(*encoded[1].number("compressed_bytes"), 0U);
}

INSTANTIATE_TEST_SUITE_P(Blobs, CodecTest,
                         ::testing::Values(CodecCase{"Empty", {}, schema::BlobCodec::RAW},
                                           CodecCase{"FourBytes", {1, 2, 3, 4}, schema::BlobCodec::RAW},
                                           CodecCase{"Incompressible", random_bytes(1000), schema::BlobCodec::RAW},
                                           CodecCase{"Zeros", Bytes(64 * 1024, 0), schema::BlobCodec::ZSTD}),
                         [](const auto& info) { return info.param.name; });

// The writer stores digests as they are held and does not recompute them. A flipped byte and a
// repeated blob both pass the write and are caught only by the reader.
TEST(PackageWriter, StoresDigestsAsHeldSoTheReaderRefusesThem) {
  Application mismatched = sample_application();
  mismatched.blobs[1].digest[0] ^= 1;
  const auto first = Application::read(write_package(mismatched));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "blob digest mismatch");

  Application repeated = sample_application();
  repeated.blobs.push_back(repeated.blobs[2]);
  const auto second = Application::read(write_package(repeated));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "duplicate package blob digest");
}

// Bytes [from, to) of a struct's data section, which belong to no field.
void expect_zero(kj::ArrayPtr<const kj::byte> data, std::size_t from, std::size_t to, const char* what) {
  // Each nonzero byte gets its own failure, naming the struct and the offset.
  for (std::size_t i = from; i < to; ++i) EXPECT_EQ(data[i], 0) << what << " byte " << i;
}

TEST(PackageWriter, WritesTheHeaderAndLeavesUnusedBytesZero) {
  const Application app = sample_application();
  const Bytes package = write_package(app);
  PackageView view(package);
  const auto root = view.root();
  EXPECT_EQ(root.getSchemaVersion(), PACKAGE_SCHEMA_VERSION);
  EXPECT_EQ(std::string(root.getTarget().cStr()), PACKAGE_TARGET);
  EXPECT_EQ(root.getTileMemoryBase(), TILE_MEMORY_BASE);
  EXPECT_EQ(root.getTileMemorySize(), TILE_MEMORY_SIZE);
  const Digest digest = app.build_digest();
  const auto stored_digest = root.getBuildDigest();
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), stored_digest.begin(), stored_digest.end()));

  // The ranges are padding after each struct's last field. The writer must leave them zero.
  expect_zero(capnp::toAny(root).getDataSection(), 12, 16, "Application");
  expect_zero(capnp::toAny(root.getBlobs()[0]).getDataSection(), 10, 16, "Blob");
  expect_zero(capnp::toAny(root.getTiles()[0].getSegments()[0]).getDataSection(), 28, 32, "Segment");
  expect_zero(capnp::toAny(root.getHostExchange().getPages()[0]).getDataSection(), 4, 8, "HostPage");
  const auto call = root.getHostExchange().getCalls()[0];
  expect_zero(capnp::toAny(call).getDataSection(), 12, 16, "HostCall");
  expect_zero(capnp::toAny(call.getInputs()[0]).getDataSection(), 4, 8, "HostSlice");
}

// A segment's size counts 8-byte words, so its last 4 words are 32 bytes, the length of the
// digest. The check expects those bytes to equal the build digest.
TEST(PackageWriter, PlacesTheBuildDigestLast) {
  const Application app = minimal_application();
  const Bytes package = write_package(app);
  PackageView view(package);
  const auto segment = view.segment(0);
  ASSERT_GE(segment.size(), 4U);
  const Digest digest = app.build_digest();
  const auto tail = segment.slice(segment.size() - 4, segment.size()).asBytes();
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), tail.begin(), tail.end()));
}

// Where an object lies in the message: the start of its bytes.
const kj::byte* place(capnp::Text::Reader text) { return text.asBytes().begin(); }
const kj::byte* place(capnp::Data::Reader data) { return data.begin(); }
// A uint32 list has no text view, so its raw bytes give its start.
const kj::byte* place(capnp::List<std::uint32_t>::Reader list) { return capnp::AnyList::Reader(list).getRawBytes().begin(); }
// A struct list by its first element.
template <class Element>
const kj::byte* place(typename capnp::List<Element>::Reader list) { return capnp::toAny(list[0]).getDataSection().begin(); }

// Every list gets one element so that each object has a place. The expected order is the order in
// which the entries of `places` are listed.
TEST(PackageWriter, PlacesObjectsInTheOrderTheyAreCreated) {
  Application app = minimal_application();
  app.compiler_version = "c";
  app.inputs.push_back(Binding{.name = "i"});
  app.outputs.push_back(Binding{.name = "o"});
  app.weights.push_back(Binding{.name = "w"});
  app.host_exchange.pages = {HostPage{0, 64}};
  app.host_exchange.attach_order = {0};
  app.host_exchange.calls.push_back(HostCall{.name = "call",
                                             .inputs = {HostSlice{0, 0, 0, 4}},
                                             .outputs = {HostSlice{0, 8, 0, 4}},
                                             .input_batch_ends = {1},
                                             .output_batch_ends = {1}});
  app.entry_points.push_back(EntryPoint{"main", 1, 0});
  app.device_config_writes.push_back(DeviceConfigWrite{0, 1});
  const Bytes package = write_package(app);
  PackageView view(package);
  const auto root = view.root();
  const auto blob = root.getBlobs()[0];
  const auto host = root.getHostExchange();
  const auto call = host.getCalls()[0];
  const std::vector<std::pair<const char*, const kj::byte*>> places = {
      {"compilerVersion", place(root.getCompilerVersion())},
      {"target", place(root.getTarget())},
      {"blobs", place<schema::Blob>(root.getBlobs())},
      {"sha256", place(blob.getSha256())},
      {"data", place(blob.getData())},
      {"tiles", place<schema::TileImage>(root.getTiles())},
      {"segments", place<schema::Segment>(root.getTiles()[0].getSegments())},
      {"inputs", place<schema::Binding>(root.getInputs())},
      {"input name", place(root.getInputs()[0].getName())},
      {"outputs", place<schema::Binding>(root.getOutputs())},
      {"weights", place<schema::Binding>(root.getWeights())},
      {"hostExchange", capnp::toAny(host).getDataSection().begin()},
      {"pages", place<schema::HostPage>(host.getPages())},
      {"attachOrder", place(host.getAttachOrder())},
      {"calls", place<schema::HostCall>(host.getCalls())},
      {"call name", place(call.getName())},
      {"inputBatchEnds", place(call.getInputBatchEnds())},
      {"outputBatchEnds", place(call.getOutputBatchEnds())},
      {"call inputs", place<schema::HostSlice>(call.getInputs())},
      {"call outputs", place<schema::HostSlice>(call.getOutputs())},
      {"entryPoints", place<schema::EntryPoint>(root.getEntryPoints())},
      {"entry point name", place(root.getEntryPoints()[0].getName())},
      {"deviceConfigWrites", place<schema::DeviceConfigWrite>(root.getDeviceConfigWrites())},
      {"buildDigest", place(root.getBuildDigest())},
  };
  // Each place must lie strictly after the one listed before it. A failure names both neighbours.
  for (std::size_t i = 1; i < places.size(); ++i) {
    EXPECT_LT(places[i - 1].second, places[i].second) << places[i - 1].first << " before " << places[i].first;
  }
}

// Field names in logged order, so tests can check both which fields are logged and in what order.
std::vector<std::string> field_names(const CapturedEvent& event) {
  std::vector<std::string> names;
  for (const auto& field : event.fields) names.push_back(field.name);
  return names;
}

// Five events: a start, one Debug event per blob for the sample's three blobs, and a finish.
TEST(PackageEvents, WriterEmitsItsThreeEvents) {
  const Application app = sample_application();
  ScopedCapture capture;
  const Bytes package = write_package(app);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 5U);
  for (const auto& event : events) EXPECT_EQ(event.target, "qel_package");

  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "writing application package");
  EXPECT_EQ(field_names(events[0]), (std::vector<std::string>{"tiles", "blobs"}));
  EXPECT_EQ(events[0].number("tiles"), 2U);
  EXPECT_EQ(events[0].number("blobs"), 3U);

  // Blob events come in blob order, and their sizes match the reference frame length.
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto& event = events[1 + i];
    EXPECT_EQ(event.level, log::Level::Debug);
    EXPECT_EQ(event.message, "encoded package blob");
    EXPECT_EQ(field_names(event), (std::vector<std::string>{"blob", "raw_bytes", "compressed_bytes"}));
    EXPECT_EQ(event.number("blob"), i);
    EXPECT_EQ(event.number("raw_bytes"), app.blobs[i].bytes.size());
    EXPECT_EQ(event.number("compressed_bytes"), frame_length(app.blobs[i].bytes));
  }

  EXPECT_EQ(events[4].level, log::Level::Info);
  EXPECT_EQ(events[4].message, "application package written");
  EXPECT_EQ(field_names(events[4]), (std::vector<std::string>{"digest"}));
  // The digest is logged as hex_digest's text form.
  EXPECT_EQ(events[4].text("digest"), hex_digest(app.build_digest()));
}

TEST(PackageEvents, WriterAtInfoLevelSkipsBlobEvents) {
  // An Info filter drops the Debug blob events, leaving only the start and finish.
  ScopedCapture capture(log::LevelFilter::Info);
  const Bytes package = write_package(sample_application());
  EXPECT_TRUE(capture.sink().events_with_message("encoded package blob").empty());
  EXPECT_EQ(capture.events().size(), 2U);
}

TEST(PackageEvents, ReaderEmitsStartAndSuccess) {
  const Application app = sample_application();
  const Bytes package = write_package(app);
  ScopedCapture capture;
  // The capture starts after the write, so only the reader's events are counted.
  ASSERT_TRUE(succeeded(Application::read(package)));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "qel_package");
  EXPECT_EQ(events[0].message, "reading application package");
  EXPECT_TRUE(events[0].fields.empty());
  EXPECT_EQ(events[1].level, log::Level::Info);
  EXPECT_EQ(events[1].target, "qel_package");
  EXPECT_EQ(events[1].message, "application package read");
  EXPECT_EQ(field_names(events[1]), (std::vector<std::string>{"tiles", "blobs", "compiler"}));
  EXPECT_EQ(events[1].number("tiles"), 2U);
  EXPECT_EQ(events[1].number("blobs"), 3U);
  EXPECT_EQ(events[1].text("compiler"), app.compiler_version);
}

TEST(PackageEvents, FailedReadEmitsOnlyTheStart) {
  ScopedCapture capture;
  // Empty input fails after the start event, and no success event follows.
  ASSERT_FALSE(Application::read(Bytes{}).has_value());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message, "reading application package");
}

}  // namespace
}  // namespace qel_package::package_test
