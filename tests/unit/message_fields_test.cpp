#include "message_fields.hpp"

#include <cstddef>
#include <limits>

#include <gtest/gtest.h>

namespace qel_package::message_fields {
namespace {

TEST(MessageFields, ListCountsStopBelowTheFormatLimit) {
  EXPECT_EQ(list_size(0), 0u);
  EXPECT_EQ(list_size((std::size_t{1} << 29) - 1), (std::uint32_t{1} << 29) - 1);
  for (const std::size_t size : {std::size_t{1} << 29, std::size_t{1} << 32, std::numeric_limits<std::size_t>::max()}) {
    const Result<void> refused = framing::guard([&]() -> Result<void> {
      (void)list_size(size);
      return {};
    });
    ASSERT_FALSE(refused.has_value()) << size;
    EXPECT_EQ(refused.error().kind(), PackageError::Kind::Capnp);
    EXPECT_NE(refused.error().message().find("list has too many elements for a message"), std::string::npos);
  }
}

TEST(MessageFields, TextsKeepTheirZeroBytes) {
  const std::string text("a\0b", 3);
  EXPECT_EQ(as_text(text).size(), 3u);
}

}  // namespace
}  // namespace qel_package::message_fields
