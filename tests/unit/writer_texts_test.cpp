// The three writers refuse a text that is not UTF-8, and the profile writer a step kind that the
// schema does not define, with the error their reader would give for the same bytes, and leave
// the output as it was.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qel_package/application.hpp"
#include "qel_package/memory_profile.hpp"
#include "qel_package/profile.hpp"
#include "support/capture_sink.hpp"
#include "support/debug_string.hpp"
#include "support/hostile_messages.hpp"
#include "support/seed_values.hpp"

namespace qel_package::testing {
namespace {

using test_support::debug_string;
using test_support::ScopedCapture;

// Valid UTF-8, so that it writes; found in the written message and replaced there.
constexpr std::string_view MARKER = "~marker~";

// A text that is not UTF-8, as long as the marker so that it can take the marker's place in a
// written message, and the details its check reports.
struct InvalidText {
  std::string_view description;
  std::string text;
  std::uint64_t valid_up_to;
  std::optional<std::uint8_t> error_len;
};

const std::vector<InvalidText>& invalid_texts() {
  static const std::vector<InvalidText> texts = {
      {"a byte that starts no sequence", "ab\xff" "cdefg", 2, 1},
      {"a sequence cut short by an ASCII byte", "abcd\xe2\x82" "yz", 4, 2},
      {"a sequence cut short by the end", "abcdef\xf0\x9f", 6, std::nullopt},
      {"a surrogate", "\xed\xa0\x80" "abcde", 0, 1},
  };
  return texts;
}

using ReadError = std::function<std::optional<PackageError>(std::span<const std::uint8_t> input)>;

// The error of reading input as a Value, if any.
template <class Value>
std::optional<PackageError> read_error(std::span<const std::uint8_t> input) {
  auto read = Value::read(input);
  if (read) return std::nullopt;
  return std::move(read).error();
}

// One text field of one of the three formats: write stores the format's seed value with text in
// that field; read_error reads a message of the format.
struct TextField {
  std::string name;
  std::function<Result<void>(const std::string& text, Bytes& output)> write;
  ReadError read_error;
};

void PrintTo(const TextField& field, std::ostream* out) { *out << field.name; }

template <class Value, class Field>
TextField text_field(std::string name, Value (*sample)(Field, const std::string&), Field field) {
  return {std::move(name),
          [sample, field](const std::string& text, Bytes& output) { return sample(field, text).write(output); },
          read_error<Value>};
}

std::vector<TextField> text_fields() {
  return {
      text_field("ApplicationCompilerVersion", sample_application, ApplicationText::CompilerVersion),
      text_field("ApplicationInputName", sample_application, ApplicationText::InputName),
      text_field("ApplicationInputDtype", sample_application, ApplicationText::InputDtype),
      text_field("ApplicationOutputName", sample_application, ApplicationText::OutputName),
      text_field("ApplicationOutputDtype", sample_application, ApplicationText::OutputDtype),
      text_field("ApplicationWeightName", sample_application, ApplicationText::WeightName),
      text_field("ApplicationWeightDtype", sample_application, ApplicationText::WeightDtype),
      text_field("ApplicationHostCallName", sample_application, ApplicationText::HostCallName),
      text_field("ApplicationEntryPointName", sample_application, ApplicationText::EntryPointName),
      text_field("ProfileOperation", sample_profile, ProfileText::Operation),
      text_field("ProfileKernel", sample_profile, ProfileText::Kernel),
      text_field("ProfileMetadataName", sample_profile, ProfileText::MetadataName),
      text_field("ProfileMetadataValue", sample_profile, ProfileText::MetadataValue),
      text_field("MemoryProfileCategory", sample_memory_profile, MemoryProfileText::Category),
      text_field("MemoryProfileName", sample_memory_profile, MemoryProfileText::Name),
  };
}

// The error of write into a buffer that already holds three bytes, which a failing write must
// leave as it was, capacity included; none when the write succeeds.
std::optional<PackageError> refusal_of(const std::function<Result<void>(Bytes& output)>& write) {
  Bytes output = {0xAB, 0xCD, 0xEF};
  const Bytes before = output;
  const std::size_t capacity = output.capacity();
  auto result = write(output);
  if (result) return std::nullopt;
  EXPECT_EQ(output, before);
  EXPECT_EQ(output.capacity(), capacity);
  return std::move(result).error();
}

class WriterTextTest : public ::testing::TestWithParam<TextField> {};

TEST_P(WriterTextTest, RefusesTextThatIsNotUtf8AsTheReaderWouldAndLeavesOutputAlone) {
  const TextField& field = GetParam();
  Bytes stored;
  const auto marked = field.write(std::string(MARKER), stored);
  ASSERT_TRUE(marked.has_value()) << marked.error();

  for (const InvalidText& invalid : invalid_texts()) {
    SCOPED_TRACE(invalid.description);
    const auto error = refusal_of([&](Bytes& output) { return field.write(invalid.text, output); });
    ASSERT_TRUE(error.has_value());
    const PackageError::Utf8Error* details = error->utf8_error();
    ASSERT_NE(details, nullptr) << *error;
    EXPECT_EQ(details->valid_up_to, invalid.valid_up_to);
    EXPECT_EQ(details->error_len, invalid.error_len);

    // The same bytes where the writer would have stored them: the reader's error is the writer's.
    Bytes damaged = stored;
    replace_once(damaged, MARKER, invalid.text);
    const auto read_error = field.read_error(damaged);
    ASSERT_TRUE(read_error.has_value());
    EXPECT_EQ(debug_string(*error), debug_string(*read_error));
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterTextTest, ::testing::ValuesIn(text_fields()),
                         [](const auto& info) { return info.param.name; });

TEST(ApplicationWriterTexts, ValidationRunsFirst) {
  Application app = sample_application(ApplicationText::CompilerVersion, "ab\xff");
  app.tiles.clear();
  Bytes output;
  const auto result = app.write(output);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(debug_string(result.error()), R"(Invalid("application has no tiles"))");
}

TEST(ApplicationWriterTexts, ABrokenTextLogsNothing) {
  ScopedCapture capture;
  Bytes output;
  const auto result = sample_application(ApplicationText::EntryPointName, "ab\xff").write(output);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Utf8);
  EXPECT_TRUE(capture.events().empty());
}

// Two texts of one format's seed value, the reader reading the first one first although it lies
// in another list, tile or record: write stores the value with first and second in them.
struct TwoTexts {
  std::string name;
  std::function<Result<void>(const std::string& first, const std::string& second, Bytes& output)> write;
  ReadError read_error;
};

void PrintTo(const TwoTexts& texts, std::ostream* out) { *out << texts.name; }

std::vector<TwoTexts> two_texts() {
  return {
      {"ApplicationWeightDtypeBeforeHostCallName",
       [](const std::string& first, const std::string& second, Bytes& output) {
         Application app = sample_application();
         app.weights[0].dtype = first;
         app.host_exchange.calls[0].name = second;
         return app.write(output);
       },
       read_error<Application>},
      {"ProfileMetadataValueBeforeTheNextTilesOperation",
       [](const std::string& first, const std::string& second, Bytes& output) {
         ProfileReport report = sample_profile();
         report.tiles[0].samples[0].step.metadata[0].value = first;
         report.tiles[1].samples[0].step.operation = second;
         return report.write(output);
       },
       read_error<ProfileReport>},
      {"MemoryProfileNameBeforeTheNextTilesCategory",
       [](const std::string& first, const std::string& second, Bytes& output) {
         memory_profile::MemoryProfile profile = sample_memory_profile();
         profile.tiles[0].regions[1].name = first;
         profile.tiles[1].regions[0].category = second;
         return profile.write(output);
       },
       read_error<memory_profile::MemoryProfile>},
  };
}

class WriterTextOrderTest : public ::testing::TestWithParam<TwoTexts> {};

// Of two broken texts, the writer reports the one the reader reads first.
TEST_P(WriterTextOrderTest, ReportsTheBrokenTextTheReaderReadsFirst) {
  const TwoTexts& texts = GetParam();
  Bytes output;
  const auto result = texts.write("w\xff", "\xff", output);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(debug_string(result.error()), "Utf8(Utf8Error { valid_up_to: 1, error_len: Some(1) })");

  Bytes stored;
  const auto marked = texts.write("~first~~", "~second~", stored);
  ASSERT_TRUE(marked.has_value()) << marked.error();
  replace_once(stored, "~first~~", "w\xff~~~~~~");
  replace_once(stored, "~second~", "\xff~~~~~~~");
  const auto read = texts.read_error(stored);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(debug_string(result.error()), debug_string(*read));
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterTextOrderTest, ::testing::ValuesIn(two_texts()),
                         [](const auto& info) { return info.param.name; });

// A text that is not UTF-8, as long as the marker: valid up to 2, then one byte that starts no
// sequence.
constexpr std::string_view BROKEN = "ab\xff" "cdefg";
static_assert(BROKEN.size() == MARKER.size());

// A step kind given to the sample profile's tile 1, sample 0, with perhaps a broken text
// elsewhere: the writer reports whichever of the two the reader meets first.
struct KindRefusal {
  std::string name;
  std::uint16_t kind;
  std::function<std::string&(ProfileReport& report)> broken_text;  // empty: none
  std::string error;  // the debug form of the writer's and the reader's error
};

void PrintTo(const KindRefusal& refusal, std::ostream* out) { *out << refusal.name; }

// The first 14 bytes of a stored step's data section, little-endian: local index, phase, epoch
// and kind (profile_test.cpp checks these places).
std::string stored_step(const ProfileStep& step, std::uint16_t kind) {
  std::string bytes;
  for (const std::uint32_t value : {step.local_index, step.phase, step.epoch}) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(value >> shift));
  }
  bytes.push_back(static_cast<char>(kind & 0xFF));
  bytes.push_back(static_cast<char>(kind >> 8));
  return bytes;
}

