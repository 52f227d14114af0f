#pragma once
// Checks shared by the self-check scenarios. Each ends the scenario at once when it fails
// and puts the debug forms of what went wrong into the failure report.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qel_package/error.hpp"

namespace tests {

// A byte string compared by value and shown in its debug form, e.g. [1, 2, 3].
struct ByteString {
  std::vector<std::uint8_t> bytes;
  explicit ByteString(std::span<const std::uint8_t> from) : bytes(from.begin(), from.end()) {}
  bool operator==(const ByteString&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const ByteString& value) {
    out << '[';
    for (std::size_t i = 0; i < value.bytes.size(); ++i) out << (i == 0 ? "" : ", ") << unsigned{value.bytes[i]};
    return out << ']';
  }
};

}  // namespace tests

#define QEL_SCENARIO_CONCAT_INNER(a, b) a##b
#define QEL_SCENARIO_CONCAT(a, b) QEL_SCENARIO_CONCAT_INNER(a, b)

// Requires expr (a Result<T>) to succeed; otherwise fails with the error's debug form.
#define ASSERT_OK(expr)                                                               \
  do {                                                                                \
    if (const auto& scenario_result_ = (expr); !scenario_result_) {                   \
      FAIL() << #expr << " failed with " << scenario_result_.error();                 \
    }                                                                                 \
  } while (false)

// Requires expr (a Result<T>) to succeed and moves its value into lhs (a declaration or a name).
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  ASSERT_OK_AND_ASSIGN_IMPL(QEL_SCENARIO_CONCAT(scenario_result_, __LINE__), lhs, expr)
#define ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                              \
  if (!tmp) FAIL() << #expr << " failed with " << tmp.error();    \
  lhs = std::move(*tmp)

// Requires expr (a std::optional<T>) to hold a value and moves it into lhs.
#define ASSERT_SOME_AND_ASSIGN(lhs, expr) \
  ASSERT_SOME_AND_ASSIGN_IMPL(QEL_SCENARIO_CONCAT(scenario_optional_, __LINE__), lhs, expr)
#define ASSERT_SOME_AND_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp) FAIL() << #expr << " returned none";    \
  lhs = std::move(*tmp)
