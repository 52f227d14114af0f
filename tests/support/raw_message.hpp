#pragma once
// Messages spelled word by word, for inputs that no writer produces: hostile segment tables,
// pointers outside their segment, zero-sized list elements, shared and chained pointers.
// Pointers follow the standard encoding; offsets are counted in words from the end of the
// pointer word.

#include <cstdint>
#include <string_view>
#include <vector>

#include "qel_package/application.hpp"

namespace qel_package::testing {

// Element sizes of a list pointer.
enum class ListKind : std::uint8_t { Void = 0, Bit = 1, Byte = 2, TwoBytes = 3, FourBytes = 4, EightBytes = 5, Pointer = 6, Composite = 7 };

class RawMessage {
 public:
  // Appends count zero words; returns the index of the first.
  std::uint32_t allocate(std::uint32_t count);

  void put_u32(std::uint32_t word, unsigned byte_offset, std::uint32_t value);
  void put_u64(std::uint32_t word, std::uint64_t value);

  // Writes a pointer at word `at` that leads to word `target`.
  void struct_pointer(std::uint32_t at, std::uint32_t target, std::uint16_t data_words, std::uint16_t pointers);
  void list_pointer(std::uint32_t at, std::uint32_t target, ListKind kind, std::uint32_t count);
  // Writes a raw pointer word whose offset leads wherever offset says.
  void raw_struct_pointer(std::uint32_t at, std::int32_t offset, std::uint16_t data_words, std::uint16_t pointers);

  // Allocates a struct and points `at` to it; returns the struct's first word.
  std::uint32_t new_struct(std::uint32_t at, std::uint16_t data_words, std::uint16_t pointers);
  // Allocates a composite list of count elements (tag word, then the elements) and points
  // `at` to it; returns the first word of element 0.
  std::uint32_t new_struct_list(std::uint32_t at, std::uint32_t count, std::uint16_t data_words, std::uint16_t pointers);
  // Allocates a byte list holding bytes (a zero byte is appended when zero_terminated).
  void new_bytes(std::uint32_t at, std::string_view bytes, bool zero_terminated);

  // The message in the standard framing, as one segment.
  [[nodiscard]] Bytes frame() const;

  std::vector<std::uint64_t> words;
};

// A framing of segment_count segments whose sizes and words are given by the caller.
[[nodiscard]] Bytes frame_segments(const std::vector<std::vector<std::uint64_t>>& segments);

// Little-endian 32-bit fields followed by zero_bytes_after zero bytes.
[[nodiscard]] Bytes u32_fields(std::initializer_list<std::uint32_t> values, std::size_t zero_bytes_after = 0);

}  // namespace qel_package::testing
