// Text from the network made safe to show on a terminal or in a log line.
#pragma once

#include <string>
#include <string_view>

namespace upload {

// `text` with everything that a terminal or a log reader would not show as itself replaced by
// a visible escape, so that quoted input can neither split a line, forge one, move the cursor,
// reorder what follows it nor hide characters:
//   - a byte that is not part of valid UTF-8, and the C0 controls U+0000-U+001F and DEL
//     (U+007F): "\xHH", two upper-case hex digits, one per byte;
//   - the C1 controls U+0080-U+009F (U+009B is a one-character CSI, U+0085 a line break), the
//     line and paragraph separators U+2028-U+2029, the bidirectional controls (U+061C, U+200E,
//     U+200F, U+202A-U+202E, U+2066-U+2069) and the invisible format characters (U+00AD,
//     U+200B-U+200D, U+2060-U+2064, U+FEFF): "\u{XXXX}", four upper-case hex digits.
// Every other character, ASCII or not ("año.txt"), is kept as it is. Invalid UTF-8 covers
// overlong forms, surrogates, code points above U+10FFFF and truncated sequences; each of
// their bytes is escaped on its own. A backslash in `text` is kept, so the result is for
// reading and cannot be decoded back. Never throws other than std::bad_alloc.
std::string printable(std::string_view text);

}  // namespace upload
