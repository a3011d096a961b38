// Bytes written as hexadecimal text, as published test vectors and the Noise peer write them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "support/bytes.hpp"

namespace upload::testing {

// Accepts either letter case and gives no bytes for empty text. An odd length or any other
// character throws std::invalid_argument, so separators and a 0x prefix are refused.
inline Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<std::byte>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
  }
  return out;
}

inline std::string to_hex(ByteView bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::byte b : bytes) {
    // High half first and in lower case, so from_hex() turns the text back into the same bytes.
    out += DIGITS[static_cast<unsigned>(b) >> 4];
    out += DIGITS[static_cast<unsigned>(b) & 0xF];
  }
  return out;
}

}  // namespace upload::testing
