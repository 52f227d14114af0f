// What one read may build and decode: decompression bombs held to what their frames produce
// and to the decoded-blob limit, the limit itself (default and explicit), and the read
// budget against lists of zero-sized records, all measured with the allocation meter.

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/array.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "application.capnp.h"
#include "blob_decoding.hpp"
#include "framing.hpp"
#include "qel_package/constants.hpp"
#include "qel_package/memory_profile.hpp"
#include "qel_package/profile.hpp"
#include "support/hostile_messages.hpp"
#include "support/hostile_packages.hpp"
#include "support/measured_read.hpp"
#include "support/seed_values.hpp"
#include "support/succeeded.hpp"

namespace qel_package::testing {
namespace {

using Kind = PackageError::Kind;
using test_support::succeeded;
using blob_decoding::DecodedLimit;
using framing::ReadBudget;

// Room for the runtime's own bookkeeping, beyond what a case is allowed to hold.
constexpr std::uint64_t SLACK = std::uint64_t{1} << 20;

using Measured = MeasuredRead;

const std::string BUDGET_EXHAUSTED = "message declares more content than its size allows (read budget exhausted)";

std::string limit_message(std::uint64_t limit) {
  return "decoded blobs exceed the read limit of " + std::to_string(limit) + " bytes";
}

// The default limit's refusal says how to read the package all the same.
std::string default_limit_message(std::uint64_t message_bytes) {
  return limit_message(DecodedLimit::default_for(message_bytes)) + " (the default for a message of " +
         std::to_string(message_bytes) + " bytes: pass a larger max_decoded_blob_bytes to Application::read to read it)";
}

// What decoding may hold besides its output: the generators' frames have windows of 1 MiB.
const std::uint64_t DECODER_WORKING_BYTES = blob_decoding::working_bytes(std::uint64_t{1} << 20);

void expect_error(const Measured& measured, Kind kind, const std::string& message) {
  ASSERT_TRUE(measured.error.has_value());
  EXPECT_EQ(measured.error->kind(), kind) << *measured.error;
  EXPECT_EQ(measured.error->message(), message) << *measured.error;
}

struct BombCase {
  std::string name;
  std::function<Bytes()> package;
  Kind kind;
  std::function<std::string(const Bytes&)> message;
  // What the read may hold beyond twice the input: the blob bytes it may decode.
  std::function<std::uint64_t(const Bytes&)> decoded_allowed;
};

void PrintTo(const BombCase& bomb, std::ostream* out) { *out << bomb.name; }

class DecompressionBombTest : public ::testing::TestWithParam<BombCase> {};

// Each bomb claims 2^62 bytes; the frames themselves produce 2 GiB, nothing, and nothing while
// claiming 1 GiB. The read holds what they produce, up to the decoded-blob limit.
TEST_P(DecompressionBombTest, HoldsWhatTheFrameProducesNotWhatItClaims) {
  const BombCase& bomb = GetParam();
  const Bytes package = bomb.package();
  const Measured measured = read_measured(Format::Application, package);
  expect_error(measured, bomb.kind, bomb.message(package));
  EXPECT_LE(measured.peak, bomb.decoded_allowed(package) + 2 * package.size() + DECODER_WORKING_BYTES + SLACK)
      << "package of " << package.size();
}

INSTANTIATE_TEST_SUITE_P(
    Packages, DecompressionBombTest,
    ::testing::Values(
        BombCase{"RleBlocksOf66KB", [] { return rle_bomb_package(66'000); }, Kind::Io,
                 [](const Bytes& package) { return default_limit_message(package.size()); },
                 [](const Bytes& package) { return DecodedLimit::default_for(package.size()); }},
        BombCase{"EmptyBlocksOf120KB", [] { return empty_blocks_package(120'000); }, Kind::Invalid,
                 [](const Bytes&) { return std::string("blob digest mismatch"); }, [](const Bytes&) { return 0; }},
        BombCase{"FrameClaimingAGibibyteOf25KB", [] { return claimed_gibibyte_package(25'000); }, Kind::Io,
                 [](const Bytes&) { return std::string(ZSTD_getErrorString(ZSTD_error_corruption_detected)); },
                 [](const Bytes&) { return 0; }}),
    [](const auto& info) { return info.param.name; });

std::uint64_t blob_bytes(const Application& app) {
  std::uint64_t total = 0;
  for (const auto& blob : app.blobs) total += blob.bytes.size();
  return total;
}

TEST(DecodedBlobLimit, ExplicitLimitAdmitsExactlyTheDecodedBytes) {
  const Bytes package = written(sample_application());
  const std::uint64_t decoded = blob_bytes(sample_application());
  EXPECT_TRUE(succeeded(Application::read(package, decoded)));
  // One byte short fails at the last raw blob; far shorter already at the zstd blob 0.
  for (const std::uint64_t limit : {decoded - 1, std::uint64_t{1000}, std::uint64_t{0}}) {
    const auto result = Application::read(package, limit);
    ASSERT_FALSE(result.has_value()) << limit;
    EXPECT_EQ(result.error().kind(), Kind::Io);
    EXPECT_EQ(result.error().message(), limit_message(limit));
  }
}

// The sample application with one more blob of zeros, sized so that all blobs decode to the
// default limit of the written package plus excess bytes.
Bytes package_decoding_to_default_limit_plus(std::int64_t excess) {
  const std::uint64_t sample_bytes = blob_bytes(sample_application());
  std::uint64_t extra = std::uint64_t{32} << 20;
  for (int attempt = 0; attempt < 8; ++attempt) {
    Application app = sample_application();
    app.add_blob(Bytes(extra, 0));
    Bytes package = written(app);
    const std::uint64_t wanted = DecodedLimit::default_for(package.size()) + excess - sample_bytes;
    if (wanted == extra) return package;
    extra = wanted;
  }
  ADD_FAILURE() << "the package size does not settle";
  return {};
}

TEST(DecodedBlobLimit, DefaultAdmitsAnHonestPackageUpToTheLimitAndNotAByteMore) {
  EXPECT_EQ(DecodedLimit::default_for(0), std::uint64_t{32} << 20);
  EXPECT_EQ(DecodedLimit::default_for(1 << 20), std::uint64_t{288} << 20);
  EXPECT_EQ(DecodedLimit::default_for(std::uint64_t{1} << 30), std::uint64_t{8} << 30);
  EXPECT_EQ(DecodedLimit::default_for(~std::uint64_t{0}), std::uint64_t{8} << 30);

  const Bytes at_limit = package_decoding_to_default_limit_plus(0);
  const auto read = Application::read(at_limit);
  EXPECT_TRUE(read.has_value()) << read.error();

  const Bytes over_limit = package_decoding_to_default_limit_plus(1);
  const auto refused = Application::read(over_limit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::Io);
  EXPECT_EQ(refused.error().message(), default_limit_message(over_limit.size()));
}

// Mostly-zero tile memory compresses far beyond 256 : 1, which no ratio tells from a bomb: the
// default refuses it with a message that names the way out, and the sum of the blobs' sizes
// reads it.
TEST(DecodedBlobLimit, MostlyZeroMemoryReadsWithTheLimitTheRefusalNames) {
  Application app;
  std::uint64_t blob_total = 0;
  for (std::uint32_t tile = 0; tile < 60; ++tile) {
    Bytes memory(TILE_MEMORY_SIZE, 0);
    memory[tile] = 1;
    blob_total += memory.size();
    const std::uint64_t blob = app.add_blob(std::move(memory));
    app.tiles.push_back({.physical_tile = tile,
                         .entry_point = TILE_MEMORY_BASE,
                         .segments = {{.address = TILE_MEMORY_BASE, .memory_size = TILE_MEMORY_SIZE, .blob = blob,
                                       .file_size = TILE_MEMORY_SIZE}}});
  }
  const Bytes package = written(app);
  const auto refused = Application::read(package);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::Io);
  EXPECT_EQ(refused.error().message(), default_limit_message(package.size()));
  const auto read = Application::read(package, blob_total);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, app);
}

struct ZeroSizedCase {
  Format format;
  std::uint64_t record_bytes;
  std::optional<std::string> within_allowance;  // the error once the records are built, if any
};

void PrintTo(const ZeroSizedCase& zero_sized, std::ostream* out) { *out << format_name(zero_sized.format); }

class ZeroSizedRecordsTest : public ::testing::TestWithParam<ZeroSizedCase> {
 protected:
  // Zero-sized elements take no words: the message is the same size for any count.
  std::uint64_t allowance() const { return ReadBudget::allowance(zero_sized_records(GetParam().format, 1).size()); }
};

TEST_P(ZeroSizedRecordsTest, OneRecordBeyondTheAllowanceFailsBeforeAnyIsBuilt) {
  const std::uint64_t count = allowance() / GetParam().record_bytes + 1;
  const Bytes message = zero_sized_records(GetParam().format, static_cast<std::uint32_t>(count));
  const Measured measured = read_measured(GetParam().format, message);
  expect_error(measured, Kind::Capnp, BUDGET_EXHAUSTED);
  EXPECT_LE(measured.peak, message.size() + SLACK);
}

TEST_P(ZeroSizedRecordsTest, RecordsWithinTheAllowanceAreBuiltAndHoldNoMore) {
  const std::uint64_t count = (allowance() - SLACK) / GetParam().record_bytes;
  const Bytes message = zero_sized_records(GetParam().format, static_cast<std::uint32_t>(count));
  const Measured measured = read_measured(GetParam().format, message);
  if (GetParam().within_allowance) {
    expect_error(measured, Kind::Invalid, *GetParam().within_allowance);
  } else {
    EXPECT_FALSE(measured.error.has_value()) << *measured.error;
  }
  EXPECT_GE(measured.peak, count * GetParam().record_bytes);
  EXPECT_LE(measured.peak, allowance() + message.size() + SLACK);
}

INSTANTIATE_TEST_SUITE_P(Formats, ZeroSizedRecordsTest,
                         ::testing::Values(ZeroSizedCase{Format::Application, sizeof(HostCall), "application has no tiles"},
                                           ZeroSizedCase{Format::Profile, sizeof(CycleSample), std::nullopt},
                                           ZeroSizedCase{Format::MemoryProfile, sizeof(memory_profile::MemoryRegion),
                                                         std::nullopt}),
                         [](const auto& info) { return format_name(info.param.format); });

// The package in the canonical encoding, where list elements whose fields all hold their
// defaults take no words.
Bytes canonical(const Bytes& package) {
  auto words = kj::heapArray<capnp::word>(package.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), package.data(), words.size() * sizeof(capnp::word));
  capnp::FlatArrayMessageReader reader(words.asPtr());
  const auto canonical_words = capnp::canonicalize(reader.getRoot<application_capnp::Application>());
  const auto segment = canonical_words.asBytes();
  Bytes framed = {0, 0, 0, 0};
  for (int shift = 0; shift < 32; shift += 8) framed.push_back(static_cast<std::uint8_t>(canonical_words.size() >> shift));
  framed.insert(framed.end(), segment.begin(), segment.end());
  return framed;
}

TEST(ReadBudget, CanonicalHostCallOfTwentyThousandDefaultSlicesReads) {
  Application app;
  app.tiles = {TileImage{}};
  app.host_exchange.pages = {HostPage{0, 4}};
  HostCall call;
  call.inputs.assign(20'000, HostSlice{});
  call.input_batch_ends = {20'000};
  app.host_exchange.calls = {call};
  const Bytes package = canonical(written(app));
  EXPECT_LT(package.size(), 1024U);
  const auto read = Application::read(package);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, app);
}

struct SlicesCase {
  std::string name;
  SliceOwner owner;
  std::uint32_t padding_bytes;
  std::string error;  // once the read is within its budget
};

void PrintTo(const SlicesCase& slices, std::ostream* out) { *out << slices.name; }

class SlicesAtTheBudgetTest : public ::testing::TestWithParam<SlicesCase> {};

// Zero-sized slices take no room in the message, so the read's budget alone decides how many
// it builds; validation's working memory (sorted keys, scratch, lookup tables) is charged
// too, so that at the edge of the budget the whole read still holds no more than its
// allowance and the message.
TEST_P(SlicesAtTheBudgetTest, ValidationWorksWithinTheAllowance) {
  const SlicesCase& slices = GetParam();
  const std::uint32_t count = slices_at_the_budget(slices.owner, slices.padding_bytes);
  const Bytes edge = zero_sized_slices_package(slices.owner, count, slices.padding_bytes);
  const Measured measured = read_measured(Format::Application, edge);
  expect_error(measured, Kind::Invalid, slices.error);
  EXPECT_GE(measured.peak, count * sizeof(RegionSlice));
  EXPECT_LE(measured.peak, ReadBudget::allowance(edge.size()) + edge.size() + SLACK) << count << " slices";
  const Measured beyond = read_measured(Format::Application, zero_sized_slices_package(slices.owner, count + 1, slices.padding_bytes));
  expect_error(beyond, Kind::Capnp, BUDGET_EXHAUSTED);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, SlicesAtTheBudgetTest,
    ::testing::Values(SlicesCase{"BindingSlicesInAMessageOfAMebibyte", SliceOwner::Binding, 1 << 20,
                                 "binding input references invalid tile memory"},
                      SlicesCase{"HostSlicesInASmallMessage", SliceOwner::HostCall, 0, "build digest mismatch"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel_package::testing
