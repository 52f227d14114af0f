/*
 * Spells messages word by word in one growing vector of 64-bit words, which later becomes a single
 * segment. Callers allocate words, then fill them with data through put_u32 and put_u64 or with
 * pointers through struct_pointer, list_pointer and raw_struct_pointer. new_struct,
 * new_struct_list and new_bytes allocate and write the leading pointer in one step. frame and
 * frame_segments emit the segment table and then every word as little-endian bytes.
 */
#include "raw_message.hpp"

#include <stdexcept>

namespace qel_package::testing {
namespace {

// The offset counts from the word after the pointer and keeps its low 30 bits in bits 2 to 31,
// with kind bits 0 left at zero. For example, at 5 and target 2 give -4, which becomes 0xFFFFFFF0.
std::uint64_t offset_bits(std::uint32_t at, std::uint32_t target) {
  const auto offset = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(at) - 1;
  return (static_cast<std::uint64_t>(offset) << 2) & 0xFFFFFFFCu;
}

void append_u32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::uint32_t RawMessage::allocate(std::uint32_t count) {
  const auto first = static_cast<std::uint32_t>(words.size());
  // Indices returned earlier stay valid across the resize, but references into words do not.
  words.resize(words.size() + count, 0);
  return first;
}

void RawMessage::put_u32(std::uint32_t word, unsigned byte_offset, std::uint32_t value) {
  const unsigned shift = 8 * byte_offset;
  // Clears the 32 bits at the byte offset before ORing in the value. Offset 0 writes the low half
  // and 4 the high half; at() throws for a word not yet allocated.
  words.at(word) = (words.at(word) & ~(std::uint64_t{0xFFFFFFFF} << shift)) | std::uint64_t{value} << shift;
}

void RawMessage::put_u64(std::uint32_t word, std::uint64_t value) { words.at(word) = value; }

void RawMessage::struct_pointer(std::uint32_t at, std::uint32_t target, std::uint16_t data_words,
                                std::uint16_t pointers) {
  words.at(at) = offset_bits(at, target) | std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
}

void RawMessage::raw_struct_pointer(std::uint32_t at, std::int32_t offset, std::uint16_t data_words,
                                    std::uint16_t pointers) {
  // The offset is taken as given rather than computed from a target, so the pointer can lead
  // outside the message or back onto itself.
  words.at(at) = ((static_cast<std::uint64_t>(static_cast<std::int64_t>(offset)) << 2) & 0xFFFFFFFCu) |
                 std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
}

void RawMessage::list_pointer(std::uint32_t at, std::uint32_t target, ListKind kind, std::uint32_t count) {
  // Bit 0 marks a list pointer, with the element kind in bits 32 to 34 and the count in bits 35 to
  // 63. For Composite the count is the elements' total words, not their number.
  words.at(at) = offset_bits(at, target) | 1 | std::uint64_t{static_cast<std::uint8_t>(kind)} << 32 |
                 std::uint64_t{count} << 35;
}

std::uint32_t RawMessage::new_struct(std::uint32_t at, std::uint16_t data_words, std::uint16_t pointers) {
  // New structs go after every earlier allocation, so the pointer's offset is never negative.
  const std::uint32_t first = allocate(data_words + pointers);
  struct_pointer(at, first, data_words, pointers);
  return first;
}

std::uint32_t RawMessage::new_struct_list(std::uint32_t at, std::uint32_t count, std::uint16_t data_words,
                                          std::uint16_t pointers) {
  const std::uint64_t element_words = std::uint64_t{data_words} + pointers;
  const std::uint64_t total = element_words * count;
  // The list pointer's count field has 29 bits, and this is the limit it sets on the total words.
  if (total >= (std::uint64_t{1} << 29)) throw std::length_error("struct list too long for one message");
  const std::uint32_t tag = allocate(static_cast<std::uint32_t>(1 + total));
  // For example, 3 elements of 2 data words and 1 pointer give a total of 9: ten words are
  // allocated, and the pointer records 9.
  list_pointer(at, tag, ListKind::Composite, static_cast<std::uint32_t>(total));
  // The tag has the form of a struct pointer whose offset field holds the element count.
  words[tag] = std::uint64_t{count} << 2 | std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
  return tag + 1;
}

void RawMessage::new_bytes(std::uint32_t at, std::string_view bytes, bool zero_terminated) {
  const std::size_t length = bytes.size() + (zero_terminated ? 1 : 0);
  // Rounds up to whole words: 5 bytes plus a terminator take one word, and 8 plus a terminator
  // take two. The terminator is already zero from allocate.
  const std::uint32_t first = allocate(static_cast<std::uint32_t>((length + 7) / 8));
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    // Byte index goes into word index / 8, in lane index % 8, lowest lane first.
    words[first + index / 8] |= std::uint64_t{static_cast<std::uint8_t>(bytes[index])} << (8 * (index % 8));
  }
  list_pointer(at, first, ListKind::Byte, static_cast<std::uint32_t>(length));
}

Bytes RawMessage::frame() const { return frame_segments({words}); }

Bytes frame_segments(const std::vector<std::vector<std::uint64_t>>& segments) {
  Bytes bytes;
  // The segment count minus one comes first, then each segment's size in words.
  append_u32(bytes, static_cast<std::uint32_t>(segments.size() - 1));
  for (const auto& segment : segments) append_u32(bytes, static_cast<std::uint32_t>(segment.size()));
  // Four bytes of count plus four per segment reach a multiple of 8 only for an odd number of
  // segments, so an even number gets a padding field.
  if (segments.size() % 2 == 0) append_u32(bytes, 0);
  for (const auto& segment : segments) {
    for (const std::uint64_t word : segment) {
      for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
  }
  return bytes;
}

Bytes u32_fields(std::initializer_list<std::uint32_t> values, std::size_t zero_bytes_after) {
  Bytes bytes;
  for (const std::uint32_t value : values) append_u32(bytes, value);
  bytes.resize(bytes.size() + zero_bytes_after, 0);
  return bytes;
}

}  // namespace qel_package::testing
