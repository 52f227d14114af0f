/*
 * Turns Cap'n Proto's kj exceptions and zstd's size_t result codes into PackageError values. It
 * also checks text for well-formed UTF-8, reporting where the first fault starts and how many
 * bytes lead up to it, and checks raw enum values against the number of enumerants.
 */
#include "conversions.hpp"

#include <string>

#include <zstd.h>
#include <zstd_errors.h>

namespace qel_package::conversions {

namespace {

// A value outside the four listed types falls through the switch to FAILED.
std::string type_name(kj::Exception::Type type) {
  switch (type) {
    case kj::Exception::Type::FAILED: return "FAILED";
    case kj::Exception::Type::OVERLOADED: return "OVERLOADED";
    case kj::Exception::Type::DISCONNECTED: return "DISCONNECTED";
    case kj::Exception::Type::UNIMPLEMENTED: return "UNIMPLEMENTED";
  }
  return "FAILED";
}

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// The valid range of the second byte of a sequence, which excludes overlong forms,
// surrogates and values above U+10FFFF.
struct SecondByteRange {
  unsigned char low;
  unsigned char high;
};

// Example: after E0, a second byte of 80 would form the overlong E0 80 80 and fails. ED stops at
// 9F to keep out surrogates, and F4 stops at 8F to stay at or below U+10FFFF.
SecondByteRange second_byte_range(unsigned char lead) noexcept {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

// Length of the sequence a lead byte starts, or 0 when it can start none.
std::size_t sequence_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  // C0 and C1 are refused because they only begin overlong forms, and F5 and above would lie past
  // U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

PackageError from_kj(const kj::Exception& exception) {
  return PackageError::capnp(type_name(exception.getType()), std::string(exception.getDescription().cStr()));
}

// A success code passes through unchanged as the result.
Result<std::size_t> from_zstd(std::size_t code) {
  if (ZSTD_isError(code)) return std::unexpected(PackageError::io(ZSTD_getErrorName(code)));
  return code;
}

PackageError zstd_error(ZSTD_ErrorCode code) { return PackageError::io(ZSTD_getErrorString(code)); }

PackageError zstd_context_failure() { return zstd_error(ZSTD_error_memory_allocation); }

Result<void> detail::check_utf8_sequences(std::string_view bytes) {
  std::size_t position = 0;
  while (position < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[position]);
    const std::size_t length = sequence_length(lead);
    if (length == 0) return std::unexpected(PackageError::utf8(position, 1));
    // error_len counts the bytes of the longest prefix of a valid sequence before the fault.
    for (std::size_t offset = 1; offset < length; ++offset) {
      // Input ends inside a sequence, so no error length is given.
      if (position + offset >= bytes.size()) return std::unexpected(PackageError::utf8(position, std::nullopt));
      const auto byte = static_cast<unsigned char>(bytes[position + offset]);
      const bool valid = offset == 1 ? byte >= second_byte_range(lead).low && byte <= second_byte_range(lead).high
                                     : is_continuation(byte);
      // Example: E2 82 41 fails at offset 2, giving an error length of 2 for E2 82.
      if (!valid) return std::unexpected(PackageError::utf8(position, static_cast<std::uint8_t>(offset)));
    }
    position += length;
  }
  return {};
}

// Only values below count are valid: with count 4, a raw value of 4 gives SchemaEnum(4).
Result<void> check_enumerant(std::uint16_t raw, std::uint16_t count) {
  if (raw >= count) return std::unexpected(PackageError::schema_enum(raw));
  return {};
}

}  // namespace qel_package::conversions
