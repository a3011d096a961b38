#include "handshake.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/printable.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::cli {
namespace {

// Waits until `deadline` for a datagram from `peer` into `reply`. False when the wait ended
// without one: the deadline passed or the receive failed.
bool await_reply(UdpSocket& sock, const SocketAddress& peer, double deadline, Datagram& reply) {
  for (;;) {
    const double remaining = deadline - monotonic_seconds();
    if (remaining <= 0) return false;
    try {
      sock.receive_into(reply, remaining);
    } catch (const SocketError&) {
      return false;
    }
    // Anyone can send to our port; only the server may accept or refuse for it.
    if (reply.source == peer) return true;
  }
}

}  // namespace

bool read_offers(const PacketView& reply, HandshakeResult& into) {
  if (const auto continued = continue_acceptance(reply)) {
    into.verification_offered = true;
    into.window = continued->window;
    into.offset = continued->offset;
    into.prefix = continued->prefix;
    into.nonce = continued->nonce;
    into.sealing_offered = continued->sealing;
    return true;
  }
  if (const auto offer = verify_offer(reply)) {
    into.verification_offered = true;
    into.window = offer->window;
    into.continuation_offered = offer->continuation;
    into.nonce = offer->nonce;
    into.sealing_offered = offer->sealing;
    return true;
  }
  return false;
}

HandshakeResult run_handshake(UdpSocket& sock, const Endpoint& server, ByteView packet,
                              const log::Logger& logger, Awaited awaited) {
  std::optional<SocketAddress> peer;
  Datagram reply;
  const bool sealing = awaited == Awaited::sealing;
  const int attempts = sealing ? SEAL_ATTEMPTS : HANDSHAKE_RETRIES;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    logger.debug("HANDSHAKE intento %d/%d", attempt, attempts);
    // Resolved here rather than before the loop so that a bad host or port fails as the first
    // send does, after the first attempt's line.
    if (!peer) peer = resolve(server);
    sock.send_to(*peer, packet);
    const double sent = monotonic_seconds();
    // The transfer is already open at the server, which waits only a few seconds for it to go
    // on: a lost request to seal it is repeated within that wait.
    const double wait = sealing
                            ? std::min(HANDSHAKE_TIMEOUT, std::ldexp(FIRST_SEAL_WAIT, attempt - 1))
                            : HANDSHAKE_TIMEOUT;
    const double deadline = sent + wait;
    std::optional<PacketView> answer;
    bool replied = false;
    while ((replied = await_reply(sock, *peer, deadline, reply))) {
      answer = parse_packet_view(reply.bytes());
      // A continuation's acceptance is told apart by its payload; an upload's acceptance
      // repeated late is no answer to it.
      if (!answer || awaited == Awaited::upload || !is_ack(*answer) || is_error(*answer)) break;
      if (awaited == Awaited::continuation ? continue_acceptance(*answer).has_value()
                                           : is_seal_acceptance(*answer)) {
        break;
      }
    }
    if (!replied) {
      logger.debug("HANDSHAKE timeout, reintentando...");
      continue;
    }
    if (!answer) continue;
    if (is_error(*answer)) {
      const std::string_view text = as_text(answer->payload);
      if (!is_valid_utf8(text)) {
        throw RefusalDecodingError(
            "el servidor rechazó la conexión con un texto que no es UTF-8 válido");
      }
      // A fake server must not be able to move the cursor or forge a line of ours with it.
      HandshakeResult refused;
      refused.outcome = HandshakeResult::Outcome::refused;
      refused.refusal = printable(text);
      refused.peer = *peer;
      refused.continuable = is_continuable_refusal(*answer);
      return refused;
    }
    if (is_ack(*answer)) {
      logger.debug("HANDSHAKE exitoso");
      // An answer to an earlier attempt would pass for a short round trip; only the first
      // attempt's is surely its own.
      const double rtt = attempt == 1 ? monotonic_seconds() - sent : 0.0;
      HandshakeResult accepted;
      accepted.outcome = HandshakeResult::Outcome::accepted;
      accepted.peer = *peer;
      accepted.rtt = rtt;
      accepted.reply.assign(reply.bytes().begin(), reply.bytes().end());
      read_offers(*answer, accepted);
      return accepted;
    }
  }
  HandshakeResult unanswered;
  unanswered.peer = peer.value_or(SocketAddress{});
  return unanswered;
}

}  // namespace upload::cli
