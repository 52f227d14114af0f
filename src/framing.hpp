#pragma once
// One Cap'n Proto message in the standard unpacked stream framing, for all three formats:
//
//   u32 segment count - 1 | u32 size of segment 0 in words | u32 sizes of segments 1.. |
//   u32 zero padding when the segment count is even | the words of each segment in order
//
// All little-endian. Bytes after the last segment are not part of the message.
// Every size is checked against the bytes actually present before memory is set aside.

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/array.h>

#include "qel_package/application.hpp"
#include "qel_package/error.hpp"

namespace qel_package::framing {

// Work a single read may do, in proportion to the message's own size. Readers charge every
// list element they turn into a record and every byte they copy out of the message; an
// honest message never meets the limit, while shared pointers or zero-sized list elements
// in a short hostile message exhaust it before records are built.
class ReadBudget {
 public:
  explicit ReadBudget(std::uint64_t message_words) noexcept;
  [[nodiscard]] Result<void> charge_elements(std::uint64_t count) noexcept;
  [[nodiscard]] Result<void> charge_bytes(std::uint64_t bytes) noexcept;

 private:
  std::uint64_t remaining_;  // in elements; a byte costs 1/8 of an element (one word per 8 bytes)
};

// A message read from the front of the caller's bytes. Word-aligned bytes are read in place
// and must outlive the MessageReader (every reader copies out what it keeps before it
// returns, so nothing borrows the caller's input afterwards); bytes at any other address are
// copied once into word-aligned memory owned here.
class MessageReader {
 public:
  [[nodiscard]] static Result<MessageReader> read(std::span<const std::uint8_t> input);

  // The root struct. Throws kj::Exception on a bad root pointer: call it inside guard().
  template <class Root>
  [[nodiscard]] typename Root::Reader root() {
    return reader_->getRoot<Root>();
  }
  [[nodiscard]] ReadBudget& budget() noexcept { return budget_; }
  // Size of the message in bytes, framing included.
  [[nodiscard]] std::uint64_t message_bytes() const noexcept { return message_bytes_; }

 private:
  MessageReader(kj::Array<capnp::word> copy, kj::ArrayPtr<const capnp::word> words, std::uint64_t message_bytes);
  kj::Array<capnp::word> copy_;  // empty when the message is read in place
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
  ReadBudget budget_;
  std::uint64_t message_bytes_;
};

// Runs body, converting every exception of the message runtime into Capnp and an
// allocation failure into Invalid, so that nothing escapes the library.
// body returns Result<T>.
template <class Body>
[[nodiscard]] auto guard(Body&& body) noexcept -> decltype(body());

// Appends the framed message to output in one final step (output untouched on failure).
[[nodiscard]] Result<void> append_message(capnp::MessageBuilder& builder, Bytes& output) noexcept;

// One whole read: the message from the front of input, then convert(root, budget), which
// returns Result<T>; every exception of the runtime becomes an error.
template <class Root, class Convert>
[[nodiscard]] auto read_message(std::span<const std::uint8_t> input, Convert&& convert) noexcept
    -> decltype(convert(std::declval<typename Root::Reader>(), std::declval<ReadBudget&>()));

// One whole write: fill(root) builds the message, which is then appended to output. fill
// returns nothing or Result<T>; the result is fill's, once the message is appended.
template <class Root, class Fill>
[[nodiscard]] auto write_message(Bytes& output, Fill&& fill) noexcept;

// Validates text as UTF-8 and copies it out (charging its bytes against the budget).
[[nodiscard]] Result<std::string> read_text(capnp::Text::Reader text, ReadBudget& budget);

}  // namespace qel_package::framing

#include "framing_guard.hpp"
