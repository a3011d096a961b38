/*
 * Accepts DATA strictly in order, one packet at a time. The first DATA packet fixes the numbering,
 * which then decides how on_data treats a number other than expected_seq_. An expected packet is
 * written, then acknowledged, and only then moves expected_seq_ on. Another one has an ACK
 * repeated, is dropped or, with one bit, is first checked against recent_ and may end the
 * transfer.
 */
#include "machines/stop_and_wait_receiver.hpp"

#include <functional>
#include <string>

#include "wire/sequence.hpp"

namespace upload {
namespace {

// How far behind the expected number a 16-bit copy may be and still get its ACK again: one
// packet is in flight, so any copy is of a packet accepted a moment ago.
constexpr std::uint32_t REACK_WINDOW = 16;

std::size_t payload_hash(ByteView payload) {
  return std::hash<std::string_view>{}(as_text(payload));
}

}  // namespace

void StopAndWaitReceiver::RecentPayloads::remember(int seq, ByteView payload) {
  // next_ wraps from 7 to 0, so the ninth payload replaces the oldest. Accepted one-bit numbers
  // alternate, which leaves four payloads for each number once the array is full.
  entries_[next_] = {true, seq, payload.size(), payload_hash(payload)};
  next_ = (next_ + 1) % entries_.size();
}

bool StopAndWaitReceiver::RecentPayloads::contradicts(int seq, ByteView payload) const {
  bool seen = false;
  const std::size_t h = payload_hash(payload);
  for (const Entry& e : entries_) {
    if (!e.used || e.seq != seq) continue;
    seen = true;
    if (e.size == payload.size() && e.hash == h) return false;
  }
  // Reached without a match: false when nothing is remembered under seq, as for a packet 1 that
  // comes before any packet 0.
  return seen;
}

StopAndWaitReceiver::StopAndWaitReceiver(Context& context, const SocketAddress& sender,
                                         ReceiveSink& sink, const ReceiveSettings& settings,
                                         double now)
    : ReceiveMachine(context, sender, sink, settings, now) {}

void StopAndWaitReceiver::trace_silence() const {
  context_.logger().error("Timeout esperando datos del emisor");
}

void StopAndWaitReceiver::on_receive_error(const std::string& what, double /*now*/) {
  if (done()) return;
  context_.logger().error("Timeout esperando datos del emisor");
  finish(Outcome::failed, what);
}

void StopAndWaitReceiver::trace_corrupt() const { context_.trace("Paquete corrupto descartado"); }

void StopAndWaitReceiver::on_fin(const PacketView& fin) {
  context_.trace("FIN recibido - transferencia completa");
  // A FIN that comes before any DATA finds the numbering still unknown and is answered as one from
  // a one-bit sender.
  answer_fin(fin, numbering_ == Numbering::sixteen_bit, FIN_ACK_NUMBER);
}

void StopAndWaitReceiver::on_data(const PacketView& data, double now) {
  const bool marked = is_verified_data(data);
  if (numbering_ == Numbering::unknown) {
    numbering_ = marked ? Numbering::sixteen_bit : Numbering::one_bit;
  } else if (marked != (numbering_ == Numbering::sixteen_bit)) {
    ++context_.stats.dropped_unexpected;
    return;
  }
  const bool one_bit = numbering_ == Numbering::one_bit;
  const std::uint16_t seq = data.seq;
  if (seq == expected_seq_) {
    // A payload that could not be written gets no ACK and leaves expected_seq_ where it was.
    if (!write(data.payload)) return;
    context_.trace("Datos recibidos seq: %d | size: %zu bytes", int{seq}, data.payload.size());
    acknowledge(expected_seq_, now);
    if (one_bit) {
      recent_.remember(seq, data.payload);
      expected_seq_ = static_cast<std::uint16_t>(1 - expected_seq_);
    } else {
      expected_seq_ = next_wire_number(expected_seq_);
    }
  } else if (one_bit) {
    if (recent_.contradicts(seq, data.payload)) {
      context_.trace("Emisor desincronizado: el paquete seq: %d repetido trae otros datos",
                     int{seq});
      return refuse(Outcome::lost_step,
                    "los extremos perdieron el paso: un paquete repetido seq: " +
                        std::to_string(seq) + " trae otros datos");
    }
    // Our ACK of the previous packet was lost (or the sender started on the wrong number):
    // acknowledge what was accepted last so that the sender can move on.
    context_.trace("Paquete duplicado seq: %d (esperado: %d) - re-ACK", int{seq}, expected_seq_);
    // With 1 expected this acknowledges 0; before any DATA was accepted, with 0 expected, it
    // acknowledges 1.
    acknowledge(static_cast<std::uint16_t>(1 - expected_seq_), now);
  } else if (const std::uint32_t behind = seq_distance(expected_seq_, seq);
             behind >= 1 && behind <= REACK_WINDOW) {
    context_.trace("Paquete duplicado seq: %d (esperado: %d) - re-ACK", int{seq}, expected_seq_);
    // Answers with the copy's own number, since 16 bits tell recent packets apart: with 20
    // expected, 4 to 19 are acknowledged again and 3 is only counted as unexpected.
    acknowledge(seq, now);
  } else {
    ++context_.stats.dropped_unexpected;
  }
}

}  // namespace upload
