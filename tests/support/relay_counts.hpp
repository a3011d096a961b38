// Reading the counts that the impair relay prints when it stops.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "support/subprocess.hpp"

namespace upload::testing {

// kind ("forwarded", "dropped", ...) -> count, for one direction.
using CountLine = std::map<std::string, std::uint64_t>;

// The relay's final count lines ("impair: up forwarded=12 dropped=1 ..."), by direction
// ("up", "down").
inline std::map<std::string, CountLine> relay_counts(const Subprocess& relay) {
  std::map<std::string, CountLine> out;
  for (const auto& line : relay.out_lines()) {
    std::istringstream in(line);
    std::string tag, direction, field;
    in >> tag >> direction;
    if (tag != "impair:" || (direction != "up" && direction != "down")) continue;
    while (in >> field) {
      const auto eq = field.find('=');
      if (eq == std::string::npos) continue;
      out[direction][field.substr(0, eq)] = std::stoull(field.substr(eq + 1));
    }
  }
  return out;
}

}  // namespace upload::testing
