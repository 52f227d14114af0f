#pragma once
// Building blocks of the one-line debug forms that every record and PackageError print:
//
//   Type { field: value, other: [1, 2] }     a record, fields in declaration order
//   "te\"xt"                                  a text, quoted and escaped
//   [a, b]  []                                a list, byte string or digest
//   Some(1)  None                             an optional value
//   {[1, 2]: 0}  {}                           a map
//
// Values are streamed straight to the output; nothing is assembled in between. Numbers are
// decimal whatever the stream's flags (std::hex, std::showpos ...) and locale, and the flags are
// left as the caller set them.

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qel_package::debug_form {

// Writes text between double quotes; `"` and `\` get a backslash, control characters are
// written as escapes (\n, \r, \t, \0, otherwise \u{hex}).
void write_text(std::ostream& out, std::string_view text);

template <class T>
void write_value(std::ostream& out, const T& value);

// Writes an integer in decimal, without consulting the stream's flags or locale.
template <std::integral T>
void write_decimal(std::ostream& out, T value) {
  std::array<char, 24> digits;  // a 64-bit value in decimal, with its sign, takes at most 20
  const char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.write(digits.data(), end - digits.data());
}

// Writes the elements of a range between square brackets, separated by ", ".
template <class Range>
void write_list(std::ostream& out, const Range& range) {
  out << '[';
  bool first = true;
  for (const auto& element : range) {
    if (!first) out << ", ";
    first = false;
    write_value(out, element);
  }
  out << ']';
}

template <class T>
void write_optional(std::ostream& out, const std::optional<T>& value) {
  if (!value) {
    out << "None";
    return;
  }
  out << "Some(";
  write_value(out, *value);
  out << ')';
}

// Writes the entries of a map between braces as `key: value`, separated by ", ", in the
// map's own order.
template <class Map>
void write_map(std::ostream& out, const Map& map) {
  out << '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out << ", ";
    first = false;
    write_value(out, key);
    out << ": ";
    write_value(out, value);
  }
  out << '}';
}

// The debug form of one value: numbers in decimal (bytes too, never as characters), texts
// quoted, maps as maps, vectors and arrays as lists, optionals as Some/None, records through operator<<.
template <class T>
void write_value(std::ostream& out, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::integral<T>) {
    write_decimal(out, value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    write_text(out, value);
  } else if constexpr (requires { typename T::value_type; value.has_value(); }) {
    write_optional(out, value);
  } else if constexpr (requires { typename T::mapped_type; }) {
    write_map(out, value);
  } else if constexpr (requires { value.begin(); value.end(); }) {
    write_list(out, value);
  } else {
    out << value;
  }
}

// Writes `Type { name: value, ... }`. Construct, add each field in declaration order, finish.
class StructWriter {
 public:
  StructWriter(std::ostream& out, std::string_view type_name) : out_(out) { out_ << type_name << " {"; }

  template <class T>
  StructWriter& field(std::string_view name, const T& value) {
    begin_field(name);
    write_value(out_, value);
    return *this;
  }

  // For a field whose form is not the plain value form (a map, a bare name): the caller
  // writes the value to the returned stream.
  std::ostream& begin_field(std::string_view name) {
    out_ << (first_ ? " " : ", ") << name << ": ";
    first_ = false;
    return out_;
  }

  std::ostream& finish() { return out_ << (first_ ? "}" : " }"); }

 private:
  std::ostream& out_;
  bool first_ = true;
};

}  // namespace qel_package::debug_form
