/*
 * Builds one JSON object as text by appending to a single string that the header starts as an
 * opening brace. Each add() writes the separator and name through key(), then the value, and
 * returns the object so calls can be chained. Names and string values both pass through
 * json_string(), which escapes them; the closing brace is added only when the text is read.
 */
#include "json_writer.hpp"

#include <cmath>
#include <cstdio>

#include "support/utf8.hpp"

namespace upload::cli {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x80) {
      const Utf8Char c = decode_utf8(text);
      // A length of 0 means no character could be decoded: one byte is replaced and decoding
      // resumes at the next, so the loop always advances.
      if (c.length == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD: JSON text must be valid UTF-8
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, c.length));
        text.remove_prefix(c.length);
      }
      continue;
    }
    text.remove_prefix(1);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  return out + "\"";
}

void JsonObject::key(std::string_view name) {
  // A size of 1 is the lone opening brace, so the first member gets no comma.
  if (body_.size() > 1) body_ += ',';
  body_ += json_string(name);
  body_ += ':';
}

JsonObject& JsonObject::add(std::string_view name, std::string_view value) {
  key(name);
  body_ += json_string(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, std::uint64_t value) {
  key(name);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, std::int64_t value) {
  key(name);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, double value) {
  key(name);
  // printf would write inf or nan here, which JSON has no number for.
  if (!std::isfinite(value)) {
    body_ += "null";
    return *this;
  }
  // Never a locale's comma: the program never sets a locale.
  char number[48];
  std::snprintf(number, sizeof number, "%.3f", value);
  body_ += number;
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, bool value) {
  key(name);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, const std::optional<std::string>& value) {
  if (!value) {
    key(name);
    body_ += "null";
    return *this;
  }
  // The chosen overload writes the key itself; calling key() before the null test would write it
  // twice.
  return add(name, std::string_view(*value));
}

JsonObject& JsonObject::add(std::string_view name, std::optional<std::uint64_t> value) {
  if (!value) {
    key(name);
    body_ += "null";
    return *this;
  }
  return add(name, *value);
}

}  // namespace upload::cli
