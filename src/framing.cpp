/*
 * Reads and writes one Cap'n Proto message in stream framing. check_layout parses the segment
 * table at the front of the input and checks each declared size against the bytes present.
 * message_size and MessageReader::read build on that check; read reads word-aligned input in place
 * and copies other input once into word-aligned memory. append_message works the other way: it
 * builds the table from a MessageBuilder's segments in a fixed buffer, then appends the table and
 * the segments to output. ReadBudget limits what readers may build from one message, and read_text
 * charges copied text to it before checking that the text is UTF-8.
 */
#include "framing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "checked.hpp"
#include "qel_package/reader_options.hpp"
#include "try.hpp"

namespace qel_package::framing {

namespace {

// The stream framing allows at most 511 segments.
constexpr std::uint32_t SEGMENT_LIMIT = 512;
// A Cap'n Proto word is eight bytes; every size in the segment table counts these words.
constexpr std::size_t WORD_BYTES = sizeof(capnp::word);

PackageError framing_error(std::string description) {
  return PackageError::capnp("FAILED", std::move(description));
}

std::uint32_t load_u32(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void store_u32(std::uint8_t* bytes, std::uint32_t value) noexcept {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

// Bytes of the segment table for a number of segments: one 32-bit count, one size per
// segment, padded to whole words.
constexpr std::uint64_t table_bytes(std::uint32_t segment_count) noexcept {
  // One 32-bit count plus one 32-bit size per segment, rounded up to whole words. With 1 segment
  // that is 8 bytes; with 2 segments it is 12 bytes padded to 16; with 3 segments it is exactly
  // 16.
  return (std::uint64_t{segment_count} / 2 + 1) * WORD_BYTES;
}

// What the segment table says, once every size in it has been checked against the input.
struct Layout {
  std::uint64_t table_bytes = 0;
  std::uint64_t total_words = 0;
};

Result<Layout> check_layout(std::span<const std::uint8_t> input) {
  if (input.empty()) return std::unexpected(framing_error("message is empty"));
  if (input.size() < WORD_BYTES) {
    return std::unexpected(framing_error("message ends prematurely in its first word"));
  }
  // Computed in 32 bits on purpose: a first field of 0xFFFFFFFF declares zero segments.
  const std::uint32_t segment_count = load_u32(input.data()) + 1;
  if (segment_count == 0) return std::unexpected(framing_error("message declares zero segments"));
  // The stored count is one less than the real count, so a count of 511 passes and a count of 512
  // fails here.
  if (segment_count >= SEGMENT_LIMIT) {
    return std::unexpected(framing_error("message has too many segments (" + std::to_string(segment_count) +
                                         "; at most 511 are allowed)"));
  }
  Layout layout;
  layout.table_bytes = table_bytes(segment_count);
  // The whole table must be present before any size is read from it. For example, 3 segments need
  // 16 bytes of input.
  if (input.size() < layout.table_bytes) {
    return std::unexpected(framing_error("message ends prematurely in segment table"));
  }
  // At most 511 sizes of 32 bits each: the sum cannot overflow 64 bits.
  const std::uint32_t first_segment_words = load_u32(input.data() + 4);
  layout.total_words = first_segment_words;
  for (std::uint32_t segment = 1; segment < segment_count; ++segment) {
    layout.total_words += load_u32(input.data() + 4 + 4 * std::uint64_t{segment});
  }
  // Integer division drops a trailing partial word, so bytes that do not fill a word never count
  // toward a segment.
  const std::uint64_t words_present = (input.size() - layout.table_bytes) / WORD_BYTES;
  if (layout.total_words > words_present) {
    return std::unexpected(framing_error("message ends prematurely: its segment table declares " +
                                         std::to_string(layout.total_words) + " words but only " +
                                         std::to_string(words_present) + " follow"));
  }
  // Checked only after the total size fits. An empty first segment leaves no word for the root
  // pointer.
  if (first_segment_words == 0) {
    return std::unexpected(framing_error("message has no root pointer: its first segment is empty"));
  }
  return layout;
}

}  // namespace

ReadBudget::ReadBudget(std::uint64_t message_bytes) noexcept
    : remaining_(allowance(message_bytes)), message_bytes_(message_bytes) {}

std::uint64_t ReadBudget::allowance(std::uint64_t message_bytes) noexcept {
  const auto scaled = checked::mul(message_bytes, BYTES_PER_MESSAGE_BYTE);
  // When the product overflows, the allowance saturates at the largest value, and every charge
  // then succeeds.
  if (!scaled) return ~std::uint64_t{0};
  return checked::add(*scaled, FIXED_BYTES).value_or(~std::uint64_t{0});
}

Result<void> ReadBudget::charge_bytes(std::uint64_t bytes) noexcept {
  // A failed charge leaves remaining_ untouched, so a caller that recovers keeps its earlier
  // allowance.
  if (bytes > remaining_) return std::unexpected(budget_exhausted());
  remaining_ -= bytes;
  return {};
}

PackageError budget_exhausted() {
  return framing_error("message declares more content than its size allows (read budget exhausted)");
}

Result<std::uint64_t> message_size(std::span<const std::uint8_t> input) {
  QEL_ASSIGN_OR_RETURN(const Layout layout, check_layout(input));
  // For example, one segment of 3 words gives 8 table bytes plus 24 bytes of content, so 32 bytes.
  // The result is always a multiple of WORD_BYTES.
  return layout.table_bytes + layout.total_words * WORD_BYTES;
}

// Members are initialised in declaration order, so copy_ takes ownership of the buffer before
// reader_ is built over words.
MessageReader::MessageReader(kj::Array<capnp::word> copy, kj::ArrayPtr<const capnp::word> words,
                             std::uint64_t message_bytes)
    : copy_(std::move(copy)),
      reader_(std::make_unique<capnp::FlatArrayMessageReader>(words, capnp_reader_options())),
      budget_(message_bytes) {}

Result<MessageReader> MessageReader::read(std::span<const std::uint8_t> input) {
  return guard([&]() -> Result<MessageReader> {
    QEL_ASSIGN_OR_RETURN(const std::uint64_t message_bytes, message_size(input));
    // Exact division: message_size always returns a multiple of WORD_BYTES.
    const std::size_t word_count = message_bytes / WORD_BYTES;
    if (reinterpret_cast<std::uintptr_t>(input.data()) % alignof(capnp::word) == 0) {
      // Already word-aligned: read in place, saving a package-sized copy into fresh memory.
      const auto* words = reinterpret_cast<const capnp::word*>(input.data());
      return MessageReader(nullptr, kj::arrayPtr(words, word_count), message_bytes);
    }
    // The one copy of the message, for bytes at an address the runtime cannot read words from.
    auto copy = kj::heapArray<capnp::word>(word_count);
    std::memcpy(copy.begin(), input.data(), message_bytes);
    const kj::ArrayPtr<const capnp::word> words = copy.asPtr().asConst();
    return MessageReader(std::move(copy), words, message_bytes);
  });
}

Result<void> append_message(capnp::MessageBuilder& builder, Bytes& output) noexcept {
  return guard([&]() -> Result<void> {
    const auto segments = builder.getSegmentsForOutput();
    const auto segment_count = checked::narrow<std::uint32_t>(segments.size());
    // A segment count that does not fit 32 bits fails the narrowing. Zero segments, and 512 or
    // more, cannot be framed, because header is sized for at most 511.
    if (!segment_count || *segment_count == 0 || *segment_count >= SEGMENT_LIMIT) {
      return std::unexpected(framing_error("message has too many segments to be framed"));
    }
    const std::uint64_t header_bytes = table_bytes(*segment_count);
    std::uint64_t message_bytes = header_bytes;
    for (const auto& segment : segments) message_bytes += segment.size() * WORD_BYTES;

    // 511 segments need 256 words, so 2048 bytes. The buffer is zero-initialised, so the padding
    // after an even number of sizes is zero.
    std::array<std::uint8_t, table_bytes(SEGMENT_LIMIT - 1)> header{};
    // Stores the count minus one, which is the form check_layout adds one back to.
    store_u32(header.data(), *segment_count - 1);
    for (std::size_t segment = 0; segment < segments.size(); ++segment) {
      store_u32(header.data() + 4 + 4 * segment, static_cast<std::uint32_t>(segments[segment].size()));
    }

    // Reserving is the only step that can fail; once it succeeds nothing below allocates, so
    // output either receives the whole message or stays exactly as it was.
    const std::uint64_t needed = output.size() + message_bytes;
    // Growth to at least double the capacity keeps repeated appends amortised. If needed already
    // exceeds double, exactly needed is reserved.
    if (needed > output.capacity()) output.reserve(std::max<std::uint64_t>(needed, 2 * output.capacity()));
    output.insert(output.end(), header.begin(), header.begin() + header_bytes);
    for (const auto& segment : segments) {
      const auto bytes = segment.asBytes();
      output.insert(output.end(), bytes.begin(), bytes.end());
    }
    return {};
  });
}

Result<std::string> read_text(capnp::Text::Reader text, ReadBudget& budget) {
  // The text is charged before it is validated and copied, so text over budget is never copied.
  QEL_TRY(budget.charge_bytes(text.size()));
  const std::string_view view(text.begin(), text.size());
  QEL_TRY(conversions::check_utf8(view));
  return std::string(view);
}

}  // namespace qel_package::framing
