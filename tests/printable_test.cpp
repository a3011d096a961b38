// printable(): what may reach a terminal or a log line from the network.
#include "support/printable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace upload {
namespace {

// Checks printable() in two ways. A table pairs each input with the exact text expected back,
// covering characters kept as they are, controls and invisible characters escaped by code point,
// and malformed UTF-8 escaped byte by byte. A separate sweep then passes every byte value through
// one call and looks only at the range of the bytes that come out.
struct Case {
  // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* label;
  // A plain literal converts only up to its first NUL, so an input containing one needs the sv
  // suffix.
  std::string_view input;
  std::string_view shown;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class Printable : public ::testing::TestWithParam<Case> {};

TEST_P(Printable, EscapesWhatATerminalWouldNotShowAsItself) {
  EXPECT_EQ(printable(GetParam().input), GetParam().shown);
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Classes, Printable,
    ::testing::Values(
        // Kept as they are.
        Case{"ascii", "informe final.pdf", "informe final.pdf"}, Case{"empty", "", ""},
        Case{"latin", "año.txt", "año.txt"}, Case{"cjk_and_emoji", "日本語 🎉.txt", "日本語 🎉.txt"},
        Case{"nbsp_and_last_before_c1_range", "a\u00A0b~", "a\u00A0b~"},
        Case{"highest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        Case{"backslash", "a\\x41", "a\\x41"},
        // C0 and DEL, one escape per byte.
        Case{"c0", "a\nb\rc\td\x1B[2Je"sv, "a\\x0Ab\\x0Dc\\x09d\\x1B[2Je"},
        Case{"nul", "a\0b"sv, "a\\x00b"}, Case{"del", "a\x7F", "a\\x7F"},
        // C1 controls, as code points.
        Case{"c1_csi", "a\u009B2Jb", "a\\u{009B}2Jb"},
        Case{"c1_next_line", "a\u0085b", "a\\u{0085}b"},
        Case{"c1_edges", "\u0080\u009F", "\\u{0080}\\u{009F}"},
        // Line and paragraph separators.
        Case{"separators", "a\u2028b\u2029", "a\\u{2028}b\\u{2029}"},
        // Bidirectional controls.
        Case{"arabic_letter_mark", "a\u061Cb", "a\\u{061C}b"},
        Case{"lrm_rlm", "\u200E\u200F", "\\u{200E}\\u{200F}"},
        Case{"embeddings_and_override", "\u202A\u202B\u202C\u202D\u202E",
             "\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{202E}"},
        Case{"isolates", "\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        Case{"trojan_name", "invoice\u202Efdp.exe", "invoice\\u{202E}fdp.exe"},
        // Zero-width and other invisible format characters.
        Case{"zero_width", "\u200B\u200C\u200D", "\\u{200B}\\u{200C}\\u{200D}"},
        Case{"word_joiner_to_invisible_plus", "\u2060\u2064", "\\u{2060}\\u{2064}"},
        Case{"bom", "\uFEFFa", "\\u{FEFF}a"}, Case{"soft_hyphen", "pa\u00ADla", "pa\\u{00AD}la"},
        // Not valid UTF-8: each byte on its own.
        Case{"lone_continuation", "a\x80z", "a\\x80z"}, Case{"truncated_at_end", "a\xC3", "a\\xC3"},
        Case{"truncated_before_ascii", "\xE2\x82z", "\\xE2\\x82z"},
        Case{"overlong_slash", "\xC0\xAF", "\\xC0\\xAF"},
        Case{"overlong_c1", "\xE0\x82\x9B", "\\xE0\\x82\\x9B"},
        Case{"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        Case{"above_max", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        Case{"invalid_lead", "\xFF\xFE", "\\xFF\\xFE"},
        // A valid character right after an invalid byte is kept.
        Case{"resyncs", "\xC3\xC3\xB1", "\\xC3ñ"}),
    [](const auto& info) { return std::string(info.param.label); });

// In ascending order no lead byte is followed by a continuation byte, so the bytes from 0x80 up
// form no valid character. A kept character such as ñ would fail the ASCII check below.
TEST(PrintableResult, HasNoByteThatCouldControlATerminal) {
  std::string every_byte;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::string shown = printable(every_byte + "\u009B\u202E\u200B");
  for (const char ch : shown) {
    // Where char is signed, 0x80 and above would compare as negative and be reported as such.
    const auto c = static_cast<unsigned char>(ch);
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace upload
