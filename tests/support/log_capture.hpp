// Collects the lines written through the log output while it lives, in place of the usual sink.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace upload::testing {

class LogCapture {
 public:
  LogCapture();
  // Puts the default sink back.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  bool contains(const std::string& line) const;
  std::size_t count(const std::string& line) const;
  std::size_t count_prefix(const std::string& prefix) const;
  // The lines that start with `prefix`, in order.
  std::vector<std::string> starting_with(const std::string& prefix) const;
  // Whether some line contains `part` anywhere.
  bool any_containing(const std::string& part) const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace upload::testing
