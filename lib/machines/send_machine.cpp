/*
 * Carries a send from its data phase into its close. Events go to the engine's data_* members
 * while state_ is data and to close_ afterwards. The engine reports back through on_first_send,
 * which feeds the digest, and on_acknowledged, which feeds the observer, then calls
 * close_after_data, which settles the claim and builds close_. After an event passed to close_,
 * end_with_close copies its result once it is done.
 */
#include "machines/send_machine.hpp"

#include "support/printable.hpp"

namespace upload {

SendMachine::SendMachine(Context& context, const SocketAddress& peer, const ChunkList& chunks,
                         bool verified, ProgressObserver* observer, const ClaimTerms& claim_terms)
    : Machine(context, peer),
      verified_(verified),
      chunks_(chunks),
      observer_(observer),
      at_start_(context.stats),
      declared_(verified ? claim_terms.declared : std::nullopt) {
  if (chunks.size_known()) {
    context_.trace("Archivo dividido en %zu chunks de hasta %zu bytes", chunks.size(),
                   MAX_PACKET_SIZE);
  } else {
    context_.trace("Entrada de tamaño desconocido, en chunks de hasta %zu bytes", MAX_PACKET_SIZE);
  }
  // The claim has at most one source: a declared one makes hashing needless, and without
  // verification both stay empty, so the close gets no claim.
  if (verified_ && !declared_) digest_.emplace();
  report_progress();
  // With no packet to send, no acknowledgement would ever come to start the close, so it starts
  // here.
  if (!chunks.contains(0)) close_after_data();
}

SendReport SendMachine::report() const {
  SendReport r = report_;
  r.path = path_estimate();
  return r;
}

void SendMachine::on_first_send(ByteView payload) {
  // Payloads are hashed in the order of the calls, so an engine must pass each chunk once, in file
  // order, and no resend.
  if (digest_) digest_->add(payload);
}

void SendMachine::on_acknowledged(std::size_t bytes) {
  acked_bytes_ += bytes;
  report_progress();
}

void SendMachine::close_after_data() {
  if (declared_) return start_close(declared_);
  start_close(digest_ ? std::optional(digest_->result()) : std::nullopt);
}

void SendMachine::on_peer_datagram(ByteView bytes, double now) {
  if (state_ == State::close) {
    close_->on_datagram(peer(), bytes, now);
    return end_with_close();
  }
  const auto reply = parse_packet_view(bytes);
  if (!reply) {
    ++context_.stats.dropped_corrupt;
    return;
  }
  // A receiver that verifies tells why it gives up; one that does not is never believed.
  if (verified_ && is_error(*reply)) {
    return finish(Outcome::refused, printable(as_text(reply->payload)));
  }
  data_on_datagram(*reply, now);
}

void SendMachine::on_timer(double now) {
  if (done()) return;
  if (state_ == State::data) return data_on_timer(now);
  close_->on_timer(now);
  end_with_close();
}

void SendMachine::on_receive_error(const std::string& what, double now) {
  if (done()) return;
  if (state_ == State::data) return data_on_receive_error(what, now);
  close_->on_receive_error(what, now);
  end_with_close();
}

double SendMachine::next_deadline() const noexcept {
  if (done()) return NO_DEADLINE;
  return state_ == State::close ? close_->next_deadline() : data_deadline();
}

std::size_t SendMachine::poll_transmit(std::span<Transmit> out, double now) {
  if (done()) return 0;
  // What the data phase decided before the close began (a resend queued earlier in the burst
  // whose last ACK began it) still goes out, and first.
  std::size_t n = data_poll(out, now);
  // The close gets only the room the data phase left in out.
  if (state_ == State::close && n < out.size()) n += close_->poll_transmit(out.subspan(n), now);
  return n;
}

void SendMachine::start_close(const std::optional<FileClaim>& claim) {
  report_.claim = claim;
  close_.emplace(context_, peer(), claim);
  // Set after close_ is built, because in this state the dispatchers dereference close_ unchecked.
  state_ = State::close;
}

void SendMachine::end_with_close() {
  if (!close_->done()) return;
  report_.confirmed = close_->confirmed();
  finish(close_->outcome(), close_->reason());
}

void SendMachine::report_progress() const {
  if (observer_ == nullptr) return;
  // The context's counters may start above zero: with 40 packets at the start and 47 now, 7 are
  // reported.
  observer_->on_progress({acked_bytes_, chunks_.total_bytes(),
                          context_.stats.data_packets_sent - at_start_.data_packets_sent,
                          context_.stats.resends - at_start_.resends, context_.timeout,
                          chunks_.size_known()});
}

}  // namespace upload
