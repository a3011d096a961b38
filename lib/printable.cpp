#include "printable.hpp"

#include <cstdio>

namespace upload {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out.append(escaped);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace upload
