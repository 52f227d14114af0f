#pragma once
// Propagation helpers over std::expected, in the manner of ARROW_ASSIGN_OR_RAISE.

#include <expected>
#include <utility>

#define QEL_CONCAT_INNER(a, b) a##b
#define QEL_CONCAT(a, b) QEL_CONCAT_INNER(a, b)

// Evaluates expr (a Result<T>); on error returns the error from the enclosing function.
#define QEL_TRY(expr)                                                \
  do {                                                               \
    auto&& qel_try_result_ = (expr);                                 \
    if (!qel_try_result_) {                                          \
      return std::unexpected(std::move(qel_try_result_).error());    \
    }                                                                \
  } while (false)

// Declares or assigns lhs from the value of expr (a Result<T>), or returns its error.
#define QEL_ASSIGN_OR_RETURN(lhs, expr) QEL_ASSIGN_OR_RETURN_IMPL(QEL_CONCAT(qel_result_, __LINE__), lhs, expr)
#define QEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)        \
  auto tmp = (expr);                                     \
  if (!tmp) {                                            \
    return std::unexpected(std::move(tmp).error());      \
  }                                                      \
  lhs = std::move(*tmp)
