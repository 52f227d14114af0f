// Hostile inputs through the three readers: each case fails (or succeeds) as stated, and the
// read holds no more at once than what its input allows it to build and decode.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blob_decoding.hpp"
#include "framing.hpp"
#include "support/allocation_meter.hpp"
#include "support/hostile_messages.hpp"
#include "qel_package/application.hpp"
#include "qel_package/memory_profile.hpp"
#include "qel_package/profile.hpp"
#include "support/seed_values.hpp"

namespace qel_package::testing {
namespace {

using Kind = PackageError::Kind;

// What one read may hold at once: the records and texts it builds (the read budget's
// allowance), for packages the blobs it decodes (the default limit), one copy of the message,
// and a little for the runtime's own bookkeeping.
constexpr std::uint64_t HEAP_SLACK = std::uint64_t{1} << 20;

std::uint64_t heap_bound(Format format, std::uint64_t input_bytes) {
  const std::uint64_t blobs = format == Format::Application ? blob_decoding::DecodedLimit::default_for(input_bytes) : 0;
  return framing::ReadBudget::allowance(input_bytes) + blobs + input_bytes + HEAP_SLACK;
}

std::optional<PackageError> read_error(Format format, const Bytes& input) {
  switch (format) {
    case Format::Application: {
      auto result = Application::read(input);
      return result ? std::nullopt : std::optional(result.error());
    }
    case Format::Profile: {
      auto result = ProfileReport::read(input);
      return result ? std::nullopt : std::optional(result.error());
    }
    case Format::MemoryProfile: {
      auto result = memory_profile::MemoryProfile::read(input);
      return result ? std::nullopt : std::optional(result.error());
    }
  }
  return std::nullopt;
}

// The invalid text put in place of a marker of the same length: valid up to byte 2, then one
// byte that no UTF-8 sequence starts with.
constexpr std::string_view MARKER = "~marker~";
constexpr std::string_view INVALID_UTF8 = "ab\xff" "cdefg";

Bytes damaged(Bytes bytes, std::string_view from = MARKER, std::string_view to = INVALID_UTF8) {
  replace_once(bytes, from, to);
  return bytes;
}

// The sample package with blob 0 (stored compressed) claiming uncompressed_size bytes.
Bytes package_with_uncompressed_size(std::uint64_t uncompressed_size) {
  Bytes package = written(sample_application());
  const BlobPlace place = locate_blob(package, 0);
  for (int byte = 0; byte < 8; ++byte) {
    package[place.uncompressed_size + byte] = static_cast<std::uint8_t>(uncompressed_size >> (8 * byte));
  }
  return package;
}

// The same, with blob 0's frame replaced by one of equal length whose header claims claimed
// bytes of content while its one block holds a few.
Bytes package_with_lying_frame(std::uint64_t claimed) {
  Bytes package = package_with_uncompressed_size(claimed);
  const BlobPlace place = locate_blob(package, 0);
  const std::size_t header_bytes = 17;
  const Bytes frame = zstd_frame_claiming(std::string(place.data_size - header_bytes, 'x'), claimed);
  std::copy(frame.begin(), frame.end(), package.begin() + static_cast<std::ptrdiff_t>(place.data));
  return package;
}

struct Expected {
  std::optional<Kind> kind;  // none: the read succeeds
  std::string message;       // a part of the error's message()
};
const Expected SUCCEEDS{std::nullopt, ""};
Expected fails(Kind kind, std::string message = "") { return {kind, std::move(message)}; }

struct HostileCase {
  std::string name;
  Format format;
  std::function<Bytes()> input;
  Expected expected;
};

void PrintTo(const HostileCase& test_case, std::ostream* out) { *out << test_case.name; }

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputTest, FailsOrSucceedsAsStatedInBoundedMemory) {
  const HostileCase& test_case = GetParam();
  const Bytes input = test_case.input();

  std::optional<PackageError> error;
  std::uint64_t heap_peak = 0;
  {
    const AllocationMeter meter;
    error = read_error(test_case.format, input);
    heap_peak = meter.peak_bytes();
  }

  if (!test_case.expected.kind) {
    EXPECT_FALSE(error.has_value()) << *error;
  } else {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), *test_case.expected.kind) << *error;
    EXPECT_NE(error->message().find(test_case.expected.message), std::string::npos) << *error;
  }
  EXPECT_LE(heap_peak, heap_bound(test_case.format, input.size())) << "input of " << input.size() << " bytes";
}

