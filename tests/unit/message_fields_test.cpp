/*
 * Checks two message helpers: element_count accepts sizes below 2^29 and returns an Invalid error
 * from 2^29 upward, and as_text keeps embedded zero bytes.
 */
#include "message_fields.hpp"

#include <cstddef>
#include <limits>

#include <gtest/gtest.h>

namespace qel_package::message_fields {
namespace {

TEST(MessageFields, ListCountsStopBelowTheFormatLimit) {
  EXPECT_EQ(element_count(0), 0u);
  EXPECT_EQ(element_count((std::size_t{1} << 29) - 1), (std::uint32_t{1} << 29) - 1);
  // 2^29 is the first size rejected, one past the largest accepted count, 2^29 - 1.
  for (const std::size_t size : {std::size_t{1} << 29, std::size_t{1} << 32, std::numeric_limits<std::size_t>::max()}) {
    const auto count = element_count(size);
    ASSERT_FALSE(count.has_value()) << size;
    EXPECT_EQ(count.error().kind(), PackageError::Kind::Invalid);
  }
  EXPECT_EQ(*element_count(std::size_t{1} << 29).error().invalid_message(),
            "list of 536870912 elements exceeds the message limit of 536870911");
}

TEST(MessageFields, TextsKeepTheirZeroBytes) {
  const std::string text("a\0b", 3);
  // The size stays 3, so the text does not stop at the zero byte.
  EXPECT_EQ(as_text(text).size(), 3u);
}

}  // namespace
}  // namespace qel_package::message_fields
