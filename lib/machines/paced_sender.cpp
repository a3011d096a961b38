#include "machines/paced_sender.hpp"

#include <algorithm>
#include <cmath>

#include "support/errors.hpp"
#include "wire/sequence.hpp"

namespace upload {
namespace {

unsigned long long ull(std::uint64_t i) { return static_cast<unsigned long long>(i); }

// Room in the transmission log for a few windows' worth before it first grows.
constexpr std::size_t SENT_LOG_WINDOWS = 4;

}  // namespace

PacedSender::PacedSender(Context& context, const SocketAddress& peer, const ChunkList& chunks,
                         std::size_t window, ProgressObserver* observer, double rtt_hint,
                         const ClaimTerms& claim_terms, bool ranged_acks)
    : SendMachine(context, peer, chunks, /*verified=*/true, observer, claim_terms),
      ranged_acks_(ranged_acks),
      slots_(std::clamp(window, WINDOW_SIZE, MAX_WINDOW)),
      resend_room_(RESEND_ROOM),
      // Senders started together by one user should not probe in step.
      model_(slots_.size(), rtt_hint, static_cast<std::uint64_t>(peer.port) + chunks.size()),
      sent_(SENT_LOG_WINDOWS * slots_.size()) {}

std::optional<PathEstimate> PacedSender::path_estimate() const {
  return PathEstimate{slots_.size(), model_.window(),
                      model_.bottleneck_rate() * static_cast<double>(MAX_PACKET_SIZE) * 8.0,
                      model_.min_rtt()};
}

bool PacedSender::live(const Sent& s) const noexcept {
  if (s.index < base_ || s.index >= next_) return false;
  const Slot& sl = slot(s.index);
  return sl.state == SlotState::in_flight && sl.transmission == s.transmission;
}

void PacedSender::trim() noexcept {
  while (sent_count_ > 0 && !live(sent_[sent_head_])) {
    sent_head_ = (sent_head_ + 1) % sent_.size();
    --sent_count_;
  }
}

PacedSender::Index PacedSender::oldest_lost() noexcept {
  // Amortised: the search moves back only when an older packet is found lost, which the
  // acknowledgements mostly do in order.
  lost_from_ = std::max(lost_from_, base_);
  while (slot(lost_from_).state != SlotState::lost) ++lost_from_;
  return lost_from_;
}

bool PacedSender::sendable() const noexcept {
  if (in_flight_ >= model_.window()) return false;
  return lost_count_ > 0 || (chunks_.contains(next_) && next_ < base_ + slots_.size());
}

double PacedSender::timeout_of(const Slot& s) const noexcept {
  // The adaptive timeout comes within a hair of a steady round trip, and the queue this sender
  // builds as it speeds up lengthens the next one: a timer that fires then resends a whole
  // window that was on its way. The losses found from the acknowledgements come much sooner.
  const double rtt = std::max(context_.estimated_rtt, latest_rtt_);
  // A packet's timer doubles with each expiry it has been resent through, no further: the rest
  // of a flight lost in one burst keeps its own timers when the first of it runs out, rather
  // than run out one or two per doubling while the window stays full of packets long gone.
  return backed_off(std::max(context_.timeout, TIMER_RTT_FACTOR * rtt),
                    std::min(backoff_, s.resends));
}

bool PacedSender::sent_before_acknowledged(const Sent& sent, const Slot& s) const noexcept {
  if (largest_acked_ == 0) return false;
  // The packets of one burst share their send time. A receiver of ranged ACKs keeps the ACK of a
  // burst's last packet until the next packet arrives, which may be a round trip later: the ACKs
  // of the others say nothing of it, and one sent after the acknowledged one is not behind it,
  // by the order of transmission (RFC 8985's tie). A receiver that acknowledges every packet as
  // it arrives answers a burst together: there, one sent at the same instant counts as sent with
  // it, as before.
  if (ranged_acks_) return sent.transmission < largest_acked_;
  return s.send_time <= largest_acked_sent_;
}

double PacedSender::data_deadline() const noexcept {
  double earliest = NO_DEADLINE;
  if (sent_count_ > 0) {
    const Slot& oldest = slot(sent_[sent_head_].index);
    earliest = oldest.send_time + timeout_of(oldest);
    // Sent before one already acknowledged: lost once it is old enough.
    if (sent_before_acknowledged(sent_[sent_head_], oldest)) {
      const double rtt = std::max(context_.estimated_rtt, latest_rtt_);
      earliest = std::min(earliest, oldest.send_time + TIME_THRESHOLD * rtt);
    }
  }
  if (sendable()) {
    // Several packets fall due within the quantum: they leave together, a wake for them all.
    const bool batched = model_.pacing_rate() * WAKE_QUANTUM >= 2.0;
    earliest = std::min(earliest, batched ? next_send_ + WAKE_QUANTUM : next_send_);
  }
  return earliest;
}

void PacedSender::data_on_datagram(const PacketView& reply, double now) {
  const std::uint16_t count = is_ack(reply) ? acknowledged_count(reply) : 0;
  if (count == 0) {
    ++context_.stats.dropped_unexpected;
    return;
  }
  // A ranged ACK acknowledges `count` consecutive numbers ending at its own, oldest first.
  bool any = false;
  for (std::uint16_t k = count; k > 0; --k) {
    const auto number = static_cast<std::uint16_t>(reply.ack - (k - 1));
    // The one index at or above base that carries this wire number; it counts only when it was
    // sent and not yet acknowledged. A window of at most a quarter of the number space keeps
    // any other index with that number far away.
    any = on_acknowledged_index(base_ + seq_distance(number, base_), now) || any;
  }
  if (!any) {
    ++context_.stats.dropped_unexpected;
    return;
  }
  while (base_ < next_ && slot(base_).state == SlotState::acked) ++base_;
  if (base_ == next_ && !chunks_.contains(next_)) return close_after_data();
  detect_losses(now);
}

bool PacedSender::on_acknowledged_index(Index i, double now) {
  if (i >= next_ || slot(i).state == SlotState::acked) return false;
  Slot& s = slot(i);
  if (s.state == SlotState::in_flight) --in_flight_;
  // A late acknowledgement of the first copy: nothing to resend.
  if (s.state == SlotState::lost) --lost_count_;
  s.state = SlotState::acked;
  ++context_.stats.acks_accepted;
  backoff_ = 0;
  context_.update_rto(now - s.send_time);
  const bool once = s.resends == 0;
  model_.on_ack(s.stamp, now, in_flight_, once);
  if (once && s.transmission > largest_acked_) {
    largest_acked_ = s.transmission;
    largest_acked_sent_ = s.send_time;
    latest_rtt_ = now - s.send_time;
  }
  context_.trace("SR ack seq=%llu (base=%llu)", ull(i), ull(base_));
  on_acknowledged(s.size);
  return true;
}

void PacedSender::data_on_timer(double now) { detect_losses(now); }

// A failed wait is a wait that ran out: only the timers can say what to do.
void PacedSender::data_on_receive_error(const std::string& /*what*/, double now) {
  data_on_timer(now);
}

void PacedSender::detect_losses(double now) {
  trim();
  const double rtt = std::max(context_.estimated_rtt, latest_rtt_);
  bool expired = false;
  // The log is in the order of transmission, so the first packet that is neither lost nor
  // expired ends the search: every later one was sent after it.
  while (sent_count_ > 0 && !done()) {
    const Sent& oldest = sent_[sent_head_];
    const Slot& s = slot(oldest.index);
    const bool by_count = oldest.transmission + PACKET_THRESHOLD <= largest_acked_;
    // Compared as the deadlines are computed, so that a wake at a deadline always finds it.
    const bool by_time =
        sent_before_acknowledged(oldest, s) && now >= s.send_time + TIME_THRESHOLD * rtt;
    const bool by_timer = now >= s.send_time + timeout_of(s);
    if (!by_count && !by_time && !by_timer) break;
    const Index i = oldest.index;
    sent_head_ = (sent_head_ + 1) % sent_.size();
    --sent_count_;
    const bool timed_out = by_timer && !by_count && !by_time;
    expired = expired || timed_out;
    declare_lost(i, timed_out);
    trim();
  }
  if (expired) {
    model_.on_timeout();
    ++backoff_;
  }
}

void PacedSender::declare_lost(Index i, bool by_timer) {
  Slot& s = slot(i);
  if (s.resends + 1 > MAX_RETRIES) {
    return finish(Outcome::gave_up, "No se pudo entregar el paquete seq: " + std::to_string(i) +
                                        " tras " + std::to_string(MAX_RETRIES) + " intentos");
  }
  ++s.resends;
  s.state = SlotState::lost;
  --in_flight_;
  ++lost_count_;
  lost_from_ = std::min(lost_from_, i);
  model_.on_loss();
  if (by_timer) {
    context_.trace("SR timeout seq=%llu -> resend (%d/%d)", ull(i), s.resends, MAX_RETRIES);
  } else {
    context_.trace("SR perdido seq=%llu -> resend (%d/%d)", ull(i), s.resends, MAX_RETRIES);
  }
}

bool PacedSender::next_transmission(Index& i, ByteView& payload, std::span<std::byte> resend_room,
                                    double now) {
  if (!sendable()) return false;
  const double rate = model_.pacing_rate();
  if (rate > 0.0 && next_send_ > now) return false;
  try {
    if (lost_count_ > 0) {
      if (resend_room.empty()) return false;
      i = oldest_lost();
      --lost_count_;
      payload = resend_room.first(chunks_.copy_payload(i, resend_room));
      // A resend is acknowledged at once: it is what the transfer waits for.
      if (ranged_acks_) slot(i).header = encode_data_header(i, /*verified=*/true, payload);
      ++context_.stats.resends;
      report_progress();
      return true;
    }
    payload = chunks_[next_].payload;
  } catch (const FileError& e) {
    finish(Outcome::file_error, e.what());
    return false;
  }
  Slot& s = slot(next_);
  s.size = payload.size();
  // The file's last packet is acknowledged at once: nothing follows it to pair with.
  s.header = encode_data_header(next_, /*verified=*/true, payload,
                                /*ranged=*/ranged_acks_ && chunks_.contains(next_ + 1));
  s.resends = 0;
  context_.trace("SR send seq=%llu base=%llu", ull(next_), ull(base_));
  on_first_send(payload);
  i = next_++;
  return true;
}

void PacedSender::transmit(Index i, double now) {
  Slot& s = slot(i);
  s.stamp = model_.on_send(now, in_flight_);
  s.send_time = now;
  s.transmission = ++transmissions_;
  s.state = SlotState::in_flight;
  ++in_flight_;
  ++context_.stats.data_packets_sent;
  if (sent_count_ == sent_.size()) {
    // Grows in order, oldest first; amortised over as many transmissions as it holds.
    std::vector<Sent> larger(2 * sent_.size());
    for (std::size_t k = 0; k < sent_count_; ++k)
      larger[k] = sent_[(sent_head_ + k) % sent_.size()];
    sent_ = std::move(larger);
    sent_head_ = 0;
  }
  sent_[(sent_head_ + sent_count_) % sent_.size()] = Sent{i, s.transmission};
  ++sent_count_;
  const double rate = model_.pacing_rate();
  if (rate > 0.0) next_send_ = std::max(next_send_, now - BURST_CREDIT) + 1.0 / rate;
}

std::size_t PacedSender::data_poll(std::span<Transmit> out, double now) {
  // Also called once the close has begun, when whatever is still queued is stale.
  trim();
  std::size_t n = 0;
  std::size_t resent = 0;
  Index i = 0;
  ByteView payload;
  while (n < out.size() && !done()) {
    const std::span<std::byte> room = resent < resend_room_.size()
                                          ? std::span<std::byte>(resend_room_[resent])
                                          : std::span<std::byte>();
    const std::size_t lost_before = lost_count_;
    if (!next_transmission(i, payload, room, now)) break;
    if (lost_count_ < lost_before) ++resent;
    transmit(i, now);
    out[n++] = Transmit{slot(i).header, payload, false, false};
  }
  return n;
}

}  // namespace upload
