#pragma once
// Fields between records and messages, shared by the package and report writers and readers.
//
// Texts: a record's text is stored with its length, so that a zero byte inside it survives
// (the runtime's conversion from std::string would stop at the first zero byte). A C++ string
// may hold any bytes while the readers refuse a text that is not UTF-8, so the writers check
// every text they store with the readers' own check (conversions::check_utf8), in the order the
// reader reads them: a write fails with the very error a read would give, and appends nothing.
// Writing: a message list counts fewer than 2^29 elements and the runtime takes the count as
// a 32-bit number, so a longer vector would be silently truncated; it is refused instead.
// Used by all three writers.
// Reading: a list is charged against the read's budget (its count times the record's size)
// before any record is built, then converted in stored order; the first failing element ends
// the read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <span>
#include <string_view>

#include <capnp/blob.h>
#include <capnp/common.h>
#include <capnp/list.h>
#include <kj/debug.h>

#include "framing.hpp"
#include "qel_package/error.hpp"
#include "try.hpp"

namespace qel_package::message_fields {

[[nodiscard]] inline capnp::Text::Reader as_text(std::string_view text) noexcept {
  return capnp::Text::Reader(text.data(), text.size());
}

[[nodiscard]] inline kj::ArrayPtr<const kj::byte> as_data(std::span<const std::uint8_t> bytes) noexcept {
  return kj::ArrayPtr<const kj::byte>(bytes.data(), bytes.size());
}

// A list holds fewer than 2^29 elements. A longer one cannot be framed; it is refused as a
// runtime limit error (Capnp at the writer's guard) rather than silently cut to 32 bits.
inline constexpr std::uint64_t MAX_LIST_ELEMENTS = (std::uint64_t{1} << 29) - 1;

[[nodiscard]] inline std::uint32_t list_size(std::size_t count) {
  KJ_REQUIRE(count <= MAX_LIST_ELEMENTS, "list has too many elements for a message", count);
  return static_cast<std::uint32_t>(count);
}

inline void set_u32_list(capnp::List<std::uint32_t>::Builder output, const std::vector<std::uint32_t>& values) {
  for (std::uint32_t i = 0; i < values.size(); ++i) output.set(i, values[i]);
}

// init(count) creates the message list; fill(record, element) stores one record and returns
// nothing or Result<void>. The one limit of the encoding is the count, checked by list_size; a
// fill that returns Result<void> can refuse a record (a text that is not UTF-8), and the first
// refusal ends the list with its error.
template <class Record, class Init, class Fill>
auto write_records(const std::vector<Record>& records, Init&& init, Fill&& fill) {
  auto list = init(list_size(records.size()));
  if constexpr (std::is_void_v<std::invoke_result_t<Fill&, const Record&, decltype(list[0])>>) {
    for (std::uint32_t index = 0; index < list.size(); ++index) fill(records[index], list[index]);
  } else {
    for (std::uint32_t index = 0; index < list.size(); ++index) {
      if (Result<void> filled = fill(records[index], list[index]); !filled) return filled;
    }
    return Result<void>{};
  }
}

// The fewest message bytes an honest element of a list takes: a number its own size, a struct
// one word (unless all its fields hold their defaults).
template <class Element>
inline constexpr std::uint64_t honest_element_bytes = std::is_arithmetic_v<Element> ? sizeof(Element) : sizeof(capnp::word);

// convert(element) returns Record or Result<Record>.
template <class Record, class List, class Convert>
[[nodiscard]] Result<std::vector<Record>> read_records(List list, framing::ReadBudget& budget, Convert&& convert) {
  using Element = std::remove_cvref_t<decltype(*list.begin())>;
  static_assert(sizeof(Record) <= framing::ReadBudget::BYTES_PER_MESSAGE_BYTE * honest_element_bytes<Element>,
                "an honest message of these records would exhaust the read budget");
  QEL_TRY(budget.charge_records<Record>(list.size()));
  std::vector<Record> records;
  records.reserve(list.size());
  for (auto element : list) {
    if constexpr (std::is_same_v<std::invoke_result_t<Convert&, decltype(element)>, Record>) {
      records.push_back(convert(element));
    } else {
      QEL_ASSIGN_OR_RETURN(Record record, convert(element));
      records.push_back(std::move(record));
    }
  }
  return records;
}

}  // namespace qel_package::message_fields
