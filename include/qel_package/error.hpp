#pragma once
// PackageError: the one error type of every fallible operation of the library.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "qel_package/export.hpp"

namespace qel_package {

class PackageError {
 public:
  enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  // A framing, pointer or limit error of the message runtime.
  struct CapnpError {
    std::string type{};         // the runtime's exception type, e.g. "FAILED"
    std::string description{};  // the runtime's description
  };
  // An error of the compression library; kind is always "Other".
  struct IoError {
    std::string kind{};
    std::string message{};
  };
  // A text that is not valid UTF-8.
  struct Utf8Error {
    std::uint64_t valid_up_to = 0;            // length of the longest valid prefix
    std::optional<std::uint8_t> error_len{};  // none: the text ends inside a sequence
  };
  // An enumerant that the schema does not define: stored in a message, or given to a writer.
  struct NotInSchema {
    std::uint16_t value = 0;
  };

  [[nodiscard]] QEL_PACKAGE_EXPORT static PackageError capnp(std::string type, std::string description);
  [[nodiscard]] QEL_PACKAGE_EXPORT static PackageError io(std::string message);
  [[nodiscard]] QEL_PACKAGE_EXPORT static PackageError utf8(std::uint64_t valid_up_to, std::optional<std::uint8_t> error_len);
  [[nodiscard]] QEL_PACKAGE_EXPORT static PackageError schema_enum(std::uint16_t raw_value);
  [[nodiscard]] QEL_PACKAGE_EXPORT static PackageError invalid(std::string message);
  // Invalid "out of memory", what an operation returns when memory runs out. Its text is held
  // by the library, so making, copying or moving this error never allocates.
  [[nodiscard]] QEL_PACKAGE_EXPORT static PackageError out_of_memory() noexcept;

  [[nodiscard]] QEL_PACKAGE_EXPORT Kind kind() const noexcept;

  // Payload access: each returns nullptr when the error is of another kind.
  [[nodiscard]] QEL_PACKAGE_EXPORT const CapnpError* capnp_error() const noexcept;
  [[nodiscard]] QEL_PACKAGE_EXPORT const IoError* io_error() const noexcept;
  [[nodiscard]] QEL_PACKAGE_EXPORT const Utf8Error* utf8_error() const noexcept;
  [[nodiscard]] QEL_PACKAGE_EXPORT const NotInSchema* schema_enum_error() const noexcept;
  [[nodiscard]] QEL_PACKAGE_EXPORT const std::string* invalid_message() const noexcept;

  // The text most useful to a person: the Invalid message, the runtime's description,
  // the compression library's error name, or a short description of the other kinds.
  // Texts from outside can reach it: a Capnp error from a read of damaged input carries the
  // runtime's own text, which may hold bytes copied from that input (any byte, control
  // characters and bytes that are not UTF-8 included), and an Invalid message may quote a
  // binding or host call name (UTF-8, but control characters included). A program should
  // escape it before showing it on a terminal or in a log.
  [[nodiscard]] QEL_PACKAGE_EXPORT std::string message() const;

 private:
  // The Invalid text: a text of its own, or one the library holds for the life of the process
  // (fixed is then set), which an error views instead of copying.
  struct InvalidText {
    std::string owned{};
    const std::string* fixed = nullptr;
  };
  using Payload = std::variant<CapnpError, IoError, Utf8Error, NotInSchema, InvalidText>;
  // The payload is built in place: moving a whole variant into place instead makes GCC, under
  // sanitizers, warn that the alternatives not being moved may be uninitialised.
  template <class Alternative>
  PackageError(std::in_place_type_t<Alternative> tag, Alternative payload) : payload_(tag, std::move(payload)) {}
  Payload payload_;
};

// Debug form: the kind's name with the payload in parentheses, e.g. Invalid("application has no tiles").
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const PackageError& error);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, PackageError::Kind kind);

template <class T>
using Result = std::expected<T, PackageError>;

}  // namespace qel_package
