#include "support/lower_case.hpp"

#include <locale.h>  // NOLINT(modernize-deprecated-headers): newlocale is POSIX, not <clocale>

#include <cwctype>

#include "support/utf8.hpp"

namespace upload {
namespace {

// The Unicode case tables of the C library, independent of the process's own locale.
locale_t unicode_ctype() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t to_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  const locale_t loc = unicode_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

std::string lower_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Char c = decode_utf8(name.substr(i));
    if (c.length == 0) {
      out.push_back(name[i++]);
      continue;
    }
    append_utf8(to_lower(c.code_point), out);
    i += c.length;
  }
  return out;
}

}  // namespace upload
