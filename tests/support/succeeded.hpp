#pragma once
// An assertion that a Result holds a value, which on failure shows the error's debug form:
// ASSERT_TRUE(succeeded(report.write(bytes))).

#include <gtest/gtest.h>

#include "qel_package/error.hpp"
#include "support/debug_string.hpp"

namespace qel_package::test_support {

template <class T>
[[nodiscard]] ::testing::AssertionResult succeeded(const Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << debug_string(result.error());
}

}  // namespace qel_package::test_support
