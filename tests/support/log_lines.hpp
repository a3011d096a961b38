// Looking for lines in what a program under test wrote.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace upload::testing {

// True when `lines` holds exactly `line`.
inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The first line of `lines` that contains `text`, empty when none does.
inline std::string line_with(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return line;
  }
  return {};
}

}  // namespace upload::testing
