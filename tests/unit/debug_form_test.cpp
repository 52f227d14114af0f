/*
 * Pins the text debug forms. Records print as Name { field: value, ... } in field order, texts are
 * quoted with escapes, and lists and byte arrays appear as bracketed decimal lists. Optionals
 * print as Some(...) or None, and enum values outside their enumerators print as the type name
 * with the number. text_form and digest_list call the debug_form writers directly, while the rest
 * goes through debug_string or operator<<, and the last cases check that caller stream flags
 * neither change the numbers nor stay changed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <optional>
#include <sstream>
#include <string>

#include "debug_form.hpp"
#include "qel_package/application.hpp"
#include "qel_package/error.hpp"
#include "qel_package/memory_element.hpp"
#include "qel_package/memory_profile.hpp"
#include "qel_package/profile.hpp"
#include "sha256.hpp"
#include "support/debug_string.hpp"

namespace qel_package {
namespace {

using test_support::debug_string;

// Writes through debug_form::write_text into a fresh stream, so only the quoted form comes back.
std::string text_form(std::string_view text) {
  std::ostringstream out;
  debug_form::write_text(out, text);
  return out.str();
}

// Gives the digest as a decimal list, the same form the application uses for blob_indices keys.
std::string digest_list(const Digest& digest) {
  std::ostringstream out;
  debug_form::write_list(out, digest);
  return out.str();
}

struct TextCase {
  std::string name;
  std::string text;
  std::string expected;
  friend void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }
};

class TextQuoting : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextQuoting, EscapesQuotesBackslashesAndControls) { EXPECT_EQ(text_form(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Texts, TextQuoting,
                         ::testing::Values(TextCase{"Empty", "", R"("")"}, TextCase{"Plain", "in0 f32", R"("in0 f32")"},
                                           TextCase{"Quote", "a\"b", R"("a\"b")"},
                                           TextCase{"Backslash", "a\\b", R"("a\\b")"},
                                           TextCase{"Newline", "a\nb", R"("a\nb")"},
                                           TextCase{"TabReturnNul", std::string("\t\r\0", 3), R"("\t\r\0")"},
                                           TextCase{"OtherControls", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
                                           TextCase{"C1Control", "x\xc2\x85y", R"("x\u{85}y")"},
                                           TextCase{"NonAsciiKept", "gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""}),
                         [](const auto& info) { return info.param.name; });

TEST(DebugForm, SmallRecords) {
  EXPECT_EQ(debug_string(HostPage{1, 4096}), "HostPage { index: 1, size: 4096 }");
  // 0xffffffff prints as 4294967295, the full unsigned value.
  EXPECT_EQ(debug_string(DeviceConfigWrite{8, 0xffffffff}), "DeviceConfigWrite { offset: 8, value: 4294967295 }");
  EXPECT_EQ(debug_string(EntryPoint{"main", 3, 0}), R"(EntryPoint { name: "main", command: 3, external_syncs: 0 })");
  EXPECT_EQ(debug_string(Segment{0x4c000, 16, 2, 4, 8, 1}),
            "Segment { address: 311296, memory_size: 16, blob: 2, blob_offset: 4, file_size: 8, flags: 1 }");
}

TEST(DebugForm, HostExchangeDefaultListsFieldsInOrder) {
  EXPECT_EQ(debug_string(HostExchange{}),
            "HostExchange { startup_mark: 0, command_page: 0, command_offset: 0, pages: [], attach_order: [], calls: [] }");
}

TEST(DebugForm, NestedListsAndTexts) {
  const Binding binding{"in\"0", "f32", {2, 3}, {RegionSlice{1, 0x4c000, 0, 24}}};
  EXPECT_EQ(debug_string(binding),
            R"(Binding { name: "in\"0", dtype: "f32", shape: [2, 3], slices: [RegionSlice { tile: 1, tile_address: 311296, file_offset: 0, size: 24 }] })");

  HostCall call;
  call.name = "fetch";
  call.inputs = {HostSlice{0, 4, 0, 8}};
  call.output_batch_ends = {1};
  // Fields left at their defaults still print, invocations among them as 1.
  EXPECT_EQ(debug_string(call),
            R"(HostCall { name: "fetch", command: 0, phases: 0, inputs: [HostSlice { page: 0, page_offset: 4, file_offset: 0, size: 8 }], outputs: [], invocations: 1, input_batch_ends: [], output_batch_ends: [1] })");
}

TEST(DebugForm, BlobBytesAndDigestAreDecimalLists) {
  Blob blob;
  blob.digest[0] = 0xab;
  blob.digest[31] = 7;
  blob.bytes = {0, 255, 10};
  // 0xab is 171 and byte 31 is 7, and the lambda supplies the 30 zeros between them, giving all 32
  // digest bytes.
  const std::string digest = "[171, " + [] {
    std::string zeros;
    for (int i = 0; i < 30; ++i) zeros += "0, ";
    return zeros;
  }() + "7]";
  // Blob bytes print as numbers, so 0 and 255 appear as decimals rather than characters.
  EXPECT_EQ(debug_string(blob), "Blob { digest: " + digest + ", bytes: [0, 255, 10] }");
}

TEST(DebugForm, DefaultApplication) {
  EXPECT_EQ(debug_string(Application{}),
            R"(Application { compiler_version: "0.1.0", blobs: [], tiles: [], inputs: [], outputs: [], weights: [], )"
            "host_exchange: " +
                debug_string(HostExchange{}) + ", entry_points: [], device_config_writes: [], blob_indices: {} }");
}

TEST(DebugForm, BlobIndicesShowDigestAndPosition) {
  Application application;
  application.add_blob({1, 2, 3, 4});
  const auto digest = sha256::of(Bytes{1, 2, 3, 4});
  const std::string form = debug_string(application);
  // The single blob maps its digest to position 0, and blob_indices is the last field, hence the
  // closing " }" right after it.
  EXPECT_NE(form.find("blob_indices: {" + digest_list(digest) + ": 0} }"), std::string::npos) << form;
}

TEST(DebugForm, OptionalValues) {
  std::ostringstream out;
  // std::uint8_t values print as numbers, 200 rather than a character, and the two writes add no
  // separator, hence Some(200)None.
  debug_form::write_value(out, std::optional<std::uint8_t>(200));
  debug_form::write_value(out, std::optional<std::uint8_t>());
  EXPECT_EQ(out.str(), "Some(200)None");
}

// Debug forms print numbers in decimal whatever state the caller left the stream in, and
// leave that state as it was.
struct StreamStateCase {
  std::string name;
  std::function<void(std::ostream&)> print;
  std::string expected;
  friend void PrintTo(const StreamStateCase& c, std::ostream* out) { *out << c.name; }
};

class DebugFormUnderCallerFlags : public ::testing::TestWithParam<StreamStateCase> {};

TEST_P(DebugFormUnderCallerFlags, PrintsDecimalAndKeepsTheFlags) {
  std::ostringstream out;
  // Hex, showbase, uppercase, showpos and boolalpha would each alter a plain integer insert, so
  // any leak into the form shows up in the compared text.
  out << std::hex << std::showbase << std::uppercase << std::showpos << std::boolalpha;
  const std::ios_base::fmtflags callers_flags = out.flags();
  GetParam().print(out);
  EXPECT_EQ(out.str(), GetParam().expected);
  // Every flag must be back as the caller set it once the form is written.
  EXPECT_EQ(out.flags(), callers_flags);
}

// Each hex literal must come out in decimal, such as 0x4c000 as 311296, 0x1a as 26, 0xff as 255,
// 0x2a as 42 and 0x1b as 27; a number cast outside its enum prints as the type name with the
// number.
INSTANTIATE_TEST_SUITE_P(
    Forms, DebugFormUnderCallerFlags,
    ::testing::Values(
        StreamStateCase{"Segment", [](std::ostream& out) { out << Segment{0x4c000, 16, 2, 4, 8, 1}; },
                        "Segment { address: 311296, memory_size: 16, blob: 2, blob_offset: 4, file_size: 8, flags: 1 }"},
        StreamStateCase{"MemoryElement", [](std::ostream& out) { out << MemoryElement{12, 0x80000, 0x88000}; },
                        "MemoryElement { number: 12, start: 524288, end: 557056 }"},
        StreamStateCase{"OptionalTensor",
                        [](std::ostream& out) { out << memory_profile::MemoryRegion{0x4c000, 0x40, "", "", 0x1a, 0, 10}; },
                        R"(MemoryRegion { address: 311296, size: 64, category: "", name: "", tensor: Some(26), live_from: 0, live_until: 10 })"},
        StreamStateCase{"SchemaEnumError", [](std::ostream& out) { out << PackageError::schema_enum(0xff); },
                        "SchemaEnum(NotInSchema(255))"},
        StreamStateCase{"Utf8Error", [](std::ostream& out) { out << PackageError::utf8(0x1f, 3); },
                        "Utf8(Utf8Error { valid_up_to: 31, error_len: Some(3) })"},
        StreamStateCase{"StepKindOutsideTheEnum", [](std::ostream& out) { out << static_cast<ProfileStepKind>(0x2a); },
                        "ProfileStepKind(42)"},
        StreamStateCase{"ErrorKindOutsideTheEnum", [](std::ostream& out) { out << static_cast<PackageError::Kind>(0x1b); },
                        "Kind(27)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel_package
