/*
 * Repeats one prebuilt cancel packet until the peer answers or the attempts run out. poll_transmit
 * sends it and arms the deadline; an expired deadline or a failed wait goes through spend_attempt,
 * which makes the cancel due again or ends the exchange.
 */
#include "machines/cancel_machine.hpp"

#include "support/printable.hpp"

namespace upload {

CancelMachine::CancelMachine(Context& context, const SocketAddress& peer, const FileClaim& claim,
                             std::string_view text)
    : Machine(context, peer),
      claim_(claim),
      // Naming the file makes the cancel at least as long as the confirmation it may be answered
      // with, which a receiver sends no larger than what asked for it.
      cancel_(create_error_packet(std::string(text) +
                                  " durante el cierre: " + std::to_string(claim.size) +
                                  " bytes, SHA-256 " + to_hex(claim.digest))) {}

std::size_t CancelMachine::poll_transmit(std::span<Transmit> out, double now) {
  if (done() || state_ != State::cancel_due || out.empty()) return 0;
  state_ = State::awaiting_answer;
  ++attempt_;
  context_.trace("Cancelación enviada (intento %d de %d)", attempt_, CANCEL_ATTEMPTS);
  out[0] = Transmit{cancel_, {}, false, false};
  // attempt_ already counts this cancel, hence the minus one. With a timeout of 0.5 s the five
  // waits are 0.5, 1, 2, 2 and 2 s.
  deadline_ = now + backed_off(context_.timeout, attempt_ - 1);
  return 1;
}

// Does not look at state_, so an answer that arrives between two cancels, or before the first,
// still counts. Dropped datagrams spend no attempt and leave the deadline alone.
void CancelMachine::on_peer_datagram(ByteView bytes, double /*now*/) {
  const auto reply = parse_packet_view(bytes);
  if (!reply) {
    ++context_.stats.dropped_corrupt;
    return;
  }
  if (confirms(*reply, claim_)) {
    context_.trace("El receptor ya había guardado el archivo");
    return finish(Outcome::delivered);
  }
  if (is_error(*reply)) {
    context_.trace("El receptor no guardó el archivo: %s",
                   printable(as_text(reply->payload)).c_str());
    return finish(Outcome::cancelled, printable(as_text(reply->payload)));
  }
  ++context_.stats.dropped_unexpected;
}

void CancelMachine::on_timer(double now) {
  if (!done() && state_ == State::awaiting_answer && now >= deadline_) spend_attempt();
}

void CancelMachine::on_receive_error(const std::string& /*what*/, double /*now*/) {
  if (!done() && state_ == State::awaiting_answer) spend_attempt();
}

double CancelMachine::next_deadline() const noexcept {
  if (done() || state_ == State::cancel_due) return NO_DEADLINE;
  return deadline_;
}

// Sends nothing itself: the next poll does. After the fifth cancel there is no further one, and
// the outcome stays unknown.
void CancelMachine::spend_attempt() {
  if (attempt_ < CANCEL_ATTEMPTS) {
    state_ = State::cancel_due;
    return;
  }
  finish(Outcome::unconfirmed,
         "el receptor no respondió a " + std::to_string(CANCEL_ATTEMPTS) + " cancelaciones");
}

}  // namespace upload
