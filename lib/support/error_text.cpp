#include "support/error_text.hpp"

#include <array>
#include <cstring>
#include <string>

#include "support/errors.hpp"

namespace upload {
namespace {

// strerror_r has two forms: GNU's returns the text (which may not be in the buffer), POSIX's
// returns a status and fills the buffer. Overloads pick whichever the C library declares.
[[maybe_unused]] const char* text_of(const char* gnu_result, const char* /*buffer*/) {
  return gnu_result;
}
[[maybe_unused]] const char* text_of(int posix_status, const char* buffer) {
  return posix_status == 0 ? buffer : nullptr;
}

}  // namespace

std::string error_text(int err) {
  std::array<char, 256> buffer{};
  const char* text = text_of(::strerror_r(err, buffer.data(), buffer.size()), buffer.data());
  // What glibc's strerror says for a number it does not know.
  return text != nullptr ? text : "Unknown error " + std::to_string(err);
}

void throw_file_error(std::string_view what, std::string_view path, int err) {
  std::string text(what);
  if (!path.empty()) text.append(" '").append(path).append("'");
  throw FileError(text + ": " + error_text(err));
}

}  // namespace upload
