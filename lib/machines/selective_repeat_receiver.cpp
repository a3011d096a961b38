#include "machines/selective_repeat_receiver.hpp"

#include <algorithm>

#include "wire/sequence.hpp"

namespace upload {

bool SelectiveRepeatReceiver::make_room(std::size_t ahead) {
  std::size_t capacity = held_ ? held_->size.size() : std::min(window_, FIRST_HELD);
  while (capacity <= ahead) capacity *= 2;
  capacity = std::min(capacity, window_);
  if (held_ && capacity == held_->size.size()) return true;
  if (!charge(capacity)) {
    // The host's other transfers hold what it has: the basic window still, which every sender
    // is owed, and beyond it the packet waits to be resent.
    if (held_ || ahead >= WINDOW_SIZE) return false;
    capacity = std::min(window_, WINDOW_SIZE);
  }
  auto larger = std::make_unique<Held>(capacity);
  if (held_) {
    // Every packet held lies within the old capacity above the expected one.
    const std::size_t old = held_->size.size();
    for (std::size_t k = 0; k < old; ++k) {
      const std::size_t from = (expected_position_ + k) % old;
      if (!held_->present[from]) continue;
      const std::size_t to = (expected_position_ + k) % larger->size.size();
      std::copy_n(&held_->payload[from * MAX_PAYLOAD], held_->size[from],
                  &larger->payload[to * MAX_PAYLOAD]);
      larger->size[to] = held_->size[from];
      larger->present[to] = true;
    }
  }
  held_ = std::move(larger);
  return true;
}

bool SelectiveRepeatReceiver::charge(std::size_t capacity) {
  HeldBudget* budget = settings().held_budget;
  const std::size_t cost = capacity > WINDOW_SIZE ? capacity - WINDOW_SIZE : 0;
  if (budget == nullptr || cost <= charged_) return true;
  if (!budget->take(cost - charged_)) return false;
  charged_ = cost;
  return true;
}

SelectiveRepeatReceiver::~SelectiveRepeatReceiver() {
  if (charged_ > 0) settings().held_budget->give(charged_);
}

// The packets held span fewer positions than the buffer has slots, so the remainder names each
// one's slot without collisions.
std::size_t SelectiveRepeatReceiver::slot(std::uint16_t seq) const noexcept {
  return static_cast<std::size_t>((expected_position_ + seq_distance(seq, expected_base_)) %
                                  held_->size.size());
}

SelectiveRepeatReceiver::SelectiveRepeatReceiver(Context& context, const SocketAddress& sender,
                                                 ReceiveSink& sink, const ReceiveSettings& settings,
                                                 double now)
    : ReceiveMachine(context, sender, sink, settings, now), wake_(now + context.timeout) {}

void SelectiveRepeatReceiver::on_timer(double now) {
  if (waiting_ack_ && now >= ack_due_) flush_waiting_ack(now);
  if (now < wake_) return ReceiveMachine::on_timer(now);
  wake_ = now + context_.timeout;
  ReceiveMachine::on_timer(now);
}

double SelectiveRepeatReceiver::next_deadline() const noexcept {
  if (done()) return NO_DEADLINE;
  const double deadline = std::min(ReceiveMachine::next_deadline(), wake_);
  return waiting_ack_ ? std::min(deadline, ack_due_) : deadline;
}

void SelectiveRepeatReceiver::acknowledge_later(std::uint16_t seq, double now) {
  if (waiting_ack_ && seq == next_wire_number(*waiting_ack_)) {
    waiting_ack_.reset();
    context_.trace("Paquetes %u y %u recibidos en orden. Enviando un ACK para los dos.",
                   unsigned{static_cast<std::uint16_t>(seq - 1)}, unsigned{seq});
    return acknowledge_range(seq, 2, now);
  }
  flush_waiting_ack(now);
  context_.trace("Paquete %u recibido en orden. Su ACK espera al siguiente.", unsigned{seq});
  waiting_ack_ = seq;
  ack_due_ = now + MAX_ACK_DELAY;
  credit(now);
}

void SelectiveRepeatReceiver::flush_waiting_ack(double now) {
  if (!waiting_ack_) return;
  acknowledge(*waiting_ack_, now);
  waiting_ack_.reset();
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
  ++expected_position_;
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

void SelectiveRepeatReceiver::heard(double now) {
  heard_at_ = now;
  wake_ = now + context_.timeout;
}

void SelectiveRepeatReceiver::trace_corrupt() const {
  context_.trace("Paquete corrupto. Se droppeó el paquete.");
}

void SelectiveRepeatReceiver::on_fin(const PacketView& fin) {
  // The ACK kept waiting goes first: the FIN's answer comes once the file is made final.
  flush_waiting_ack(heard_at_);
  context_.trace("FIN recibido. Enviando ACK para FIN.");
  answer_fin(fin, sender_verifies_, fin.seq);
  trace_end();
}

void SelectiveRepeatReceiver::on_data(const PacketView& data, double now) {
  sender_verifies_ = sender_verifies_ || is_verified_data(data);
  // Fixed by the first DATA: a verifying sender marks every one, and a window that changed
  // would move the packets held.
  if (window_ == 0) {
    window_ = is_verified_data(data) ? std::clamp(settings().window, WINDOW_SIZE, MAX_WINDOW)
                                     : WINDOW_SIZE;
  }

  const std::uint16_t seq = data.seq;
  const std::size_t size = window_;
  if (in_window(seq, expected_base_, size)) {
    // Only the packet that follows the one before it may wait for its ACK: the first above a
    // gap, one that fills a gap, and a copy are acknowledged at once, so that the sender hears
    // of every gap and every repair without delay.
    if (seq != expected_base_ && !make_room(seq_distance(seq, expected_base_))) {
      ++context_.stats.dropped_unheld;
      context_.trace("Paquete %u en ventana, sin memoria para guardarlo. Ignorado.", unsigned{seq});
      return;
    }
    const bool follows = last_arrival_ && seq == next_wire_number(*last_arrival_);
    last_arrival_ = seq;
    const bool fresh = seq == expected_base_ || !held_->present[slot(seq)];
    if (fresh && follows && may_wait_for_ack(data)) {
      acknowledge_later(seq, now);
    } else {
      flush_waiting_ack(now);
      context_.trace("Paquete %u recibido en ventana. Enviando ACK.", unsigned{seq});
      acknowledge(seq, now);
    }
    if (seq == expected_base_) {
      // The usual case skips the copy into the buffer.
      if (!deliver(data.payload)) return trace_end();
    } else if (fresh) {
      const std::size_t s = slot(seq);
      std::copy(data.payload.begin(), data.payload.end(), &held_->payload[s * MAX_PAYLOAD]);
      held_->size[s] = static_cast<std::uint16_t>(data.payload.size());
      held_->present[s] = true;
    }
    while (held_) {
      const std::size_t e = slot(expected_base_);
      if (!held_->present[e]) break;
      held_->present[e] = false;
      if (!deliver(ByteView(&held_->payload[e * MAX_PAYLOAD], held_->size[e]))) {
        return trace_end();
      }
    }
  } else if (is_previous_window(seq, expected_base_, size)) {
    // Already written: its ACK was lost, and the sender keeps resending until one arrives.
    flush_waiting_ack(now);
    context_.trace("Paquete %u antiguo (duplicado). Re-enviando ACK.", unsigned{seq});
    acknowledge(seq, now);
  } else {
    ++context_.stats.dropped_unexpected;
    context_.trace("Paquete %u fuera de rango. Ignorado.", unsigned{seq});
  }
}

}  // namespace upload
