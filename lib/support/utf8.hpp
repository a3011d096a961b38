// UTF-8, the encoding of every text that rides in a packet: one decoder for the whole library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace upload {

// The code point of the sequence at the start of `text` and its length in bytes; length 0 when
// the sequence is malformed (a stray continuation byte, overlong, a surrogate, beyond U+10FFFF,
// cut short) or `text` is empty.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};
Utf8Char decode_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of `cp` (a valid code point) to `out`.
void append_utf8(char32_t cp, std::string& out);

// True when `text` is well-formed UTF-8 from end to end.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace upload
