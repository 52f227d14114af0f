/*
 * Tests the conversions into PackageError. check_utf8 is run against valid and broken texts,
 * including its ASCII shortcut at every short length. Kj exceptions, zstd result codes and
 * out-of-range enumerants are mapped into the error's Capnp, Io and SchemaEnum kinds, each with
 * the detail that kind carries.
 */
#include "conversions.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "support/succeeded.hpp"

namespace qel_package::conversions {
namespace {

using test_support::succeeded;

// valid_up_to counts the bytes before the first bad sequence, and error_len gives that sequence's
// length, left empty when the text ends inside a sequence that was still well-formed so far; both
// are ignored when valid is true.
struct Utf8Case {
  std::string name;
  std::string bytes;
  bool valid;
  std::uint64_t valid_up_to;
  std::optional<std::uint8_t> error_len;
};

void PrintTo(const Utf8Case& test_case, std::ostream* out) { *out << test_case.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, FollowsTheStandardDefinition) {
  const auto& test_case = GetParam();
  const auto result = check_utf8(test_case.bytes);
  if (test_case.valid) {
    // The streamed error is built only when the expectation fails, which is also the only time the
    // result holds an error to print.
    EXPECT_TRUE(result.has_value()) << result.error();
    return;
  }
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), PackageError::Kind::Utf8);
  EXPECT_EQ(result.error().utf8_error()->valid_up_to, test_case.valid_up_to);
  EXPECT_EQ(result.error().utf8_error()->error_len, test_case.error_len);
}

// A broken sequence that starts with good bytes reports them in error_len, 2 or 3, while a text
// that ends early after an already impossible second byte still reports 1 rather than none.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Test,
    ::testing::Values(Utf8Case{"Empty", "", true, 0, std::nullopt},
                      Utf8Case{"Ascii", "qel21", true, 0, std::nullopt},
                      Utf8Case{"EmbeddedZero", std::string("a\0b", 3), true, 0, std::nullopt},
                      Utf8Case{"TwoByte", "caf\xC3\xA9", true, 0, std::nullopt},
                      Utf8Case{"ThreeByte", "\xE2\x82\xAC", true, 0, std::nullopt},
                      Utf8Case{"FourByte", "\xF0\x9F\x98\x80", true, 0, std::nullopt},
                      Utf8Case{"LargestScalar", "\xF4\x8F\xBF\xBF", true, 0, std::nullopt},
                      Utf8Case{"LoneContinuation", "a\x80", false, 1, 1},
                      Utf8Case{"InvalidLeadFF", "ab\xFF", false, 2, 1},
                      Utf8Case{"OverlongTwoByte", "\xC0\xAF", false, 0, 1},
                      Utf8Case{"OverlongC1", "\xC1\xBF", false, 0, 1},
                      Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", false, 0, 1},
                      Utf8Case{"OverlongFourByte", "\xF0\x8F\xBF\xBF", false, 0, 1},
                      Utf8Case{"Surrogate", "x\xED\xA0\x80", false, 1, 1},
                      Utf8Case{"AboveLargestScalar", "\xF4\x90\x80\x80", false, 0, 1},
                      Utf8Case{"LeadF5", "\xF5\x80\x80\x80", false, 0, 1},
                      Utf8Case{"ThirdByteNotContinuation", "\xE2\x82" "a", false, 0, 2},
                      Utf8Case{"FourthByteNotContinuation", "\xF0\x9F\x98" "a", false, 0, 3},
                      Utf8Case{"EndsInsideTwoByte", "ab\xC3", false, 2, std::nullopt},
                      Utf8Case{"EndsInsideFourByte", "\xF0\x9F\x98", false, 0, std::nullopt},
                      Utf8Case{"BadSecondBeforeEnd", "\xE0\x80", false, 0, 1}),
    [](const auto& info) { return info.param.name; });

// ASCII texts take a shortcut that reads whole words, the last one overlapping: at every
// length that matters to it, one bad byte at any place must still be found and placed.
TEST(Utf8, FindsOneBadByteAtEveryPlaceOfAsciiTextsOfEveryShortLength) {
  // Every length up to 40 is tried, so each split between whole words and the overlapping last
  // word is met, with each bad byte tried at every position.
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string ascii(length, 'a');
    EXPECT_TRUE(check_utf8(ascii).has_value()) << "length " << length;
    for (std::size_t place = 0; place < length; ++place) {
      for (const char bad : {'\x80', '\xFF'}) {
        std::string text = ascii;
        text[place] = bad;
        const auto result = check_utf8(text);
        ASSERT_FALSE(result.has_value()) << "length " << length << ", place " << place;
        // Checked fatally before the dereferences below, since an error of another kind would
        // carry no UTF-8 detail.
        ASSERT_NE(result.error().utf8_error(), nullptr) << result.error();
        EXPECT_EQ(result.error().utf8_error()->valid_up_to, place) << "length " << length;
        EXPECT_EQ(result.error().utf8_error()->error_len, std::optional<std::uint8_t>(1)) << "length " << length;
      }
      if (place + 1 < length) {
        std::string text = ascii;
        // Replacing two letters keeps the length, and a valid two-byte sequence at each place must
        // not be mistaken for an error by the shortcut.
        text.replace(place, 2, "\xC3\xA9");
        EXPECT_TRUE(check_utf8(text).has_value()) << "length " << length << ", place " << place;
      }
    }
  }
}

TEST(Conversions, KjExceptionKeepsTypeAndDescription) {
  // The constructor takes type, file, line and description; only the type, as its enumerator name,
  // and the description are expected to survive the conversion.
  const kj::Exception exception(kj::Exception::Type::DISCONNECTED, "file.c++", 1, kj::str("peer went away"));
  const PackageError error = from_kj(exception);
  ASSERT_EQ(error.kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(error.capnp_error()->type, "DISCONNECTED");
  EXPECT_EQ(error.capnp_error()->description, "peer went away");
}

TEST(Conversions, ZstdCodesBecomeIoWithTheLibraryText) {
  // A value that is not a zstd error code passes through unchanged as the success value.
  EXPECT_EQ(from_zstd(17).value(), 17U);
  const unsigned char garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char out[16];
  // Eight arbitrary bytes are not a zstd frame, so this call returns an error code to feed the
  // conversion.
  const std::size_t code = ZSTD_decompress(out, sizeof out, garbage, sizeof garbage);
  const auto result = from_zstd(code);
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), PackageError::Kind::Io);
  EXPECT_EQ(result.error().io_error()->kind, "Other");
  EXPECT_EQ(result.error().io_error()->message, ZSTD_getErrorName(code));
}

TEST(Conversions, EnumerantOutsideItsCountCarriesTheRawValue) {
  // check_enumerant accepts values below the count, so 1 of 2 passes and 2 of 2 fails with the raw
  // value 2 kept.
  EXPECT_TRUE(succeeded(check_enumerant(1, 2)));
  const auto result = check_enumerant(2, 2);
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), PackageError::Kind::SchemaEnum);
  EXPECT_EQ(result.error().schema_enum_error()->value, 2);
}

}  // namespace
}  // namespace qel_package::conversions
