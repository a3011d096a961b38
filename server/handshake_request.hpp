// Reading the text of a HANDSHAKE packet, "{operation}|{filename}|{protocol}", and the texts of
// the refusals that answer one. Pure functions over text: no I/O and no engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packet.hpp"
#include "printable.hpp"

namespace upload::server {

inline constexpr std::string_view UPLOAD_OPERATION = "UPLOAD";
// The engine of a handshake without an engine field, as the client's own default.
inline constexpr std::string_view DEFAULT_PROTOCOL = "stop_and_wait";

struct HandshakeRequest {
  std::string operation;
  std::string filename;
  std::string protocol;  // as sent; DEFAULT_PROTOCOL when the field is absent or empty
  friend bool operator==(const HandshakeRequest&, const HandshakeRequest&) = default;
};

// A request, or the text of the refusal that answers the handshake.
struct HandshakeParse {
  std::optional<HandshakeRequest> request;
  std::string refusal;  // empty when `request` holds a value
};

// Reads a HANDSHAKE payload. The operation is the text before the first "|" and the engine the
// text after the last; the name is everything between, bars included. With a single "|" there
// is no engine field. Refuses, in this order: text that is not UTF-8, text without any "|",
// and an operation other than UPLOAD (compared exactly). Never throws for any payload.
HandshakeParse parse_handshake(ByteView payload);

// Texts that quote a client's input go into log lines, the server's and the client's: the
// library's printable() escapes what could split, forge or disguise one.
using upload::printable;

// The text of an ERROR packet that refuses with `text`: printable(), then cut at a character
// boundary so that the packet fits in one MAX_PACKET_SIZE datagram. A client reads no more than
// that, and a refusal cut short by its receive would fail the checksum and never be seen.
std::string refusal_text(std::string_view text);

}  // namespace upload::server
