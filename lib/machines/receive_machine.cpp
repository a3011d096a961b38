#include "machines/receive_machine.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "support/errors.hpp"
#include "support/printable.hpp"

namespace upload {

ReceiveMachine::ReceiveMachine(Context& context, const SocketAddress& peer, ReceiveSink& sink,
                               const ReceiveSettings& settings, double now)
    : Machine(context, peer),
      sink_(sink),
      settings_(settings),
      deadline_(now + settings.first_data_wait) {}

void ReceiveMachine::renew_first_wait(double now, double latest) noexcept {
  if (done() || state_ != State::awaiting_first_data) return;
  deadline_ = std::max(deadline_, std::min(now + settings_.first_data_wait, latest));
}

void ReceiveMachine::on_peer_datagram(ByteView bytes, double now) {
  heard(now);
  const auto packet = parse_packet_view(bytes);
  if (!packet) {
    ++context_.stats.dropped_corrupt;
    return trace_corrupt();
  }
  // FIN before DATA: a packet with both flags ends the transfer and its payload is dropped.
  if (is_fin(*packet)) return on_fin(*packet);
  // ERROR before DATA too: a packet that carries both is the sender's last word.
  if (is_error(*packet) && settings_.accepts_cancel) return on_sender_error(*packet);
  if (!is_data(*packet)) {
    ++context_.stats.dropped_unexpected;
    return;
  }
  on_data(*packet, now);
}

void ReceiveMachine::on_timer(double now) {
  if (done() || now < deadline_) return;
  trace_silence();
  finish(Outcome::timed_out, "el emisor dejó de enviar datos");
}

double ReceiveMachine::next_deadline() const noexcept {
  if (done()) return NO_DEADLINE;
  return deadline_;
}

void ReceiveMachine::credit(double now) noexcept {
  state_ = State::receiving;
  deadline_ = now + RECEIVER_WAIT;
}

void ReceiveMachine::acknowledge(std::uint16_t number, double now) {
  credit(now);
  if (ack_count_ == ACK_QUEUE) return;
  const std::size_t at = (ack_head_ + ack_count_) % ACK_QUEUE;
  acks_[at] = encode_header(0, number, FLAG_ACK, {});
  ack_ranges_[at] = {};
  ++ack_count_;
}

void ReceiveMachine::acknowledge_range(std::uint16_t last, std::uint16_t count, double now) {
  credit(now);
  if (ack_count_ == ACK_QUEUE) return;
  const std::size_t at = (ack_head_ + ack_count_) % ACK_QUEUE;
  ack_ranges_[at] = ack_range_payload(count);
  acks_[at] = encode_header(0, last, FLAG_ACK, ack_ranges_[at]);
  ++ack_count_;
}

std::size_t ReceiveMachine::poll_transmit(std::span<Transmit> out, double /*now*/) {
  std::size_t n = 0;
  while (n < out.size() && ack_count_ > 0) {
    // No count is 0: an empty one is a plain ACK's.
    const bool ranged = ack_ranges_[ack_head_] != std::array<std::byte, 2>{};
    const ByteView range = ranged ? ByteView(ack_ranges_[ack_head_]) : ByteView{};
    out[n++] = Transmit{acks_[ack_head_], range, false, false};
    ack_head_ = (ack_head_ + 1) % ACK_QUEUE;
    --ack_count_;
  }
  if (n < out.size() && last_due_) {
    last_due_ = false;
    out[n++] = Transmit{last_answer_, {}, false, last_best_effort_};
  }
  return n;
}

bool ReceiveMachine::write(ByteView payload) {
  try {
    sink_.write(payload);
    bytes_received_ += payload.size();
    return true;
  } catch (const TransferRejected& e) {
    refuse(Outcome::refused, e.what());
  } catch (const FileError& e) {
    refuse(Outcome::file_error, e.what());
  }
  return false;
}

void ReceiveMachine::answer_fin(const PacketView& fin, bool sender_verifies,
                                std::uint16_t plain_ack) {
  const std::optional<FileClaim> claim = parse_claim(fin);
  try {
    if (sender_verifies && !claim) {
      throw TransferRejected("el FIN no trae el tamaño y el SHA-256 del archivo");
    }
    sink_.finish(claim);
  } catch (const TransferRejected& e) {
    return refuse(Outcome::refused, e.what());
  } catch (const FileError& e) {
    return refuse(Outcome::file_error, e.what());
  }
  last_answer_ = claim ? create_claim_confirmation(*claim) : create_ack_packet(plain_ack);
  last_best_effort_ = false;
  last_due_ = true;
  finish(Outcome::delivered);
}

void ReceiveMachine::on_sender_error(const PacketView& error) {
  std::string text = printable(as_text(error.payload));
  context_.trace("El emisor canceló la transferencia: %s", text.c_str());
  // The sender may have been interrupted in its close, not knowing whether its FIN got here:
  // this answer tells it that the file was not stored. Lost, it asks again and the host answers
  // from what it remembers of the transfer.
  try {
    last_answer_ = create_error_packet(CANCELLED_TEXT);
    last_best_effort_ = true;
    last_due_ = true;
  } catch (const std::exception&) {
    // Out of memory for the answer: the sender asks again.
  }
  finish(Outcome::cancelled, std::move(text));
}

void ReceiveMachine::refuse(Outcome outcome, const std::string& reason) {
  try {
    last_answer_ = create_error_packet(reason);
    last_best_effort_ = true;
    last_due_ = true;
  } catch (const std::exception&) {
    // A reason that fits no packet: the sender learns of the end from its own timer.
  }
  finish(outcome, reason);
}

}  // namespace upload
