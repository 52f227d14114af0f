/*
 * Checks that each PackageError factory yields the expected kind, debug string and message, and
 * that only the accessor for that kind returns a payload. The cases are fed through a
 * parameterized suite. Separate tests read back the payload fields, confirm that building, copying
 * and wrapping an out-of-memory error allocates nothing, and confirm how the kind enum prints. The
 * debug strings compared against come from the support helper debug_string.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "qel_package/error.hpp"
#include "support/allocation_meter.hpp"
#include "support/debug_string.hpp"

namespace qel_package {
namespace {

using test_support::debug_string;

// One row of the parameterized suite. make builds the error freshly for each test, and the other
// fields hold what that error must report.
struct ErrorCase {
  std::string name;
  std::function<PackageError()> make;
  PackageError::Kind kind;
  std::string debug_form;
  std::string message;
  // Lets gtest print a failing case by its name instead of dumping the struct's bytes, which
  // include a std::function.
  friend void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }
};

class PackageErrorKinds : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PackageErrorKinds, KindDebugFormAndMessage) {
  const auto& c = GetParam();
  const PackageError error = c.make();
  EXPECT_EQ(error.kind(), c.kind);
  EXPECT_EQ(debug_string(error), c.debug_form);
  EXPECT_EQ(error.message(), c.message);
}

// For every case exactly one of the five accessors is non-null. OutOfMemory, for example, has kind
// Invalid, so only invalid_message() may return a pointer.
TEST_P(PackageErrorKinds, OnlyTheOwnPayloadIsAccessible) {
  const PackageError error = GetParam().make();
  const auto kind = error.kind();
  EXPECT_EQ(error.capnp_error() != nullptr, kind == PackageError::Kind::Capnp);
  EXPECT_EQ(error.io_error() != nullptr, kind == PackageError::Kind::Io);
  EXPECT_EQ(error.utf8_error() != nullptr, kind == PackageError::Kind::Utf8);
  EXPECT_EQ(error.schema_enum_error() != nullptr, kind == PackageError::Kind::SchemaEnum);
  EXPECT_EQ(error.invalid_message() != nullptr, kind == PackageError::Kind::Invalid);
}

// Rows to note: OutOfMemory reports as Invalid with the text "out of memory". A utf8 error with no
// error length gives the "incomplete" message. InvalidQuoted shows that the debug form escapes
// quotes, backslashes and newlines while message() keeps the raw characters. The last lambda names
// each instantiated test after its case, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, PackageErrorKinds,
    ::testing::Values(
        ErrorCase{"Capnp", [] { return PackageError::capnp("FAILED", "Message ends prematurely"); },
                  PackageError::Kind::Capnp,
                  R"(Capnp(CapnpError { type: "FAILED", description: "Message ends prematurely" }))",
                  "Message ends prematurely"},
        ErrorCase{"Io", [] { return PackageError::io("Unknown frame descriptor"); }, PackageError::Kind::Io,
                  R"(Io(IoError { kind: Other, message: "Unknown frame descriptor" }))", "Unknown frame descriptor"},
        ErrorCase{"Utf8", [] { return PackageError::utf8(3, 1); }, PackageError::Kind::Utf8,
                  "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })",
                  "invalid utf-8 sequence of 1 bytes from index 3"},
        ErrorCase{"Utf8Incomplete", [] { return PackageError::utf8(7, std::nullopt); }, PackageError::Kind::Utf8,
                  "Utf8(Utf8Error { valid_up_to: 7, error_len: None })", "incomplete utf-8 byte sequence from index 7"},
        ErrorCase{"SchemaEnum", [] { return PackageError::schema_enum(65535); }, PackageError::Kind::SchemaEnum,
                  "SchemaEnum(NotInSchema(65535))", "enum value 65535 is not in the schema"},
        ErrorCase{"Invalid", [] { return PackageError::invalid("application has no tiles"); },
                  PackageError::Kind::Invalid, R"(Invalid("application has no tiles"))", "application has no tiles"},
        ErrorCase{"OutOfMemory", [] { return PackageError::out_of_memory(); }, PackageError::Kind::Invalid,
                  R"(Invalid("out of memory"))", "out of memory"},
        ErrorCase{"InvalidQuoted", [] { return PackageError::invalid("bad \"name\"\\\n"); },
                  PackageError::Kind::Invalid, R"(Invalid("bad \"name\"\\\n"))", "bad \"name\"\\\n"}),
    [](const auto& info) { return info.param.name; });

// valid_up_to is checked at 1 << 40 to show the offset survives past 32 bits. An io error built
// from text alone gets the kind "Other".
TEST(PackageError, PayloadsCarryTheirValues) {
  const auto capnp = PackageError::capnp("DISCONNECTED", "gone");
  EXPECT_EQ(capnp.capnp_error()->type, "DISCONNECTED");
  EXPECT_EQ(capnp.capnp_error()->description, "gone");

  const auto io = PackageError::io("Corrupted block detected");
  EXPECT_EQ(io.io_error()->kind, "Other");
  EXPECT_EQ(io.io_error()->message, "Corrupted block detected");

  const auto utf8 = PackageError::utf8(1ULL << 40, 2);
  EXPECT_EQ(utf8.utf8_error()->valid_up_to, 1ULL << 40);
  EXPECT_EQ(utf8.utf8_error()->error_len, std::optional<std::uint8_t>(2));

  EXPECT_EQ(PackageError::schema_enum(4).schema_enum_error()->value, 4);
}

// What a catch of std::bad_alloc returns must not need memory itself.
TEST(PackageError, OutOfMemoryAllocatesNothing) {
  // The meter counts every allocation from here on, including the copy and the move into
  // std::unexpected below.
  const testing::AllocationMeter meter;
  const PackageError error = PackageError::out_of_memory();
  PackageError copy = error;
  const Result<void> result = std::unexpected(std::move(copy));
  const std::uint64_t allocated = meter.total_bytes();
  EXPECT_EQ(allocated, 0u);
  ASSERT_NE(result.error().invalid_message(), nullptr);
  EXPECT_EQ(*result.error().invalid_message(), "out of memory");
}

// Each Kind enumerator prints as its bare name.
TEST(PackageError, KindNamesPrint) {
  EXPECT_EQ(debug_string(PackageError::Kind::Capnp), "Capnp");
  EXPECT_EQ(debug_string(PackageError::Kind::Io), "Io");
  EXPECT_EQ(debug_string(PackageError::Kind::Utf8), "Utf8");
  EXPECT_EQ(debug_string(PackageError::Kind::SchemaEnum), "SchemaEnum");
  EXPECT_EQ(debug_string(PackageError::Kind::Invalid), "Invalid");
}

}  // namespace
}  // namespace qel_package