std::vector<HostileCase> framing_cases() {
  std::vector<HostileCase> cases;
  const std::vector<std::pair<Format, std::string>> formats = {
      {Format::Application, "incompatible package header"},
      {Format::Profile, "unsupported profile schema version 0"},
      {Format::MemoryProfile, "unsupported memory profile schema version 0"},
  };
  for (const auto& [format, null_root_message] : formats) {
    const std::string name = format_name(format);
    cases.push_back({name + "SegmentOfFourGigawords", format, huge_segment_table, fails(Kind::Capnp)});
    cases.push_back({name + "FramingClaimsFarMoreThanFollows", format, [] { return short_message(1u << 28, 4); },
                     fails(Kind::Capnp)});
    // 511 segments are a valid framing: the read gets as far as the null root's header.
    cases.push_back({name + "FiveHundredElevenSegments", format, [] { return null_root_segments(511); },
                     fails(Kind::Invalid, null_root_message)});
    cases.push_back({name + "FiveHundredTwelveSegments", format, [] { return null_root_segments(512); },
                     fails(Kind::Capnp)});
    cases.push_back({name + "RootPointerOutsideItsSegment", format, root_outside_segment, fails(Kind::Capnp)});
    cases.push_back({name + "TextWithoutClosingZeroByte", format, [format] { return unterminated_text(format); },
                     fails(Kind::Capnp)});
    cases.push_back({name + "ZeroSizedTilesFarBeyondTheMessage", format,
                     [format] { return zero_sized_tiles(format, (1u << 29) - 1); },
                     fails(Kind::Capnp, "read budget exhausted")});
    cases.push_back({name + "OneChildListSharedByManyTiles", format,
                     [format] { return shared_child_list(format, 2048, 4096); },
                     fails(Kind::Capnp, "read budget exhausted")});
  }
  // The readers follow only their schema's fields, a few levels deep: a chain below the 64th
  // level that hangs off an unknown pointer is never visited.
  cases.push_back({"ApplicationChainDeeperThanTheNestingLimit", Format::Application,
                   [] { return deep_pointer_chain(Format::Application, 100); },
                   fails(Kind::Invalid, "application has no tiles")});
  cases.push_back({"ProfileChainDeeperThanTheNestingLimit", Format::Profile,
                   [] { return deep_pointer_chain(Format::Profile, 100); }, SUCCEEDS});
  cases.push_back({"MemoryProfileChainDeeperThanTheNestingLimit", Format::MemoryProfile,
                   [] { return deep_pointer_chain(Format::MemoryProfile, 100); }, SUCCEEDS});
  return cases;
}

std::vector<HostileCase> blob_cases() {
  return {
      // The decoded length is what the frame holds; a huge claim is never set aside.
      {"ZstdBlobClaimingExabytes", Format::Application, [] { return package_with_uncompressed_size(~std::uint64_t{0}); },
       SUCCEEDS},
      {"ZstdBlobClaimingATerabyte", Format::Application,
       [] { return package_with_uncompressed_size(std::uint64_t{1} << 40); }, SUCCEEDS},
      {"ZstdFrameClaimingFarMoreThanItHolds", Format::Application,
       [] { return package_with_lying_frame(std::uint64_t{1} << 40); }, fails(Kind::Io)},
  };
}

std::vector<HostileCase> utf8_cases() {
  const Expected invalid = fails(Kind::Utf8);
  const std::string marker(MARKER);
  std::vector<HostileCase> cases = {
      {"ApplicationTarget", Format::Application, [] { return damaged(written(sample_application()), "qel21", "qe\xff" "21"); },
       invalid},
  };
  const std::vector<std::pair<std::string, ApplicationText>> application_texts = {
      {"CompilerVersion", ApplicationText::CompilerVersion}, {"InputName", ApplicationText::InputName},
      {"InputDtype", ApplicationText::InputDtype},           {"OutputName", ApplicationText::OutputName},
      {"OutputDtype", ApplicationText::OutputDtype},         {"WeightName", ApplicationText::WeightName},
      {"WeightDtype", ApplicationText::WeightDtype},         {"HostCallName", ApplicationText::HostCallName},
      {"EntryPointName", ApplicationText::EntryPointName},
  };
  for (const auto& [name, field] : application_texts) {
    cases.push_back({"Application" + name, Format::Application,
                     [field, marker] { return damaged(written(sample_application(field, marker))); }, invalid});
  }
  const std::vector<std::pair<std::string, ProfileText>> profile_texts = {
      {"Operation", ProfileText::Operation},
      {"Kernel", ProfileText::Kernel},
      {"MetadataName", ProfileText::MetadataName},
      {"MetadataValue", ProfileText::MetadataValue},
  };
  for (const auto& [name, field] : profile_texts) {
    cases.push_back({"Profile" + name, Format::Profile,
                     [field, marker] { return damaged(written(sample_profile(field, marker))); }, invalid});
  }
  const std::vector<std::pair<std::string, MemoryProfileText>> memory_texts = {
      {"Category", MemoryProfileText::Category},
      {"Name", MemoryProfileText::Name},
  };
  for (const auto& [name, field] : memory_texts) {
    cases.push_back({"MemoryProfile" + name, Format::MemoryProfile,
                     [field, marker] { return damaged(written(sample_memory_profile(field, marker))); }, invalid});
  }
  for (auto& test_case : cases) test_case.name = "InvalidUtf8In" + test_case.name;
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Framing, HostileInputTest, ::testing::ValuesIn(framing_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Blobs, HostileInputTest, ::testing::ValuesIn(blob_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Texts, HostileInputTest, ::testing::ValuesIn(utf8_cases()), case_name);

TEST(HostileInput, InvalidUtf8ReportsWhereTheTextGoesWrong) {
  const auto error = read_error(Format::MemoryProfile,
                                damaged(written(sample_memory_profile(MemoryProfileText::Name, std::string(MARKER)))));
  ASSERT_TRUE(error.has_value());
  ASSERT_NE(error->utf8_error(), nullptr) << *error;
  EXPECT_EQ(error->utf8_error()->valid_up_to, 2u);
  EXPECT_EQ(error->utf8_error()->error_len, std::optional<std::uint8_t>(1));
}

TEST(HostileInput, ZstdBlobWithAHugeClaimReadsWithItsTrueLength) {
  const auto application = Application::read(package_with_uncompressed_size(~std::uint64_t{0}));
  ASSERT_TRUE(application.has_value()) << application.error();
  EXPECT_EQ(*application, sample_application());
}

}  // namespace
}  // namespace qel_package::testing
