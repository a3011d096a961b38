// One JSON object written as a single line: what `upload --json` prints for scripts to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upload::cli {

// Builds `{"key":value,...}` member by member, in the order added. Strings are escaped as
// RFC 8259 requires (the quote, the backslash and every control character), so that no value
// can end the line or the object; a byte that is not part of valid UTF-8 becomes U+FFFD, so
// that the line is always valid JSON. Keys are the caller's constants and are not checked.
class JsonObject {
 public:
  JsonObject& add(std::string_view key, std::string_view value);
  JsonObject& add(std::string_view key, const char* value) {
    return add(key, std::string_view(value));
  }
  JsonObject& add(std::string_view key, const std::string& value) {
    return add(key, std::string_view(value));
  }
  JsonObject& add(std::string_view key, std::uint64_t value);
  JsonObject& add(std::string_view key, std::int64_t value);
  JsonObject& add(std::string_view key, int value) {
    return add(key, static_cast<std::int64_t>(value));
  }
  // A finite number in fixed point with 3 decimals; a non-finite one is written null.
  JsonObject& add(std::string_view key, double value);
  JsonObject& add(std::string_view key, bool value);
  // null when empty.
  JsonObject& add(std::string_view key, const std::optional<std::string>& value);
  JsonObject& add(std::string_view key, std::optional<std::uint64_t> value);

  // The object's text, without a newline.
  std::string text() const { return body_ + "}"; }

 private:
  void key(std::string_view name);
  std::string body_ = "{";
};

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

}  // namespace upload::cli
