/*
 * Gives the text escaper and each application record an operator<< that prints the record's
 * one-line debug form through StructWriter. write_text scans the bytes once and writes each run
 * that needs no escape with a single write. It breaks the run only at a quote, a backslash, a C0
 * control, DEL or a two-byte C1 control, and write_unicode_escape renders those code points in
 * lowercase hex. Each record printer names its type, then its fields in a fixed order, and leaves
 * each field's form to write_value, so nested records, lists and optionals print through these
 * same operators.
 */
#include "debug_form.hpp"

#include <cstddef>

#include "qel_package/application.hpp"

namespace qel_package::debug_form {

namespace {

void write_unicode_escape(std::ostream& out, unsigned code_point) {
  constexpr char digits[] = "0123456789abcdef";
  char buffer[8];
  std::size_t length = 0;
  do {
    buffer[length++] = digits[code_point & 0xf];
    code_point >>= 4;
  } while (code_point != 0);
  out << "\\u{";
  while (length > 0) out << buffer[--length];
  out << '}';
}

}  // namespace

void write_text(std::ostream& out, std::string_view text) {
  out << '"';
  std::size_t plain_start = 0;  // runs of characters that need no escape are written at once
  auto flush = [&](std::size_t end) { out.write(text.data() + plain_start, static_cast<std::streamsize>(end - plain_start)); };
  // Works byte by byte, not by code point: bytes of multi-byte sequences pass through unchanged,
  // except the C2 lead of a C1 control.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A C2 byte counts only when a byte in 0x80..0x9f follows it; a C2 at the very end of the
    // text, or before any other byte, stays in the plain run.
    const bool c1_control =  // U+0080..U+009F, encoded as C2 80..C2 9F
        byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (byte >= 0x20 && byte != 0x7f && byte != '"' && byte != '\\' && !c1_control) continue;
    // The pending plain run is written before the escape, so the output keeps the text's order.
    flush(i);
    switch (byte) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      case '\0': out << "\\0"; break;
      default:
        if (c1_control) {
          write_unicode_escape(out, static_cast<unsigned char>(text[++i]));
        } else {
          write_unicode_escape(out, byte);
        }
    }
    // The next plain run starts after the escaped byte, or after both bytes of a C1 control, since
    // i already moved past the first.
    plain_start = i + 1;
  }
  // Writes the trailing run; an empty text prints as "".
  flush(text.size());
  out << '"';
}

}  // namespace qel_package::debug_form

namespace qel_package {

using debug_form::StructWriter;

// The digest and bytes go through write_value, so byte values print as decimal numbers, never as
// characters.
std::ostream& operator<<(std::ostream& out, const Blob& value) {
  return StructWriter(out, "Blob").field("digest", value.digest).field("bytes", value.bytes).finish();
}

std::ostream& operator<<(std::ostream& out, const Segment& value) {
  return StructWriter(out, "Segment")
      .field("address", value.address)
      .field("memory_size", value.memory_size)
      .field("blob", value.blob)
      .field("blob_offset", value.blob_offset)
      .field("file_size", value.file_size)
      .field("flags", value.flags)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const TileImage& value) {
  return StructWriter(out, "TileImage")
      .field("physical_tile", value.physical_tile)
      .field("entry_point", value.entry_point)
      .field("command_address", value.command_address)
      .field("diagnostic_address", value.diagnostic_address)
      .field("segments", value.segments)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const RegionSlice& value) {
  return StructWriter(out, "RegionSlice")
      .field("tile", value.tile)
      .field("tile_address", value.tile_address)
      .field("file_offset", value.file_offset)
      .field("size", value.size)
      .finish();
}

// The name prints quoted and escaped; slices print as a list of RegionSlice forms through the
// operator above.
std::ostream& operator<<(std::ostream& out, const Binding& value) {
  return StructWriter(out, "Binding")
      .field("name", value.name)
      .field("dtype", value.dtype)
      .field("shape", value.shape)
      .field("slices", value.slices)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const HostPage& value) {
  return StructWriter(out, "HostPage").field("index", value.index).field("size", value.size).finish();
}

std::ostream& operator<<(std::ostream& out, const HostSlice& value) {
  return StructWriter(out, "HostSlice")
      .field("page", value.page)
      .field("page_offset", value.page_offset)
      .field("file_offset", value.file_offset)
      .field("size", value.size)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const HostCall& value) {
  return StructWriter(out, "HostCall")
      .field("name", value.name)
      .field("command", value.command)
      .field("phases", value.phases)
      .field("inputs", value.inputs)
      .field("outputs", value.outputs)
      .field("invocations", value.invocations)
      .field("input_batch_ends", value.input_batch_ends)
      .field("output_batch_ends", value.output_batch_ends)
      .finish();
}

// Pages and calls print as lists of HostPage and HostCall forms, nesting each record's braces
// inside this one.
std::ostream& operator<<(std::ostream& out, const HostExchange& value) {
  return StructWriter(out, "HostExchange")
      .field("startup_mark", value.startup_mark)
      .field("command_page", value.command_page)
      .field("command_offset", value.command_offset)
      .field("pages", value.pages)
      .field("attach_order", value.attach_order)
      .field("calls", value.calls)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const EntryPoint& value) {
  return StructWriter(out, "EntryPoint")
      .field("name", value.name)
      .field("command", value.command)
      .field("external_syncs", value.external_syncs)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const DeviceConfigWrite& value) {
  return StructWriter(out, "DeviceConfigWrite").field("offset", value.offset).field("value", value.value).finish();
}

// blob_indices comes from a member function rather than a data member, and prints after all the
// stored fields.
std::ostream& operator<<(std::ostream& out, const Application& value) {
  return StructWriter(out, "Application")
      .field("compiler_version", value.compiler_version)
      .field("blobs", value.blobs)
      .field("tiles", value.tiles)
      .field("inputs", value.inputs)
      .field("outputs", value.outputs)
      .field("weights", value.weights)
      .field("host_exchange", value.host_exchange)
      .field("entry_points", value.entry_points)
      .field("device_config_writes", value.device_config_writes)
      .field("blob_indices", value.blob_indices())
      .finish();
}

}  // namespace qel_package
