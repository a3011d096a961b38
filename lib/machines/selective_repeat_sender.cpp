#include "machines/selective_repeat_sender.hpp"

#include <algorithm>

#include "support/errors.hpp"
#include "wire/sequence.hpp"

namespace upload {
namespace {

unsigned long long ull(std::uint64_t i) { return static_cast<unsigned long long>(i); }

// Indices in flight span at most WINDOW_SIZE consecutive values, so the remainder names each
// one's slot without collisions.
constexpr std::size_t slot(std::uint64_t i) { return static_cast<std::size_t>(i % WINDOW_SIZE); }

}  // namespace

SelectiveRepeatSender::SelectiveRepeatSender(Context& context, const SocketAddress& peer,
                                             const ChunkList& chunks, bool verified,
                                             ProgressObserver* observer,
                                             const ClaimTerms& claim_terms)
    : SendMachine(context, peer, chunks, verified, observer, claim_terms) {}

std::size_t SelectiveRepeatSender::data_poll(std::span<Transmit> out, double now) {
  // The first poll fills the window; after that each event has filled it already.
  fill(now);
  std::size_t n = 0;
  while (n < out.size() && queue_count_ > 0) {
    const Queued& q = queue_[queue_head_];
    queue_head_ = (queue_head_ + 1) % QUEUE_SIZE;
    --queue_count_;
    // Below base, the slot may already hold a later index.
    if (q.index >= base_) {
      Slot& s = slots_[slot(q.index)];
      if (s.state == SlotState::queued) s.state = SlotState::in_flight;
    }
    out[n++] = Transmit{q.header, q.payload, false, false};
  }
  return n;
}

bool SelectiveRepeatSender::queue(Index i) {
  if (queue_count_ == QUEUE_SIZE) return false;
  Slot& s = slots_[slot(i)];
  queue_[(queue_head_ + queue_count_) % QUEUE_SIZE] = Queued{s.header, s.payload, i};
  ++queue_count_;
  s.state = SlotState::queued;
  return true;
}

void SelectiveRepeatSender::fill(double now) {
  while (!done() && chunks_.contains(next_) && next_ < base_ + WINDOW_SIZE &&
         queue_count_ < QUEUE_SIZE) {
    Slot& s = slots_[slot(next_)];
    try {
      s.payload = chunks_[next_].payload;
    } catch (const FileError& e) {
      return finish(Outcome::file_error, e.what());
    }
    s.header = encode_data_header(next_, verified_, s.payload);
    s.send_time = now;
    s.resends = 0;
    queue(next_);
    ++context_.stats.data_packets_sent;
    context_.trace("SR send seq=%llu base=%llu", ull(next_), ull(base_));
    on_first_send(s.payload);
    ++next_;
  }
}

void SelectiveRepeatSender::data_on_datagram(const PacketView& reply, double now) {
  if (!is_ack(reply)) {
    ++context_.stats.dropped_unexpected;
  } else {
    // The one index at or above base that carries this wire number; it counts only when it is
    // in flight. A window of 16 keeps any other index with that number far away.
    const Index i = base_ + seq_distance(reply.ack, base_);
    Slot& s = slots_[slot(i)];
    if (i >= next_ || s.state == SlotState::acked) {
      ++context_.stats.dropped_unexpected;
    } else {
      s.state = SlotState::acked;
      ++context_.stats.acks_accepted;
      context_.update_rto(now - s.send_time);
      context_.trace("SR ack seq=%llu (base=%llu)", ull(i), ull(base_));
      on_acknowledged(s.payload.size());
      while (base_ < next_ && slots_[slot(base_)].state == SlotState::acked) ++base_;
      if (base_ == next_ && !chunks_.contains(next_)) return close_after_data();
    }
  }
  expire(now);
  fill(now);
}

void SelectiveRepeatSender::data_on_timer(double now) {
  expire(now);
  fill(now);
}

// A failed wait is a wait that ran out: only the timers can say what to do.
void SelectiveRepeatSender::data_on_receive_error(const std::string& /*what*/, double now) {
  data_on_timer(now);
}

void SelectiveRepeatSender::expire(double now) {
  for (Index i = base_; i < next_ && !done(); ++i) {
    Slot& s = slots_[slot(i)];
    // Compared as the deadline is computed, so that a wake at the deadline always finds it.
    if (s.state != SlotState::in_flight || now < s.send_time + context_.timeout) continue;
    if (s.resends + 1 > MAX_RETRIES) {
      return finish(Outcome::gave_up, "No se pudo entregar el paquete seq: " + std::to_string(i) +
                                          " tras " + std::to_string(MAX_RETRIES) + " intentos");
    }
    // A full queue leaves the expiry for the next pass.
    if (!queue(i)) return;
    ++s.resends;
    s.send_time = now;
    ++context_.stats.data_packets_sent;
    ++context_.stats.resends;
    context_.trace("SR timeout seq=%llu -> resend (%d/%d)", ull(i), s.resends, MAX_RETRIES);
    report_progress();
  }
}

double SelectiveRepeatSender::data_deadline() const noexcept {
  double earliest = NO_DEADLINE;
  for (Index i = base_; i < next_; ++i) {
    const Slot& s = slots_[slot(i)];
    if (s.state == SlotState::in_flight)
      earliest = std::min(earliest, s.send_time + context_.timeout);
  }
  return earliest;
}

}  // namespace upload
