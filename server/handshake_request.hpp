// The texts of the refusals that answer a HANDSHAKE (its grammar is the library's, in
// wire_grammar.hpp). Pure functions over text: no I/O and no engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/printable.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::server {

using upload::HandshakeParse;
using upload::HandshakeRequest;
using upload::parse_handshake;

// Texts that quote a client's input go into log lines, the server's and the client's: the
// library's printable() escapes what could split, forge or disguise one.
using upload::printable;

// The text of an ERROR packet that refuses with `text`: printable(), then cut at a character
// boundary so that the packet fits in one MAX_PACKET_SIZE datagram. A client reads no more than
// that, and a refusal cut short by its receive would fail the checksum and never be seen.
std::string refusal_text(std::string_view text);

}  // namespace upload::server
