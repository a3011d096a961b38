#include "machines/stop_and_wait_sender.hpp"

#include "support/errors.hpp"
#include "wire/sequence.hpp"

namespace upload {

StopAndWaitSender::StopAndWaitSender(Context& context, const SocketAddress& peer,
                                     const ChunkList& chunks, bool verified,
                                     ProgressObserver* observer, const ClaimTerms& claim_terms)
    : SendMachine(context, peer, chunks, verified, observer, claim_terms) {
  if (chunks_.contains(0)) begin_packet(0);
}

void StopAndWaitSender::begin_packet(std::size_t index) {
  index_ = index;
  // One bit with a receiver that follows the basic protocol; the packet's index, modulo 2^16,
  // with one that verifies, so that a stale ACK can no longer pass for a fresh one.
  seq_num_ = verified_ ? static_cast<int>(wire_number(index)) : static_cast<int>(index % 2);
  try {
    payload_ = chunks_[index].payload;
  } catch (const FileError& e) {
    return finish(Outcome::file_error, e.what());
  }
  header_ = encode_data_header(static_cast<std::uint64_t>(seq_num_), verified_, payload_);
  retries_ = 0;
  state_ = State::first_send_due;
}

std::size_t StopAndWaitSender::data_poll(std::span<Transmit> out, double now) {
  if (state_ == State::awaiting_ack || out.empty()) return 0;
  const bool first = state_ == State::first_send_due;
  state_ = State::awaiting_ack;
  if (chunks_.size_known()) {
    context_.trace("Paquete enviado seq: %d | chunk %zu/%zu | size: %zu bytes", seq_num_,
                   index_ + 1, chunks_.size(), payload_.size());
  } else {
    context_.trace("Paquete enviado seq: %d | chunk %zu | size: %zu bytes", seq_num_, index_ + 1,
                   payload_.size());
  }
  send_time_ = now;
  // Anything that arrived before a packet's first transmission answers an earlier one.
  out[0] = Transmit{header_, payload_, /*after_drain=*/first && !verified_, false};
  ++context_.stats.data_packets_sent;
  if (first) {
    on_first_send(payload_);
  } else {
    ++context_.stats.resends;
    report_progress();
  }
  return 1;
}

void StopAndWaitSender::data_on_datagram(const PacketView& reply, double now) {
  // Anything but the awaited ACK is dropped and the wait goes on to this transmission's
  // deadline: resending on a stale or stray reply would double every later packet.
  if (state_ != State::awaiting_ack || !is_ack(reply) || reply.ack != seq_num_) {
    ++context_.stats.dropped_unexpected;
    return;
  }
  context_.trace("ACK recibido seq: %d", seq_num_);
  ++context_.stats.acks_accepted;
  // Measured from the latest transmission, even if the ACK answers an earlier one.
  context_.update_rto(now - send_time_);
  on_acknowledged(payload_.size());
  if (chunks_.contains(index_ + 1)) return begin_packet(index_ + 1);
  close_after_data();
}

void StopAndWaitSender::data_on_timer(double now) {
  if (state_ == State::awaiting_ack && now >= send_time_ + context_.timeout) failed_wait();
}

void StopAndWaitSender::data_on_receive_error(const std::string& /*what*/, double /*now*/) {
  if (state_ == State::awaiting_ack) failed_wait();
}

double StopAndWaitSender::data_deadline() const noexcept {
  return state_ == State::awaiting_ack ? send_time_ + context_.timeout : NO_DEADLINE;
}

void StopAndWaitSender::failed_wait() {
  ++retries_;
  context_.trace("Timeout esperando ACK seq: %d, reintentando... (intento %d/%d)", seq_num_,
                 retries_, MAX_RETRIES);
  if (retries_ >= MAX_RETRIES) {
    return finish(Outcome::gave_up,
                  "No se pudo entregar el paquete seq: " + std::to_string(seq_num_) + " tras " +
                      std::to_string(MAX_RETRIES) + " intentos");
  }
  state_ = State::resend_due;
}

}  // namespace upload
