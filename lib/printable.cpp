/*
 * Turns arbitrary bytes into displayable text, one UTF-8 sequence at a time. The loop decodes the
 * front of what is left, then copies the sequence, escapes it as a code point or escapes a single
 * byte, and drops exactly what it consumed. No state outlives a call.
 */
#include "printable.hpp"

#include <cstdint>
#include <cstdio>

namespace upload {
namespace {

// The code point of the well-formed UTF-8 sequence at the start of `text` and its length in
// bytes; length 0 when the sequence is malformed (overlong, surrogate, beyond U+10FFFF, cut).
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// `text` must not be empty, since the lead byte is read before any size check.
Decoded decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // `min` rejects overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

// C1 controls and invisible or direction-changing characters, which would alter how a line looks
// without being seen.
bool is_hidden(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x61C ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

void append_byte_escape(std::string& out, std::uint8_t b) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
  out.append(escaped);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (d.length == 0 || (d.length == 1 && (d.code_point < 0x20 || d.code_point == 0x7F))) {
      append_byte_escape(out, static_cast<std::uint8_t>(text[0]));
      // Dropping one byte only lets decoding resume at the next, so a valid character after a
      // stray byte survives.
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
