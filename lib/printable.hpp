// Text from the network made safe for a log line or a terminal.
#pragma once

#include <string>
#include <string_view>

namespace upload {

// `text` with every control character written as \xHH, so that a line break or an escape
// sequence received from a peer can neither split nor forge a log line.
std::string printable(std::string_view text);

}  // namespace upload
