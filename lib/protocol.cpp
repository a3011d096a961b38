/*
 * Maps a protocol name to a new protocol object, ignoring case, and gives receive outcomes their
 * display text. Names pass through a UTF-8 decode, lower and encode loop before they are compared
 * with the accepted spellings. The case tables come from a locale object made once and shared by
 * later calls.
 */
#include "protocol.hpp"

#include <locale.h>  // NOLINT(modernize-deprecated-headers): newlocale is POSIX, not <clocale>

#include <cwctype>

#include "errors.hpp"
#include "selective_repeat.hpp"
#include "stop_and_wait.hpp"

namespace upload {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when it is not valid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  // `cp` may already hold partial bits when 0 is returned, so callers must test the length first.
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07u;
  } else {
    return 0;
  }
  // The size test comes first, so the slice given to the validity check is never cut short by the
  // end of `s`.
  if (i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  }
  return len;
}

void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The Unicode case tables of the C library, independent of the process's own locale.
locale_t unicode_ctype() {
  // Built at the first call, with initialization that is safe across threads, and never freed. It
  // stays null if the system lacks this locale.
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t to_lower(char32_t cp) {
  // ASCII needs no locale, so the protocol names are still matched in either case when the locale
  // could not be made; other characters then stay as they are.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  const locale_t loc = unicode_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

const char* to_string(ReceiveOutcome outcome) noexcept {
  switch (outcome) {
    case ReceiveOutcome::completed:
      return "completada";
    case ReceiveOutcome::timed_out:
      return "emisor en silencio";
    case ReceiveOutcome::failed:
      return "fallida";
  }
  // Reached only by a value that is none of the enumerators above.
  return "?";
}

// For example, C3 89 (U+00C9) becomes C3 A9 (U+00E9). Bytes that do not decode are copied
// unchanged, one at a time, so the loop always advances and malformed input never fails.
std::string lower_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(name, i, cp);
    if (len == 0) {
      out.push_back(name[i++]);
      continue;
    }
    encode_utf8(to_lower(cp), out);
    i += len;
  }
  return out;
}

// The caller owns the result, which is never null: an unmatched name throws, with its lowered form
// in the message.
std::unique_ptr<BaseProtocol> get_protocol(std::string_view name, bool verbose) {
  const std::string lowered = lower_case(name);
  if (lowered == "stop_and_wait" || lowered == "snw" || lowered == "s&w") {
    return std::make_unique<StopAndWait>(verbose);
  }
  if (lowered == "selective_repeat" || lowered == "sr") {
    return std::make_unique<SelectiveRepeat>(verbose);
  }
  throw UnknownProtocolError("Protocolo desconocido: " + lowered);
}

}  // namespace upload
