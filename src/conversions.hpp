#pragma once
// The one place where failures of third-party libraries become PackageError.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <kj/exception.h>
#include <zstd_errors.h>

#include "qel_package/error.hpp"

namespace qel_package::conversions {

// A message runtime exception as Capnp, carrying its type and description.
[[nodiscard]] PackageError from_kj(const kj::Exception& exception);

// A zstd return code: success, or Io carrying ZSTD_getErrorName's text.
[[nodiscard]] Result<std::size_t> from_zstd(std::size_t code);

// Io carrying zstd's own text for code.
[[nodiscard]] PackageError zstd_error(ZSTD_ErrorCode code);

// Io for a compression or decompression context that could not be created (out of memory),
// with the library's own text for that condition.
[[nodiscard]] PackageError zstd_context_failure();

namespace detail {

template <class Word>
[[nodiscard]] inline Word load_word(const char* bytes) noexcept {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Whether every byte is below 0x80. Whole words are or-ed together, the last one overlapping
// the one before, so that a short text takes a few predictable branches whatever its length.
[[nodiscard]] inline bool all_ascii(std::string_view bytes) noexcept {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  if (size >= 8) {
    std::uint64_t any = load_word<std::uint64_t>(data + size - 8);
    for (std::size_t offset = 0; offset + 8 < size; offset += 8) any |= load_word<std::uint64_t>(data + offset);
    return (any & 0x8080808080808080) == 0;
  }
  if (size >= 4) {
    return ((load_word<std::uint32_t>(data) | load_word<std::uint32_t>(data + size - 4)) & 0x80808080) == 0;
  }
  unsigned any = 0;
  for (std::size_t offset = 0; offset < size; ++offset) any |= static_cast<unsigned char>(data[offset]);
  return any < 0x80;
}

// check_utf8 sequence by sequence.
[[nodiscard]] Result<void> check_utf8_sequences(std::string_view bytes);

}  // namespace detail

// Success when bytes are valid UTF-8, else Utf8 with the valid prefix length and error length.
// Inline, with a shortcut for ASCII: the writers check every text they store, and most texts
// are short and ASCII.
[[nodiscard]] inline Result<void> check_utf8(std::string_view bytes) {
  if (detail::all_ascii(bytes)) return {};
  return detail::check_utf8_sequences(bytes);
}

// A stored 16-bit enumerant: success when below count, else SchemaEnum with the raw value.
[[nodiscard]] Result<void> check_enumerant(std::uint16_t raw, std::uint16_t count);

}  // namespace qel_package::conversions