const std::string KIND_4 = "SchemaEnum(NotInSchema(4))";
const std::string BROKEN_TEXT = "Utf8(Utf8Error { valid_up_to: 2, error_len: Some(1) })";

std::vector<KindRefusal> kind_refusals() {
  return {
      {"KindAlone", 4, {}, KIND_4},
      {"LargestKind", 65535, {}, "SchemaEnum(NotInSchema(65535))"},
      {"OperationOfTheSameStepFirst", 4,
       [](ProfileReport& report) -> std::string& { return report.tiles[1].samples[0].step.operation; },
       BROKEN_TEXT},
      {"KindBeforeTheKernelOfTheSameStep", 4,
       [](ProfileReport& report) -> std::string& { return report.tiles[1].samples[0].step.kernel; }, KIND_4},
      {"KindBeforeTheMetadataOfTheSameStep", 4,
       [](ProfileReport& report) -> std::string& { return report.tiles[1].samples[0].step.metadata[0].value; },
       KIND_4},
      {"EarlierTileFirst", 4,
       [](ProfileReport& report) -> std::string& { return report.tiles[0].samples[1].step.kernel; },
       BROKEN_TEXT},
      {"KindBeforeALaterSample", 4,
       [](ProfileReport& report) -> std::string& { return report.tiles[1].samples[1].step.operation; },
       KIND_4},
  };
}

