#pragma once
// Crafting report messages for tests: framing a builder, damaged texts and pointers, raw
// struct bytes, and a short description of an error to compare against a table.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <capnp/any.h>
#include <capnp/message.h>

#include "qel_package/application.hpp"
#include "qel_package/error.hpp"

namespace qel_package::test_support {

// The builder's message in the standard framing.
[[nodiscard]] Bytes frame(capnp::MessageBuilder& builder);

// Text bytes "ok" followed by a byte that starts no UTF-8 sequence: valid up to 2.
[[nodiscard]] capnp::Text::Reader invalid_utf8();

// The raw view of a generated struct builder, to reach its sections directly.
template <class Builder>
[[nodiscard]] capnp::AnyStruct::Builder raw(Builder builder) {
  return capnp::AnyStruct::Builder(std::move(builder));
}

// A pointer read as a struct list of any element size.
[[nodiscard]] capnp::List<capnp::AnyStruct>::Reader struct_list(capnp::AnyPointer::Reader pointer);

// Makes pointer hold what no Text or list field accepts: a struct pointer.
void point_at_struct(capnp::AnyPointer::Builder pointer);
// Makes pointer hold a byte list without the closing zero byte that a Text needs.
void point_at_unterminated_text(capnp::AnyPointer::Builder pointer);

// The little-endian unsigned value of width bytes at offset of a struct's data section.
[[nodiscard]] std::uint64_t data_value(capnp::AnyStruct::Reader item, std::size_t offset, std::size_t width);

// What a table of reader failures compares: the Invalid message, the SchemaEnum raw value,
// the Utf8 valid prefix length, or the Capnp description.
[[nodiscard]] std::string error_detail(const PackageError& error);

}  // namespace qel_package::test_support
