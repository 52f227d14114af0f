/*
 * Checks that the Cap'n Proto reader options leave traversal unbounded and cap nesting at 64.
 */
#include <gtest/gtest.h>

#include "qel_package/reader_options.hpp"

TEST(ReaderOptions, HasNoTraversalLimitAndNestingLimit64) {
  const auto options = qel_package::capnp_reader_options();
  EXPECT_EQ(options.traversalLimitInWords, UINT64_MAX);
  EXPECT_EQ(options.nestingLimit, 64);
}
