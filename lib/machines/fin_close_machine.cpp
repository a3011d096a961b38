#include "machines/fin_close_machine.hpp"

#include "support/printable.hpp"

namespace upload {

FinCloseMachine::FinCloseMachine(Context& context, const SocketAddress& peer,
                                 const std::optional<FileClaim>& claim)
    : Machine(context, peer),
      claim_(claim),
      fin_(claim_ ? create_claim_fin(*claim_) : create_fin_packet()) {}

std::size_t FinCloseMachine::poll_transmit(std::span<Transmit> out, double now) {
  if (done() || state_ != State::fin_due || out.empty()) return 0;
  state_ = State::awaiting_answer;
  ++attempt_;
  context_.trace("FIN enviado");
  // A verifying receiver's confirmation carries the claim itself: nothing queued earlier can
  // imitate it, and the drain is saved.
  out[0] = Transmit{fin_, {}, /*after_drain=*/attempt_ == 1 && !claim_, false};
  // A receiver of ours may be making the file durable: each attempt waits twice the one before.
  deadline_ = now + (claim_ ? backed_off(context_.timeout, attempt_ - 1) : context_.timeout);
  return 1;
}

void FinCloseMachine::on_peer_datagram(ByteView bytes, double /*now*/) {
  if (state_ == State::fin_due) return;  // nothing is in flight until the FIN has gone out
  const auto reply = parse_packet_view(bytes);
  if (!reply) {
    ++context_.stats.dropped_corrupt;
  } else if (claim_) {
    if (is_error(*reply)) return finish(Outcome::refused, printable(as_text(reply->payload)));
    if (confirms(*reply, *claim_)) {
      context_.trace("FIN ACK recibido");
      confirmed_ = true;
      return finish(Outcome::delivered);
    }
    ++context_.stats.dropped_unexpected;
    return;
  } else if (is_ack(*reply)) {
    context_.trace("FIN ACK recibido");
    return finish(Outcome::delivered);
  } else {
    ++context_.stats.dropped_unexpected;
  }
  if (!claim_) spend_attempt();
}

void FinCloseMachine::on_timer(double now) {
  if (!done() && state_ == State::awaiting_answer && now >= deadline_) spend_attempt();
}

void FinCloseMachine::on_receive_error(const std::string& /*what*/, double /*now*/) {
  if (!done() && state_ == State::awaiting_answer) spend_attempt();
}

double FinCloseMachine::next_deadline() const noexcept {
  if (done() || state_ == State::fin_due) return NO_DEADLINE;
  return deadline_;
}

void FinCloseMachine::spend_attempt() {
  if (attempt_ < MAX_RETRIES) {
    state_ = State::fin_due;
    return;
  }
  if (claim_) {
    finish(Outcome::unconfirmed, "el servidor no confirmó el archivo tras " +
                                     std::to_string(MAX_RETRIES) + " intentos de cierre");
  } else {
    finish(Outcome::delivered);
  }
}

}  // namespace upload
