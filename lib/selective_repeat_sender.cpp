#include "selective_repeat_sender.hpp"

#include <algorithm>

#include "errors.hpp"
#include "sequence.hpp"

namespace upload {
namespace {

unsigned long long ull(std::uint64_t i) { return static_cast<unsigned long long>(i); }

// Indices in flight span at most WINDOW_SIZE consecutive values, so the remainder names each
// one's slot without collisions.
constexpr std::size_t slot(std::uint64_t i) { return static_cast<std::size_t>(i % WINDOW_SIZE); }

}  // namespace

SelectiveRepeatSender::SelectiveRepeatSender(EngineCore& core, const SocketAddress& peer,
                                             const ChunkList& chunks, bool verified,
                                             ProgressObserver* observer)
    : SendMachine(core, peer, chunks, verified, observer) {}

std::size_t SelectiveRepeatSender::data_poll(std::span<Transmit> out, double now) {
  std::size_t n = 0;
  // Resends first, in index order, as the expiry pass found them.
  for (Index i = base_; due_count_ > 0 && i < next_ && n < out.size(); ++i) {
    Slot& s = slots_[slot(i)];
    if (!s.due) continue;
    s.due = false;
    --due_count_;
    if (s.acked) continue;
    out[n++] = Transmit{s.header, s.payload, false, false};
    ++core_.stats.data_packets_sent;
    ++core_.stats.resends;
    s.send_time = now;
    core_.trace("SR timeout seq=%llu -> resend (%d/%d)", ull(i), s.resends, MAX_RETRIES);
    report_progress();
  }
  while (next_ < total_ && next_ < base_ + WINDOW_SIZE && n < out.size()) {
    Slot& s = slots_[slot(next_)];
    try {
      s.payload = chunks_[next_].payload;
    } catch (const FileError& e) {
      finish(Outcome::file_error, e.what());
      return n;
    }
    s.header = encode_data_header(next_, verified_, s.payload);
    s.send_time = now;
    s.resends = 0;
    s.acked = false;
    s.due = false;
    out[n++] = Transmit{s.header, s.payload, false, false};
    ++core_.stats.data_packets_sent;
    core_.trace("SR send seq=%llu base=%llu", ull(next_), ull(base_));
    on_first_send(s.payload);
    ++next_;
  }
  return n;
}

void SelectiveRepeatSender::data_on_datagram(const PacketView& reply, double now) {
  if (!is_ack(reply)) {
    ++core_.stats.dropped_unexpected;
  } else {
    // The one index at or above base that carries this wire number; it counts only when it is
    // in flight. A window of 16 keeps any other index with that number far away.
    const Index i = base_ + seq_distance(reply.ack, base_);
    Slot& s = slots_[slot(i)];
    if (i >= next_ || s.acked) {
      ++core_.stats.dropped_unexpected;
    } else {
      s.acked = true;
      ++core_.stats.acks_accepted;
      core_.update_rto(now - s.send_time);
      core_.trace("SR ack seq=%llu (base=%llu)", ull(i), ull(base_));
      on_acknowledged(s.payload.size());
      while (base_ < next_ && slots_[slot(base_)].acked) ++base_;
      if (base_ == total_) return close_after_data();
    }
  }
  expire(now);
}

void SelectiveRepeatSender::data_on_timer(double now) { expire(now); }

void SelectiveRepeatSender::data_on_receive_error(const std::string& /*what*/, double now) {
  expire(now);
}

void SelectiveRepeatSender::expire(double now) {
  for (Index i = base_; i < next_; ++i) {
    Slot& s = slots_[slot(i)];
    // Compared as the deadline is computed, so that a wake at the deadline always finds it.
    if (s.acked || s.due || now < s.send_time + core_.timeout) continue;
    if (++s.resends > MAX_RETRIES) {
      return finish(Outcome::gave_up, "No se pudo entregar el paquete seq: " + std::to_string(i) +
                                          " tras " + std::to_string(MAX_RETRIES) + " intentos");
    }
    s.due = true;
    ++due_count_;
  }
}

double SelectiveRepeatSender::data_deadline() const noexcept {
  double earliest = NO_DEADLINE;
  for (Index i = base_; i < next_; ++i) {
    const Slot& s = slots_[slot(i)];
    if (!s.acked && !s.due) earliest = std::min(earliest, s.send_time + core_.timeout);
  }
  return earliest;
}

}  // namespace upload
