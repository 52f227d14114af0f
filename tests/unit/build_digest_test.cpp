/*
 * Checks the build digest of an Application against bytes assembled here by hand. The format uses
 * fixed-width little-endian integers, length-prefixed texts and count-prefixed lists, and the
 * result is hashed with sha256. ExpectedBytes builds those sequences, and tail and contains
 * compare them with the end of build_digest_detail::serialisation or search within it. The default
 * application pins both the exact bytes and the hex digest, and a rich application with two
 * differing elements in every list shows that list order enters the digest. Further tests pin when
 * the marker texts appear, that a blob index enters as eight bytes, and that blob contents enter
 * only through their stored digest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "build_digest.hpp"
#include "qel_package/application.hpp"
#include "sha256.hpp"

namespace qel_package {
namespace {

// Builds an expected serialisation by hand, independently of the library's encoders.
class ExpectedBytes {
 public:
  // Appends the low byte first, so u32(0x4c000) pushes 0x00, 0xc0, 0x04, 0x00; u64 below does the
  // same over eight bytes.
  ExpectedBytes& u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  ExpectedBytes& u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  ExpectedBytes& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // A text is its byte count as a u64 followed by its bytes, so text("qel21") adds 8 + 5 = 13
  // bytes.
  ExpectedBytes& text(std::string_view text) { return u64(text.size()).raw(text); }
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The bytes of the default application, in the order of the worked example.
Bytes default_serialisation() {
  ExpectedBytes expected;
  // Counting the pieces gives 4 + 13 + 4 + 4 + 13 = 38 bytes here, then 40 for the five empty list
  // counts, 16 for the host-exchange fields and 40 more, which makes the 134 asserted below.
  expected.u32(2).text("qel21").u32(0x4c000).u32(0x9c000).text("0.1.0");
  for (int list = 0; list < 5; ++list) expected.u64(0);  // blobs, tiles, inputs, outputs, weights
  expected.u32(0).u32(0).u64(0);                          // start-up mark, command page, command offset
  for (int list = 0; list < 5; ++list) expected.u64(0);  // pages, attach order, calls, entry points, writes
  return expected.bytes();
}

// Copies the last length bytes; length must not exceed bytes.size(), so callers pass the size of
// the sequence they expect at the end.
Bytes tail(const Bytes& bytes, std::size_t length) { return Bytes(bytes.end() - static_cast<long>(length), bytes.end()); }

// Searches for needle as raw bytes, which is how the marker texts "host-batches" and
// "external-syncs" are looked for anywhere in a serialisation.
bool contains(const Bytes& bytes, std::string_view needle) {
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

TEST(BuildDigest, DefaultApplication) {
  const Application application;
  const Bytes expected = default_serialisation();
  // The length is checked first and fatally, so a miscounted hand-built sequence stops here rather
  // than surfacing as a confusing byte or digest mismatch.
  ASSERT_EQ(expected.size(), 134u);
  EXPECT_EQ(build_digest_detail::serialisation(application), expected);
  EXPECT_EQ(application.build_digest(), sha256::of(expected));
  // Pinning the hex text also catches changes in sha256 or hex_digest, which the comparison above
  // shares with the code under test.
  EXPECT_EQ(hex_digest(application.build_digest()), "f8a2638b09b44ce6acc19af0098b6f56ae549ec14853e23bcc289506cb7543fa");
}

// An application with two different elements in every list, so that each swap is visible.
Application rich_application() {
  Application application;
  application.compiler_version = "1.4.2";
  application.add_blob({1, 2, 3});
  application.add_blob({4, 5, 6, 7});
  application.tiles = {
      TileImage{3, 0x4c000, 0x4c100, 0x4c200, {Segment{0x4c000, 16, 0, 0, 3, 0}, Segment{0x4d000, 32, 1, 0, 4, 1}}},
      TileImage{5, 0x4c010, 0x4c110, 0x4c210, {}},
  };
  // Each binding gets two slices on the given tile that differ in address and file offset, so the
  // RegionSlices swap changes something; within each list the two bindings differ by name and
  // tile.
  const auto binding = [](std::string name, std::uint32_t tile) {
    return Binding{std::move(name),
                   "f32",
                   {2, 8},
                   {RegionSlice{tile, 0x60000, 0, 32}, RegionSlice{tile, 0x61000, 32, 32}}};
  };
  application.inputs = {binding("in0", 3), binding("in1", 5)};
  application.outputs = {binding("out0", 3), binding("out1", 5)};
  application.weights = {binding("w0", 3), binding("w1", 5)};
  application.host_exchange.startup_mark = 0x1234;
  application.host_exchange.command_page = 1;
  application.host_exchange.command_offset = 64;
  application.host_exchange.pages = {HostPage{1, 4096}, HostPage{2, 8192}};
  application.host_exchange.attach_order = {2, 1};
  HostCall call;
  call.name = "load";
  call.command = 7;
  call.phases = 2;
  call.inputs = {HostSlice{1, 0, 0, 16}, HostSlice{2, 16, 16, 16}};
  call.outputs = {HostSlice{2, 0, 0, 8}, HostSlice{1, 8, 8, 8}};
  call.invocations = 3;
  call.input_batch_ends = {1, 2};
  call.output_batch_ends = {1, 2};
  HostCall second;
  second.name = "store";
  // The second call keeps every default field except its name, which is enough for the two calls
  // to differ when swapped.
  application.host_exchange.calls = {call, second};
  application.entry_points = {EntryPoint{"main", 1, 0}, EntryPoint{"aux", 2, 4}};
  application.device_config_writes = {DeviceConfigWrite{0, 1}, DeviceConfigWrite{4, 2}};
  return application;
}

TEST(BuildDigest, StreamedDigestIsTheHashOfTheSerialisation) {
  const Application application = rich_application();
  // For a non-default application build_digest must equal the hash of the whole serialisation,
  // which ties the later tests that inspect serialisation bytes to the digest itself.
  EXPECT_EQ(application.build_digest(), sha256::of(build_digest_detail::serialisation(application)));
}

struct SwapCase {
  std::string name;
  std::function<void(Application&)> swap;
  friend void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }
};

template <class T>
void swap_first_two(std::vector<T>& list) {
  // A failing ASSERT here returns only from this helper, not from the test, so the test's own
  // check that the application changed is what stops a case whose list was not really swapped.
  ASSERT_GE(list.size(), 2u);
  ASSERT_NE(list[0], list[1]) << "the case needs two different elements";
  std::swap(list[0], list[1]);
}

class BuildDigestSwaps : public ::testing::TestWithParam<SwapCase> {};

TEST_P(BuildDigestSwaps, SwappingTwoElementsChangesTheDigest) {
  const Application original = rich_application();
  Application swapped = original;
  GetParam().swap(swapped);
  // Equal applications would trivially give equal digests, so the case must first show a real
  // change.
  ASSERT_NE(swapped, original);
  EXPECT_NE(swapped.build_digest(), original.build_digest());
}

// Each case swaps the first two elements of one list, nested lists included, and the generator
// names each test after its case, as in
// EveryList/BuildDigestSwaps.SwappingTwoElementsChangesTheDigest/Blobs.
INSTANTIATE_TEST_SUITE_P(
    EveryList, BuildDigestSwaps,
    ::testing::Values(
        SwapCase{"Blobs", [](Application& a) { swap_first_two(a.blobs); }},
        SwapCase{"Tiles", [](Application& a) { swap_first_two(a.tiles); }},
        SwapCase{"Segments", [](Application& a) { swap_first_two(a.tiles[0].segments); }},
        SwapCase{"Inputs", [](Application& a) { swap_first_two(a.inputs); }},
        SwapCase{"Outputs", [](Application& a) { swap_first_two(a.outputs); }},
        SwapCase{"Weights", [](Application& a) { swap_first_two(a.weights); }},
        SwapCase{"Shape", [](Application& a) { swap_first_two(a.inputs[0].shape); }},
        SwapCase{"RegionSlices", [](Application& a) { swap_first_two(a.weights[1].slices); }},
        SwapCase{"Pages", [](Application& a) { swap_first_two(a.host_exchange.pages); }},
        SwapCase{"AttachOrder", [](Application& a) { swap_first_two(a.host_exchange.attach_order); }},
        SwapCase{"Calls", [](Application& a) { swap_first_two(a.host_exchange.calls); }},
        SwapCase{"CallInputs", [](Application& a) { swap_first_two(a.host_exchange.calls[0].inputs); }},
        SwapCase{"CallOutputs", [](Application& a) { swap_first_two(a.host_exchange.calls[0].outputs); }},
        SwapCase{"InputBatchEnds", [](Application& a) { swap_first_two(a.host_exchange.calls[0].input_batch_ends); }},
        SwapCase{"OutputBatchEnds", [](Application& a) { swap_first_two(a.host_exchange.calls[0].output_batch_ends); }},
        SwapCase{"EntryPoints", [](Application& a) { swap_first_two(a.entry_points); }},
        SwapCase{"DeviceConfigWrites", [](Application& a) { swap_first_two(a.device_config_writes); }}),
    [](const auto& info) { return info.param.name; });

// The bytes of one host call followed by the empty entry-point and configuration-write lists.
Bytes serialised_call_tail(const HostCall& call, std::size_t length) {
  // With only this call added to a default application, the call's bytes are followed by nothing
  // but the empty entry-point and configuration-write counts, so the end of the serialisation can
  // be compared directly.
  Application application;
  application.host_exchange.calls = {call};
  return tail(build_digest_detail::serialisation(application), length);
}

TEST(BuildDigest, CallWithoutBatchEndsFeedsNoMarker) {
  HostCall call;
  call.name = "c";
  call.command = 9;
  call.phases = 4;
  call.invocations = 2;
  call.inputs = {HostSlice{1, 2, 3, 4}};
  ExpectedBytes expected;
  expected.text("c").u32(9).u32(4).u32(2);            // invocations right after phases
  // Each host slice is a u32 page followed by u64 page offset, file offset and size, 4 + 24 = 28
  // bytes, after the u64 list count.
  expected.u64(1).u32(1).u64(2).u64(3).u64(4);        // inputs
  expected.u64(0);                                    // outputs
  expected.u64(0).u64(0);                             // entry points, configuration writes
  EXPECT_EQ(serialised_call_tail(call, expected.bytes().size()), expected.bytes());

  Application application;
  application.host_exchange.calls = {call};
  // The marker must be absent from the whole serialisation, not just from the compared tail.
  EXPECT_FALSE(contains(build_digest_detail::serialisation(application), "host-batches"));
}

TEST(BuildDigest, OutputBatchEndsAloneFeedTheMarkerAndAnEmptyInputList) {
  HostCall call;
  call.name = "c";
  call.outputs = {HostSlice{}};
  call.output_batch_ends = {1};
  ExpectedBytes expected;
  // The compared tail starts at the input count; the name, command, phases and invocations in
  // front of it are not checked here.
  expected.u64(0);                                    // inputs
  expected.u64(1).u32(0).u64(0).u64(0).u64(0);        // outputs
  // Output ends alone still bring in the marker, and the empty input-ends list is written as a
  // zero count before the single u32 output end.
  expected.raw("host-batches").u64(0).u64(1).u32(1);  // marker, no input ends, one output end
  expected.u64(0).u64(0);
  EXPECT_EQ(serialised_call_tail(call, expected.bytes().size()), expected.bytes());
}

TEST(BuildDigest, ExternalSyncsEnterOnlyWhenNotZero) {
  Application none;
  none.entry_points = {EntryPoint{"main", 5, 0}};
  ExpectedBytes without;
  // With a zero sync count the entry point is only its name and u32 command, preceded by the list
  // count of 1.
  without.u64(1).text("main").u32(5).u64(0);
  EXPECT_EQ(tail(build_digest_detail::serialisation(none), without.bytes().size()), without.bytes());
  // Against the 134-byte default, the count of 1 replaces the count of 0, so only the 8-byte name
  // length, 4 name bytes and 4-byte command are added: 134 + 16 = 150.
  EXPECT_EQ(build_digest_detail::serialisation(none).size(), 134u + 4 + 8 + 4);
  EXPECT_FALSE(contains(build_digest_detail::serialisation(none), "external-syncs"));

  Application one = none;
  one.entry_points[0].external_syncs = 1;
  ExpectedBytes with;
  // A nonzero count is written as the marker text followed by the u32 count, between the command
  // and the configuration-write count.
  with.u64(1).text("main").u32(5).raw("external-syncs").u32(1).u64(0);
  EXPECT_EQ(tail(build_digest_detail::serialisation(one), with.bytes().size()), with.bytes());
  EXPECT_NE(one.build_digest(), none.build_digest());
}

TEST(BuildDigest, SegmentBlobIndexEntersAsEightBytes) {
  Application low;
  low.tiles = {TileImage{0, 0, 0, 0, {Segment{0x4c000, 4, 0, 0, 4, 0}}}};
  Application high = low;
  // Truncated to 32 bits both blob values are 0, so only an eight-byte encoding keeps these
  // digests apart.
  high.tiles[0].segments[0].blob = 1ULL << 32;  // the same as low in 32 bits
  EXPECT_NE(low.build_digest(), high.build_digest());

  ExpectedBytes segment;
  // The layout is u32 address, u32 memory size, u64 blob, u64 blob offset, u32 file size and u32
  // flags, 32 bytes in all, looked for anywhere in the serialisation.
  segment.u32(0x4c000).u32(4).u64(1ULL << 32).u64(0).u32(4).u32(0);
  const Bytes serialised = build_digest_detail::serialisation(high);
  EXPECT_NE(std::search(serialised.begin(), serialised.end(), segment.bytes().begin(), segment.bytes().end()),
            serialised.end());
}

TEST(BuildDigest, BlobBytesNeverEnterOnlyTheStoredDigest) {
  Application application;
  application.add_blob({1, 2, 3});
  Application changed = application;
  changed.blobs[0].bytes = {9};  // digest kept as stored: the build digest does not recompute it
  // Replacing the bytes alone leaves the build digest unchanged, so the serialisation carries the
  // blob's stored digest rather than its contents.
  EXPECT_EQ(changed.build_digest(), application.build_digest());
  // Flipping one bit of the stored digest is enough to change the build digest.
  changed.blobs[0].digest[0] ^= 1;
  EXPECT_NE(changed.build_digest(), application.build_digest());
}

}  // namespace
}  // namespace qel_package
