#pragma once
// The one place where failures of third-party libraries become PackageError.

#include <cstddef>
#include <string_view>

#include <kj/exception.h>

#include "qel_package/error.hpp"

namespace qel_package::conversions {

// A message runtime exception as Capnp, carrying its type and description.
[[nodiscard]] PackageError from_kj(const kj::Exception& exception);

// A zstd return code: success, or Io carrying ZSTD_getErrorName's text.
[[nodiscard]] Result<std::size_t> from_zstd(std::size_t code);

// True when a zstd return code says the output did not fit the room it was given.
[[nodiscard]] bool zstd_lacks_room(std::size_t code) noexcept;

// Io for a compression or decompression context that could not be created (out of memory),
// with the library's own text for that condition.
[[nodiscard]] PackageError zstd_context_failure();

// Success when bytes are valid UTF-8, else Utf8 with the valid prefix length and error length.
[[nodiscard]] Result<void> check_utf8(std::string_view bytes);

// A stored 16-bit enumerant: success when below count, else SchemaEnum with the raw value.
[[nodiscard]] Result<void> check_enumerant(std::uint16_t raw, std::uint16_t count);

}  // namespace qel_package::conversions
