/*
 * Redirects the log output into a list of lines while the object lives, and answers questions
 * about them by searching that list. The installed sink holds `this`, so the object must stay
 * where it was built, and the destructor replaces the sink before the list goes away.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <iterator>

#include "support/log.hpp"

namespace upload::testing {

LogCapture::LogCapture() {
  log::set_sink([this](std::string_view line) { lines_.emplace_back(line); });
}

LogCapture::~LogCapture() { log::set_sink({}); }

bool LogCapture::contains(const std::string& line) const { return count(line) > 0; }

std::size_t LogCapture::count(const std::string& line) const {
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::size_t LogCapture::count_prefix(const std::string& prefix) const {
  // rfind() from position 0 can match only at the start, which makes it a prefix test.
  return static_cast<std::size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::vector<std::string> LogCapture::starting_with(const std::string& prefix) const {
  std::vector<std::string> out;
  std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  return out;
}

bool LogCapture::any_containing(const std::string& part) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

}  // namespace upload::testing
