/*
 * Checks the message framing layer. MessageReader::read must accept or reject a hand-built segment
 * table according to how it fits the input, and message_size must exclude trailing bytes.
 * Word-aligned input is read in place, while unaligned input is read from a copy. append_message
 * must write the same framing as capnp::messageToFlatArray after any existing bytes. Further tests
 * cover how ReadBudget sizes and charges its allowance, and how read_text charges that budget and
 * rejects invalid UTF-8.
 */
#include "framing.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "support/succeeded.hpp"

namespace qel_package::framing {
namespace {

using test_support::succeeded;

// Little-endian 32-bit fields followed by raw bytes: enough to spell any framing by hand.
Bytes fields(std::initializer_list<std::uint32_t> values, std::size_t zero_bytes_after = 0) {
  Bytes bytes;
  for (const std::uint32_t value : values) {
    // Emits the least significant byte first, so 0x01020304 becomes 04 03 02 01, matching the
    // little-endian framing.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  // Appends the body bytes as zeros, for example one zero word for a null-root segment.
  bytes.resize(bytes.size() + zero_bytes_after, 0);
  return bytes;
}

// A message of segment_count segments of one zero word each (segment 0 holds a null root).
Bytes one_word_segments(std::uint32_t segment_count) {
  // The framing stores the segment count minus one, so 512 segments write 511.
  Bytes bytes = fields({segment_count - 1});
  for (std::uint32_t segment = 0; segment < segment_count; ++segment) {
    const auto size = fields({1});
    bytes.insert(bytes.end(), size.begin(), size.end());
  }
  // The table takes count + 1 four-byte fields. An even count makes that an odd number of fields,
  // so four zero bytes are added to reach a word boundary; two segments give 12 bytes, padded to
  // 16.
  if (segment_count % 2 == 0) bytes.resize(bytes.size() + 4, 0);
  // Each segment is one zero word, and a zero word in segment 0 reads as a null root pointer.
  bytes.resize(bytes.size() + 8 * std::size_t{segment_count}, 0);
  return bytes;
}

// A real message whose root is a text, spread over several segments by a one-word first segment.
Bytes multi_segment_text_message(const char* text) {
  // With a one-word first segment of fixed size, the root pointer fills segment 0 and the text has
  // to go into later segments.
  capnp::MallocMessageBuilder builder(1, capnp::AllocationStrategy::FIXED_SIZE);
  builder.initRoot<capnp::AnyPointer>().setAs<capnp::Text>(text);
  Bytes bytes;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions returning
  // void.
  EXPECT_TRUE(succeeded(append_message(builder, bytes)));
  return bytes;
}

struct FramingCase {
  std::string name;
  Bytes input;
  bool accepted;
};

void PrintTo(const FramingCase& test_case, std::ostream* out) { *out << test_case.name; }

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, ChecksTheSegmentTableAgainstTheInput) {
  const auto& test_case = GetParam();
  const auto result = MessageReader::read(test_case.input);
  if (test_case.accepted) {
    ASSERT_TRUE(result.has_value()) << result.error();
    return;
  }
  // Every rejection, whatever the cause, is reported as a Capnp error of type FAILED with a
  // non-empty description.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(result.error().capnp_error()->type, "FAILED");
  EXPECT_FALSE(result.error().capnp_error()->description.empty());
}

std::vector<FramingCase> framing_cases() {
  // ZeroSegments declares 0xFFFFFFFF, which plus one wraps to zero segments. The segment limit
  // lies between 511 and 512. TableEndsEarly declares three sizes but gives two. OneWordShort
  // declares two words and supplies one. EmptyFirstSegment leaves no room for the root. Three
  // segments make a 16-byte table that needs no padding, and nonzero padding is accepted.
  std::vector<FramingCase> cases = {
      {"Empty", {}, false},
      {"ZeroSegments", fields({0xFFFFFFFF, 1}, 8), false},
      {"FiveHundredTwelveSegments", one_word_segments(512), false},
      {"FiveHundredElevenSegments", one_word_segments(511), true},
      {"TableEndsEarly", fields({2, 1, 1}), false},
      {"TwoSegmentTableWithoutPadding", fields({1, 1, 1}), false},
      {"OneWordShort", fields({0, 2}, 8), false},
      {"SecondSegmentOneWordShort", fields({1, 1, 1, 0}, 8), false},
      {"HugeDeclaredSegment", fields({0, 0xFFFFFFFF}, 300), false},
      {"HugeDeclaredLaterSegments", fields({2, 1, 0xFFFFFFFF, 0xFFFFFFFF}, 300), false},
      {"EmptyFirstSegment", fields({0, 0}, 8), false},
      {"NullRoot", fields({0, 1}, 8), true},
      {"TrailingBytes", fields({0, 1}, 8 + 13), true},
      {"PaddingValueIgnored", fields({1, 1, 1, 0xDEADBEEF}, 16), true},
      {"ThreeSegmentsWithoutPadding", fields({2, 1, 1, 1}, 24), true},
  };
  // One to seven bytes cannot hold even the first table word, which is the count and the first
  // size.
  for (std::size_t length = 1; length < 8; ++length) {
    cases.push_back({"Only" + std::to_string(length) + "Bytes", Bytes(length, 0), false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FramingTest, ::testing::ValuesIn(framing_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Framing, MessageSizeExcludesTrailingBytes) {
  Bytes bytes = multi_segment_text_message("hello, segments");
  const auto message_size = bytes.size();
  // Nine bytes that are not part of the message follow it.
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto reader = MessageReader::read(bytes);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(reader->budget().message_bytes(), message_size);
  EXPECT_EQ(framing::message_size(bytes), message_size);
  EXPECT_EQ(std::string(reader->root<capnp::AnyPointer>().getAs<capnp::Text>().cStr()), "hello, segments");
}

TEST(Framing, ReadsFromAnOddAddressAndKeepsNoReferenceToTheInput) {
  const Bytes message = multi_segment_text_message("unaligned");
  Bytes shifted(message.size() + 1, 0);
  std::memcpy(shifted.data() + 1, message.data(), message.size());
  auto reader = MessageReader::read(std::span<const std::uint8_t>(shifted).subspan(1));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  // The source is overwritten after the read, so reading the text correctly shows the reader works
  // on its own copy.
  std::fill(shifted.begin(), shifted.end(), 0xFF);
  EXPECT_EQ(std::string(reader->root<capnp::AnyPointer>().getAs<capnp::Text>().cStr()), "unaligned");
}

TEST(Framing, ReadsWordAlignedInputInPlace) {
  const Bytes message = multi_segment_text_message("in place");
  // Reading in place needs word alignment, so the test asserts it of the vector's buffer rather
  // than assuming it.
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(message.data()) % alignof(capnp::word), 0U);
  auto reader = MessageReader::read(message);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  const auto text = reader->root<capnp::AnyPointer>().getAs<capnp::Text>();
  EXPECT_EQ(std::string(text.cStr()), "in place");
  // The text is read from the caller's bytes, not from a copy.
  EXPECT_GE(reinterpret_cast<const std::uint8_t*>(text.begin()), message.data());
  EXPECT_LT(reinterpret_cast<const std::uint8_t*>(text.begin()), message.data() + message.size());
}

TEST(Framing, AppendWritesTheStandardFramingAfterExistingBytes) {
  capnp::MallocMessageBuilder builder(1, capnp::AllocationStrategy::FIXED_SIZE);
  builder.initRoot<capnp::AnyPointer>().setAs<capnp::Text>("a text long enough for a second segment");
  // More than one segment, so the table written has several sizes and padding rules apply.
  ASSERT_GT(builder.getSegmentsForOutput().size(), 1U);

  Bytes output = {0xAA, 0xBB, 0xCC};
  ASSERT_TRUE(succeeded(append_message(builder, output)));
  const auto expected = capnp::messageToFlatArray(builder);
  const auto expected_bytes = expected.asBytes();
  ASSERT_EQ(output.size(), 3 + expected_bytes.size());
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 3), (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_TRUE(std::equal(expected_bytes.begin(), expected_bytes.end(), output.begin() + 3));

  // A second append lands directly after the first and leaves the first intact.
  ASSERT_TRUE(succeeded(append_message(builder, output)));
  EXPECT_TRUE(std::equal(expected_bytes.begin(), expected_bytes.end(), output.begin() + 3 + expected_bytes.size()));
}

TEST(ReadBudget, AllowsAMultipleOfTheMessageBytesAndAFixedAmount) {
  const std::uint64_t message_bytes = 1000;
  // For 1000 message bytes this is BYTES_PER_MESSAGE_BYTE * 1000 + FIXED_BYTES. 1000 records of 24
  // bytes plus the remainder use it exactly, so one more byte must fail.
  const std::uint64_t allowance = ReadBudget::BYTES_PER_MESSAGE_BYTE * message_bytes + ReadBudget::FIXED_BYTES;
  EXPECT_EQ(ReadBudget::allowance(message_bytes), allowance);
  ReadBudget budget(message_bytes);
  struct Record {
    char bytes[24];
  };
  EXPECT_TRUE(succeeded(budget.charge_records<Record>(1000)));
  EXPECT_TRUE(succeeded(budget.charge_bytes(allowance - 24 * 1000)));
  const auto exhausted = budget.charge_bytes(1);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(exhausted.error().capnp_error()->description,
            "message declares more content than its size allows (read budget exhausted)");
}

TEST(ReadBudget, ChargesRecordsBySizeBeforeAnyIsBuilt) {
  // 2^29 - 1 records of 32 bytes: 16 GiB, far beyond a tiny message's allowance, with no overflow.
  ReadBudget budget(64);
  struct Record {
    char bytes[32];
  };
  EXPECT_FALSE(budget.charge_records<Record>((std::uint64_t{1} << 29) - 1).has_value());
  // A count whose size overflows 64 bits fails too.
  ReadBudget large(std::uint64_t{1} << 40);
  // 2^60 records of 32 bytes is 2^65 bytes, which overflows 64 bits, and must fail even with a
  // 2^40-byte message's budget.
  EXPECT_FALSE(large.charge_records<Record>(std::uint64_t{1} << 60).has_value());
}

TEST(ReadBudget, SaturatesForHugeMessages) {
  // The allowance saturates at the maximum instead of wrapping around.
  EXPECT_EQ(ReadBudget::allowance(~std::uint64_t{0}), ~std::uint64_t{0});
  ReadBudget budget(~std::uint64_t{0});
  EXPECT_TRUE(succeeded(budget.charge_bytes(std::uint64_t{1} << 62)));
}

TEST(ReadText, ChargesTheBudgetAndChecksUtf8) {
  capnp::MallocMessageBuilder builder;
  builder.initRoot<capnp::AnyPointer>().setAs<capnp::Text>("abc\xFF");
  const auto text = builder.getRoot<capnp::AnyPointer>().asReader().getAs<capnp::Text>();
  // A budget for zero message bytes still has FIXED_BYTES, so the failure here comes from the
  // UTF-8 check and not from the budget.
  ReadBudget budget(0);
  const auto result = read_text(text, budget);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Utf8);
  // "abc" is valid, so the error is reported at offset 3, where 0xFF appears.
  EXPECT_EQ(result.error().utf8_error()->valid_up_to, 3U);

  ReadBudget tiny(0);
  // Leaves one byte, too little to charge "ok", so the failure is of the Capnp kind rather than
  // Utf8.
  ASSERT_TRUE(succeeded(tiny.charge_bytes(ReadBudget::FIXED_BYTES - 1)));
  capnp::MallocMessageBuilder valid;
  valid.initRoot<capnp::AnyPointer>().setAs<capnp::Text>("ok");
  const auto exhausted = read_text(valid.getRoot<capnp::AnyPointer>().asReader().getAs<capnp::Text>(), tiny);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().kind(), PackageError::Kind::Capnp);
}

}  // namespace
}  // namespace qel_package::framing
