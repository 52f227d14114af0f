#pragma once
// Fields between records and messages, shared by the report writers and readers.
//
// Texts: a record's text is stored with its length, so that a zero byte inside it survives
// (the runtime's conversion from std::string would stop at the first zero byte).
// Writing: a message list counts fewer than 2^29 elements and the runtime takes the count as
// a 32-bit number, so a longer vector would be silently truncated; it is refused instead.
// Reading: the elements of a list are charged against the read's budget before any record is
// built, then converted in stored order; the first failing element ends the read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <capnp/blob.h>

#include "framing.hpp"
#include "qel_package/error.hpp"
#include "try.hpp"

namespace qel_package::message_fields {

[[nodiscard]] inline capnp::Text::Reader as_text(const std::string& text) noexcept {
  return capnp::Text::Reader(text.data(), text.size());
}

inline constexpr std::uint64_t MAX_LIST_ELEMENTS = (std::uint64_t{1} << 29) - 1;

[[nodiscard]] inline Result<std::uint32_t> element_count(std::size_t size) {
  if (size > MAX_LIST_ELEMENTS) {
    return std::unexpected(PackageError::invalid("list of " + std::to_string(size) +
                                                 " elements exceeds the message limit of " +
                                                 std::to_string(MAX_LIST_ELEMENTS)));
  }
  return static_cast<std::uint32_t>(size);
}

// init(count) creates the message list; fill(record, element) stores one record.
template <class Record, class Init, class Fill>
[[nodiscard]] Result<void> write_records(const std::vector<Record>& records, Init&& init, Fill&& fill) {
  QEL_ASSIGN_OR_RETURN(const std::uint32_t count, element_count(records.size()));
  auto list = init(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    QEL_TRY(fill(records[index], list[index]));
  }
  return {};
}

// convert(element) returns Result<Record>.
template <class Record, class List, class Convert>
[[nodiscard]] Result<std::vector<Record>> read_records(List list, framing::ReadBudget& budget, Convert&& convert) {
  QEL_TRY(budget.charge_elements(list.size()));
  std::vector<Record> records;
  records.reserve(list.size());
  for (auto element : list) {
    QEL_ASSIGN_OR_RETURN(Record record, convert(element));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace qel_package::message_fields
