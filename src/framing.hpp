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

#include "checked.hpp"
#include "qel_package/application.hpp"
#include "qel_package/error.hpp"

namespace qel_package::framing {

// What a single read may build, in bytes, in proportion to the message's own size. Readers
// charge every list they turn into records (its count times the record's size, before any
// record is built) and every byte of text or data they copy out of the message; a read that
// would build more fails at once. The allowance is BYTES_PER_MESSAGE_BYTE bytes per byte of
// the message (segment table included) plus FIXED_BYTES.
class ReadBudget {
 public:
  // An honest list element takes at least one word unless all its fields hold their defaults,
  // and no record is larger than 18 times that (a host call of one data word becomes a
  // 144-byte record); read_records checks this for every record type it builds. Copied text
  // and data take no more bytes than they occupy in the message.
  static constexpr std::uint64_t BYTES_PER_MESSAGE_BYTE = 24;
  // Records whose fields all hold their defaults take no words at all in the canonical
  // encoding: any message may build this much of them (some 58,000 host calls, or 262,000
  // host slices) whatever its size. Kept small because a message of a few bytes can always
  // ask for all of it: building 8 MiB of records takes milliseconds, or a few tenths of a
  // second under the sanitizers.
  static constexpr std::uint64_t FIXED_BYTES = std::uint64_t{8} << 20;

  explicit ReadBudget(std::uint64_t message_bytes) noexcept;
  // What a message of message_bytes bytes may build (saturating).
  [[nodiscard]] static std::uint64_t allowance(std::uint64_t message_bytes) noexcept;
  // Size of the message in bytes, framing included: what every other bound of a read follows.
  [[nodiscard]] std::uint64_t message_bytes() const noexcept { return message_bytes_; }

  // count records of type Record (saturating, so that a count no message can hold fails).
  template <class Record>
  [[nodiscard]] Result<void> charge_records(std::uint64_t count) noexcept {
    return charge_bytes(checked::mul<std::uint64_t>(count, sizeof(Record)).value_or(~std::uint64_t{0}));
  }
  [[nodiscard]] Result<void> charge_bytes(std::uint64_t bytes) noexcept;

 private:
  std::uint64_t remaining_;  // in bytes
  std::uint64_t message_bytes_;
};

// Capnp: "message declares more content than its size allows (read budget exhausted)".
[[nodiscard]] PackageError budget_exhausted();

// The size in bytes of the message at the front of input, framing included, once its segment
// table has been checked against the bytes present; bytes after it are not counted.
[[nodiscard]] Result<std::uint64_t> message_size(std::span<const std::uint8_t> input);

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

 private:
  MessageReader(kj::Array<capnp::word> copy, kj::ArrayPtr<const capnp::word> words, std::uint64_t message_bytes);
  kj::Array<capnp::word> copy_;  // empty when the message is read in place
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
  ReadBudget budget_;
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
