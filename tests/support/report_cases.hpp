#pragma once
// Table-driven tests that both report formats share: a report written into an empty buffer
// and read back, and a crafted message that one case damages before it is read.

#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "qel_package/application.hpp"
#include "qel_package/error.hpp"
#include "support/report_messages.hpp"

namespace qel_package::test_support {

template <class Report>
struct RoundTripCase {
  std::string name;
  Report report;
};

template <class Report>
void PrintTo(const RoundTripCase<Report>& test_case, std::ostream* out) {
  *out << test_case.name;
}

// Writes report into an empty buffer; both the write and the read of that buffer must
// succeed, and the report read must equal the one written.
template <class Report>
void expect_round_trip(const Report& report) {
  Bytes bytes;
  const auto written = report.write(bytes);
  ASSERT_TRUE(written.has_value()) << written.error();
  const auto read = Report::read(bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, report);
}

// Crafted is a valid message (a default-constructible fixture with a public `builder`) that
// damage spoils before it is read.
template <class Crafted>
struct FailureCase {
  std::string name;
  std::function<void(Crafted&)> damage;
  PackageError::Kind kind;
  std::string detail;  // see error_detail; empty: any Capnp description
};

template <class Crafted>
void PrintTo(const FailureCase<Crafted>& test_case, std::ostream* out) {
  *out << test_case.name;
}

// Reads the damaged message as a Report: the read must fail with the case's kind and, when
// the case names one, its detail.
template <class Report, class Crafted>
void expect_read_failure(const FailureCase<Crafted>& test_case) {
  Crafted crafted;
  test_case.damage(crafted);
  const auto read = Report::read(frame(crafted.builder));
  ASSERT_FALSE(read.has_value()) << *read;
  EXPECT_EQ(read.error().kind(), test_case.kind) << read.error();
  if (!test_case.detail.empty()) EXPECT_EQ(error_detail(read.error()), test_case.detail);
}

}  // namespace qel_package::test_support
