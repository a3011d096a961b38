// The opening exchange with the server: a HANDSHAKE naming the file and the engine, answered by
// an ACK (go ahead) or an ERROR carrying the server's reason.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "support/log.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::cli {

// Attempts in all (5 sends, not 1 send and 5 resends) and the wait of each.
inline constexpr int HANDSHAKE_RETRIES = 5;
inline constexpr double HANDSHAKE_TIMEOUT = 2.0;
// The request to seal goes more often: its first wait is this, each one twice the one before,
// up to HANDSHAKE_TIMEOUT, over SEAL_ATTEMPTS attempts (about 10 s in all).
inline constexpr double FIRST_SEAL_WAIT = 0.25;
inline constexpr int SEAL_ATTEMPTS = 7;

struct HandshakeResult {
  enum class Outcome { accepted, refused, unanswered };
  Outcome outcome = Outcome::unanswered;
  std::string refusal;                // the server's text, when refused, escaped by printable()
  bool verification_offered = false;  // the acceptance offered the verification extension
  SocketAddress peer;                 // the server's address, once resolved
  std::optional<std::size_t> window;  // the window the acceptance offered with verification
  double rtt = 0.0;                   // from the accepted attempt's send to the acceptance, seconds
  bool continuation_offered = false;  // the acceptance offered to continue interrupted files
  // The refusal named a transfer of this name that a continuation of the same file takes over.
  bool continuable = false;
  std::optional<std::uint64_t> offset;  // a continuation's acceptance: where to send from
  std::optional<Nonce> nonce;           // the acceptance of a server that checks a key
  bool sealing_offered = false;         // the acceptance offered to seal the transfer
  Bytes reply;                          // the acceptance as it arrived, header included
  // A continuation's acceptance of a plain upload's bytes: their SHA-256, which the client
  // compares with its file's first `offset` bytes before it sends anything.
  std::optional<Sha256Digest> prefix;
};

// Reads what the acceptance `reply` offers into `into` (verification, window, continuation,
// offset, nonce, sealing). False, and `into` untouched, when it is no acceptance that offers
// verification.
bool read_offers(const PacketView& reply, HandshakeResult& into);

// What a handshake waits for: the acceptance of an upload, that of a continuation (then an ACK
// that is not one, such as a late copy of the upload's acceptance, is passed over), or that of a
// request to seal (likewise).
enum class Awaited { upload, continuation, sealing };

// The server refused with a text that is not UTF-8, so there is no reason to show.
class RefusalDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends `packet` to `server` up to HANDSHAKE_RETRIES times, each attempt waiting
// HANDSHAKE_TIMEOUT seconds for a reply from the server's own address and port; datagrams from
// anywhere else are dropped and do not shorten or lengthen the wait. Per attempt, a reply that
// does not decode, or is neither an ERROR nor an ACK, spends the attempt at once; ERROR (tested
// first, so ERROR+ACK is a refusal) ends with `refused`, ACK with `accepted`. Writes the attempt,
// timeout and success lines at DEBUG on `logger`.
// The server is resolved once, at the first attempt. Throws SocketError when it does not resolve
// (or its port lies outside 1 to 65535) or a send fails, RefusalDecodingError, and Interrupted
// when an armed signal arrives.
HandshakeResult run_handshake(UdpSocket& sock, const Endpoint& server, ByteView packet,
                              const log::Logger& logger, Awaited awaited = Awaited::upload);

}  // namespace upload::cli
