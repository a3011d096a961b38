#include "machines/selective_repeat_receiver.hpp"

#include <algorithm>

#include "wire/sequence.hpp"

namespace upload {
namespace {

// The wire numbers a receiver holds span at most WINDOW_SIZE consecutive values, and 65536 is
// a multiple of WINDOW_SIZE, so the remainder names each one's slot without collisions.
constexpr std::size_t slot(std::uint16_t seq) { return seq % WINDOW_SIZE; }

}  // namespace

SelectiveRepeatReceiver::SelectiveRepeatReceiver(Context& context, const SocketAddress& sender,
                                                 ReceiveSink& sink, const ReceiveSettings& settings,
                                                 double now)
    : ReceiveMachine(context, sender, sink, settings, now), wake_(now + context.timeout) {}

void SelectiveRepeatReceiver::on_timer(double now) {
  wake_ = now + context_.timeout;
  ReceiveMachine::on_timer(now);
}

double SelectiveRepeatReceiver::next_deadline() const noexcept {
  if (done()) return NO_DEADLINE;
  return std::min(ReceiveMachine::next_deadline(), wake_);
}

void SelectiveRepeatReceiver::trace_silence() const {
  context_.trace("Timeout esperando datos del emisor");
}

void SelectiveRepeatReceiver::on_receive_error(const std::string& what, double /*now*/) {
  if (done()) return;
  context_.trace("Error de sistema: %s", what.c_str());
  finish(Outcome::failed, what);
}

bool SelectiveRepeatReceiver::deliver(ByteView payload) {
  if (!write(payload)) return false;
  context_.trace("Entregando paquete %u al archivo.", unsigned{expected_base_});
  expected_base_ = next_wire_number(expected_base_);
  return true;
}

void SelectiveRepeatReceiver::trace_end() const {
  switch (outcome()) {
    case Outcome::delivered:
      return context_.trace("Recepción finalizada exitosamente.");
    case Outcome::refused:
      return context_.trace("Error durante la recepción: %s", reason().c_str());
    case Outcome::file_error:
      return context_.trace("Error de sistema: %s", reason().c_str());
    default:
      return;
  }
}

void SelectiveRepeatReceiver::heard(double now) { wake_ = now + context_.timeout; }

void SelectiveRepeatReceiver::trace_corrupt() const {
  context_.trace("Paquete corrupto. Se droppeó el paquete.");
}

void SelectiveRepeatReceiver::on_fin(const PacketView& fin) {
  context_.trace("FIN recibido. Enviando ACK para FIN.");
  answer_fin(fin, sender_verifies_, fin.seq);
  trace_end();
}

void SelectiveRepeatReceiver::on_data(const PacketView& data, double now) {
  sender_verifies_ = sender_verifies_ || is_verified_data(data);

  const std::uint16_t seq = data.seq;
  if (in_window(seq, expected_base_, WINDOW_SIZE)) {
    context_.trace("Paquete %u recibido en ventana. Enviando ACK.", unsigned{seq});
    acknowledge(seq, now);
    Window& w = *window_;
    const std::size_t s = slot(seq);
    if (seq == expected_base_) {
      // The usual case skips the copy into the buffer.
      if (!deliver(data.payload)) return trace_end();
    } else if (!w.present[s]) {
      std::copy(data.payload.begin(), data.payload.end(), w.payload[s].begin());
      w.size[s] = data.payload.size();
      w.present[s] = true;
    }
    while (w.present[slot(expected_base_)]) {
      const std::size_t e = slot(expected_base_);
      w.present[e] = false;
      if (!deliver(ByteView(w.payload[e].data(), w.size[e]))) return trace_end();
    }
  } else if (is_previous_window(seq, expected_base_, WINDOW_SIZE)) {
    // Already written: its ACK was lost, and the sender keeps resending until one arrives.
    context_.trace("Paquete %u antiguo (duplicado). Re-enviando ACK.", unsigned{seq});
    acknowledge(seq, now);
  } else {
    ++context_.stats.dropped_unexpected;
    context_.trace("Paquete %u fuera de rango. Ignorado.", unsigned{seq});
  }
}

}  // namespace upload
