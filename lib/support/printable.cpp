/*
 * Walks the text one decoded character at a time, copying it or writing an escape in its place;
 * decode_utf8() decides what is valid.
 */
#include "support/printable.hpp"

#include <cstdint>
#include <cstdio>

#include "support/utf8.hpp"

namespace upload {
namespace {

bool is_hidden(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x61C ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

void append_byte_escape(std::string& out, std::uint8_t b) {
  // Backslash, x, two digits and the terminator fill these five bytes exactly.
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
  out.append(escaped);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char d = decode_utf8(text);
    // Length 0 marks invalid input: one byte is consumed and decoding resumes at the next, so a
    // stray 0xFF becomes "\xFF" and the text after it survives.
    if (d.length == 0 || (d.length == 1 && (d.code_point < 0x20 || d.code_point == 0x7F))) {
      append_byte_escape(out, static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (is_hidden(d.code_point)) {
      char escaped[12];
      std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(d.code_point));
      out.append(escaped);
    } else {
      out.append(text.substr(0, d.length));
    }
    text.remove_prefix(d.length);
  }
  return out;
}

}  // namespace upload