class ProfileKindTest : public ::testing::TestWithParam<KindRefusal> {};

TEST_P(ProfileKindTest, RefusesAKindOutsideTheSchemaAsTheReaderWouldAndLeavesOutputAlone) {
  const KindRefusal& refusal = GetParam();
  const ProfileReport sample = sample_profile();
  const ProfileStep& step = sample.tiles[1].samples[0].step;

  ProfileReport report = sample;
  report.tiles[1].samples[0].step.kind = static_cast<ProfileStepKind>(refusal.kind);
  if (refusal.broken_text) refusal.broken_text(report) = BROKEN;
  const auto error = refusal_of([&](Bytes& output) { return report.write(output); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(debug_string(*error), refusal.error);

  // The same values where the writer would have stored them: the reader's error is the writer's.
  ProfileReport marked = sample;
  if (refusal.broken_text) refusal.broken_text(marked) = MARKER;
  Bytes damaged = written(marked);
  replace_once(damaged, stored_step(step, static_cast<std::uint16_t>(step.kind)), stored_step(step, refusal.kind));
  if (refusal.broken_text) replace_once(damaged, MARKER, BROKEN);
  const auto read = read_error<ProfileReport>(damaged);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(debug_string(*read), refusal.error);
}

INSTANTIATE_TEST_SUITE_P(ProfileWriter, ProfileKindTest, ::testing::ValuesIn(kind_refusals()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel_package::testing
