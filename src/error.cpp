/*
 * Builds PackageError values with one factory per kind, each storing its own alternative of a
 * variant whose index is the kind. The accessors return a pointer to the payload only when the
 * error holds that kind, and null otherwise. message() gives a human-readable text for each kind,
 * while operator<< prints the debug form `Kind(Payload)` with debug_form's writers. out_of_memory
 * points at a constant-initialised text rather than building a string.
 */
#include "qel_package/error.hpp"

#include <utility>

#include "debug_form.hpp"

namespace qel_package {

namespace {

// Constant-initialised, so it exists before any code runs and never allocates: constinit
// refuses a text too long for the string's inline buffer.
constinit const std::string OUT_OF_MEMORY_TEXT{"out of memory"};

}  // namespace

PackageError PackageError::capnp(std::string type, std::string description) {
  return PackageError(std::in_place_type<CapnpError>, CapnpError{std::move(type), std::move(description)});
}

PackageError PackageError::io(std::string message) {
  // The library's only I/O errors come from the compression library: the general kind.
  return PackageError(std::in_place_type<IoError>, IoError{"Other", std::move(message)});
}

// valid_up_to is the length of the valid prefix; an empty error_len means the text ended inside a
// sequence, which message() reports as incomplete.
PackageError PackageError::utf8(std::uint64_t valid_up_to, std::optional<std::uint8_t> error_len) {
  return PackageError(std::in_place_type<Utf8Error>, Utf8Error{valid_up_to, error_len});
}

PackageError PackageError::schema_enum(std::uint16_t raw_value) {
  return PackageError(std::in_place_type<NotInSchema>, NotInSchema{raw_value});
}

PackageError PackageError::invalid(std::string message) {
  return PackageError(std::in_place_type<InvalidText>, InvalidText{std::move(message)});
}

// The owned text stays empty and fixed points at the static text, so making this error copies no
// characters.
PackageError PackageError::out_of_memory() noexcept {
  return PackageError(std::in_place_type<InvalidText>, InvalidText{{}, &OUT_OF_MEMORY_TEXT});
}

PackageError::Kind PackageError::kind() const noexcept {
  // The payload alternatives are declared in the order of the kinds.
  return static_cast<Kind>(payload_.index());
}

const PackageError::CapnpError* PackageError::capnp_error() const noexcept {
  return std::get_if<CapnpError>(&payload_);
}
const PackageError::IoError* PackageError::io_error() const noexcept { return std::get_if<IoError>(&payload_); }
const PackageError::Utf8Error* PackageError::utf8_error() const noexcept { return std::get_if<Utf8Error>(&payload_); }
const PackageError::NotInSchema* PackageError::schema_enum_error() const noexcept {
  return std::get_if<NotInSchema>(&payload_);
}
// The Invalid payload holds its text in one of two ways: the fixed pointer set by out_of_memory,
// or the owned string set by invalid. Either one is returned through the same pointer.
const std::string* PackageError::invalid_message() const noexcept {
  const auto* text = std::get_if<InvalidText>(&payload_);
  if (text == nullptr) return nullptr;
  return text->fixed != nullptr ? text->fixed : &text->owned;
}

std::string PackageError::message() const {
  switch (kind()) {
    case Kind::Capnp:
      return capnp_error()->description;
    case Kind::Io:
      return io_error()->message;
    case Kind::Utf8: {
      const auto& error = *utf8_error();
      if (error.error_len) {
        // Example: valid_up_to 5 with error_len 2 gives "invalid utf-8 sequence of 2 bytes from
        // index 5"; with no error_len, "incomplete utf-8 byte sequence from index 5".
        return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
               std::to_string(error.valid_up_to);
      }
      return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
    }
    case Kind::SchemaEnum:
      return "enum value " + std::to_string(schema_enum_error()->value) + " is not in the schema";
    case Kind::Invalid:
      return *invalid_message();
  }
  // Reached only when the variant's index matches no enumerator; the text is then empty.
  return {};
}

std::ostream& operator<<(std::ostream& out, PackageError::Kind kind) {
  switch (kind) {
    case PackageError::Kind::Capnp:
      return out << "Capnp";
    case PackageError::Kind::Io:
      return out << "Io";
    case PackageError::Kind::Utf8:
      return out << "Utf8";
    case PackageError::Kind::SchemaEnum:
      return out << "SchemaEnum";
    case PackageError::Kind::Invalid:
      return out << "Invalid";
  }
  // A value outside the named kinds prints as its number, e.g. Kind(7), in decimal whatever the
  // stream's flags.
  out << "Kind(";
  debug_form::write_decimal(out, static_cast<unsigned>(kind));
  return out << ')';
}

std::ostream& operator<<(std::ostream& out, const PackageError& error) {
  // Example: Utf8(Utf8Error { valid_up_to: 5, error_len: Some(2) }), or Invalid("out of memory").
  out << error.kind() << '(';
  if (const auto* capnp = error.capnp_error()) {
    debug_form::StructWriter(out, "CapnpError").field("type", capnp->type).field("description", capnp->description).finish();
  } else if (const auto* io = error.io_error()) {
    // The kind is a name, not a text: it prints bare.
    debug_form::StructWriter writer(out, "IoError");
    // begin_field returns the stream, so the kind is streamed as is, giving IoError { kind: Other,
    // message: "..." }.
    writer.begin_field("kind") << io->kind;
    writer.field("message", io->message).finish();
  } else if (const auto* utf8 = error.utf8_error()) {
    debug_form::StructWriter(out, "Utf8Error")
        .field("valid_up_to", utf8->valid_up_to)
        .field("error_len", utf8->error_len)
        .finish();
  } else if (const auto* schema_enum = error.schema_enum_error()) {
    // No StructWriter here: the raw value prints in decimal inside NotInSchema(...), e.g.
    // SchemaEnum(NotInSchema(9)).
    out << "NotInSchema(";
    debug_form::write_decimal(out, schema_enum->value);
    out << ')';
  } else if (const auto* message = error.invalid_message()) {
    debug_form::write_text(out, *message);
  }
  return out << ')';
}

}  // namespace qel_package
