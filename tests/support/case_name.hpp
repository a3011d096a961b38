// A test case's description as a GoogleTest name: "100 Mbit/s, 50 ms" -> "100MbitS50Ms".
#pragma once

#include <cctype>
#include <string>

namespace upload::testing {

inline std::string camel_case_name(const char* text) {
  std::string name;
  bool word_start = true;
  for (const char* p = text; *p; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    if (!std::isalnum(ch)) {
      word_start = true;
    } else {
      name += static_cast<char>(word_start ? std::toupper(ch) : ch);
      word_start = false;
    }
  }
  return name;
}

}  // namespace upload::testing
