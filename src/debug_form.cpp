#include "debug_form.hpp"

#include <cstddef>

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
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1_control =  // U+0080..U+009F, encoded as C2 80..C2 9F
        byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (byte >= 0x20 && byte != 0x7f && byte != '"' && byte != '\\' && !c1_control) continue;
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
    plain_start = i + 1;
  }
  flush(text.size());
  out << '"';
}

}  // namespace qel_package::debug_form
