/*
 * Helpers for crafting report messages in tests. They frame a builder into bytes, make text and
 * pointer contents that a reader must refuse, read raw values from a struct's data section, and
 * reduce a PackageError to the single detail that a failure table compares.
 */
#include "support/report_messages.hpp"

#include <gtest/gtest.h>

#include "framing.hpp"

namespace qel_package::test_support {

Bytes frame(capnp::MessageBuilder& builder) {
  Bytes bytes;
  // A framing failure is recorded as a non-fatal test failure, and whatever bytes were appended
  // are still returned.
  const auto appended = framing::append_message(builder, bytes);
  EXPECT_TRUE(appended.has_value()) << appended.error();
  return bytes;
}

capnp::List<capnp::AnyStruct>::Reader struct_list(capnp::AnyPointer::Reader pointer) {
  return pointer.getAs<capnp::AnyList>().as<capnp::List<capnp::AnyStruct>>();
}

capnp::Text::Reader invalid_utf8() {
  static constexpr char bytes[] = "ok\xff";
  // A length of 3 leaves out the array's own terminating zero, so the text ends with the 0xff
  // byte.
  return capnp::Text::Reader(bytes, 3);
}

// One data word and no pointers.
void point_at_struct(capnp::AnyPointer::Builder pointer) { pointer.initAsAnyStruct(1, 0); }

void point_at_unterminated_text(capnp::AnyPointer::Builder pointer) {
  static constexpr capnp::byte bytes[] = {'a', 'b', 'c'};
  // Stored as Data, which adds no zero byte after the three letters.
  pointer.setAs<capnp::Data>(capnp::Data::Reader(bytes, sizeof bytes));
}

std::uint64_t data_value(capnp::AnyStruct::Reader item, std::size_t offset, std::size_t width) {
  const auto data = item.getDataSection();
  std::uint64_t value = 0;
  // Walks down from the highest byte, so the byte at offset + width - 1 ends up most significant.
  // For example, bytes 08 07 at width 2 give 0x0708.
  for (std::size_t index = width; index-- > 0;) value = value << 8 | data[offset + index];
  return value;
}

std::string error_detail(const PackageError& error) {
  switch (error.kind()) {
    case PackageError::Kind::Invalid: return *error.invalid_message();
    case PackageError::Kind::SchemaEnum: return std::to_string(error.schema_enum_error()->value);
    case PackageError::Kind::Utf8: return std::to_string(error.utf8_error()->valid_up_to);
    case PackageError::Kind::Capnp: return error.capnp_error()->description;
    case PackageError::Kind::Io: return error.io_error()->message;
  }
  // Reached only for a kind outside the five handled here.
  return {};
}

}  // namespace qel_package::test_support
