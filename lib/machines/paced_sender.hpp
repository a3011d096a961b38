// Selective repeat's sending half for a receiver that offered a window of its own: as many
// packets in flight as the receiver holds and the path takes, paced, with losses found from
// the acknowledgements and resent at once.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "files/chunk_list.hpp"
#include "machines/path_model.hpp"
#include "machines/send_machine.hpp"

namespace upload {

// Sends packets numbered by position (index mod 65536 on the wire, every DATA marked as
// verified) with up to `window` unacknowledged at once, and at most as many as the path model
// allows (machines/path_model.hpp), paced at its rate. A packet is lost when one sent at least
// PACKET_THRESHOLD transmissions after it is acknowledged, or when it is 9/8 of a round trip
// older than an acknowledged one sent after it (with ranged ACKs, later in the order of
// transmission; without, at the same instant or later), or when its retransmission timer (the
// adaptive timeout or TIMER_RTT_FACTOR round trips, whichever is longer, doubled per consecutive
// expiry up to BACKOFF_CEILING, but no more times than the packet was resent) runs out; a lost
// packet is resent before any new one. A packet found lost a 21st time ends the machine gave_up,
// naming its index, and no FIN follows. Then the FIN close, with the claim. `chunks` must outlive
// the machine; a chunk is asked for when it is first sent, and copied out again for a resend.
// `rtt_hint`: a round trip measured before (the handshake's), 0 when none.
class PacedSender final : public SendMachine {
 public:
  static constexpr std::uint64_t PACKET_THRESHOLD = 3;
  static constexpr double TIME_THRESHOLD = 9.0 / 8.0;
  // Pacing may send this far ahead of its schedule after a pause: a burst the size of a
  // millisecond of the rate, no more.
  static constexpr double BURST_CREDIT = 0.001;
  // A sender that waits for its schedule wakes this long after the next packet falls due and
  // sends every packet due by then at once: on a 100 Mbit/s path, four or five packets a wake
  // rather than one, since on a virtual machine a sleep and its wake cost the client more than
  // the packets it sends. Below BURST_CREDIT, so that the schedule keeps every packet it owes.
  static constexpr double WAKE_QUANTUM = 0.0005;
  // The retransmission timer runs at least this many round trips.
  static constexpr double TIMER_RTT_FACTOR = 2.0;

  // `ranged_acks`: the receiver may acknowledge two packets with one ACK
  // (wire/wire_grammar.hpp, "Ranged acknowledgements"); first transmissions but the last are
  // then marked as able to wait.
  PacedSender(Context& context, const SocketAddress& peer, const ChunkList& chunks,
              std::size_t window, ProgressObserver* observer = nullptr, double rtt_hint = 0.0,
              const ClaimTerms& claim_terms = {}, bool ranged_acks = false);

  const PathModel& model() const noexcept { return model_; }
  std::optional<PathEstimate> path_estimate() const override;

 private:
  using Index = std::uint64_t;

  void data_on_datagram(const PacketView& reply, double now) override;
  // Packet `i` is acknowledged at `now`; false when it was not waiting for that (never sent,
  // or acknowledged already).
  bool on_acknowledged_index(Index i, double now);
  void data_on_timer(double now) override;
  void data_on_receive_error(const std::string& what, double now) override;
  double data_deadline() const noexcept override;
  std::size_t data_poll(std::span<Transmit> out, double now) override;

  enum class SlotState {
    in_flight,  // sent, its timer running
    lost,       // found lost, waiting to be resent
    acked,
  };
  struct Slot {
    Header header{};
    std::size_t size = 0;            // of its payload
    double send_time = 0.0;          // its latest transmission
    std::uint64_t transmission = 0;  // the number of its latest transmission, counted from 1
    PathModel::SendStamp stamp;
    int resends = 0;
    SlotState state = SlotState::in_flight;
  };
  // One transmission, in the order they went out.
  struct Sent {
    Index index = 0;
    std::uint64_t transmission = 0;
  };

  const bool ranged_acks_;

  Slot& slot(Index i) noexcept { return slots_[i % slots_.size()]; }
  const Slot& slot(Index i) const noexcept { return slots_[i % slots_.size()]; }
  // The transmission is the packet's latest and it is still in flight.
  bool live(const Sent& s) const noexcept;
  bool sendable() const noexcept;
  // Whether the transmission `sent` of the packet in `s` went out before the latest one known
  // to be acknowledged.
  bool sent_before_acknowledged(const Sent& sent, const Slot& s) const noexcept;
  // The retransmission timer of the packet in `s`, as it stands now.
  double timeout_of(const Slot& s) const noexcept;
  // Drops the transmissions at the front of sent_ that no longer matter.
  void trim() noexcept;
  // The oldest lost packet; lost_count_ must be above 0.
  Index oldest_lost() noexcept;
  // Finds what is lost by the acknowledgements and by the timers, oldest first.
  void detect_losses(double now);
  void declare_lost(Index i, bool by_timer);
  // The next packet to go out (a lost one first), or false when none may yet. A resend's
  // payload is copied into `resend_room`, whose size is at least MAX_PAYLOAD; `resend_room`
  // empty: no resend now.
  bool next_transmission(Index& i, ByteView& payload, std::span<std::byte> resend_room, double now);
  void transmit(Index i, double now);

  // Resends take their payload from the file again, into these, rather than keep every chunk
  // in flight in memory: a file's window then stays a few blocks whatever the packets in
  // flight. One poll resends at most this many.
  static constexpr std::size_t RESEND_ROOM = 64;

  std::vector<Slot> slots_;  // by index modulo the window
  std::vector<std::array<std::byte, MAX_PAYLOAD>> resend_room_;
  PathModel model_;
  // Every transmission still in flight, oldest first, among others no longer live; a ring
  // that grows when full (so rarely that it costs nothing per packet).
  std::vector<Sent> sent_;
  std::size_t sent_head_ = 0;
  std::size_t sent_count_ = 0;
  // Lost packets waiting for their resend, which go oldest first: after a timeout the oldest
  // packet outstanding is resent at every expiry, so that a dead receiver is given up after
  // its 20 resends rather than after everyone's. No index below lost_from_ is lost.
  std::size_t lost_count_ = 0;
  Index lost_from_ = 0;

  Index base_ = 0;
  Index next_ = 0;
  std::size_t in_flight_ = 0;
  std::uint64_t transmissions_ = 0;
  // The latest transmission known to be acknowledged: only a packet sent once says which.
  std::uint64_t largest_acked_ = 0;
  double largest_acked_sent_ = 0.0;
  double latest_rtt_ = 0.0;
  int backoff_ = 0;  // timer expiries since the last acknowledgement
  double next_send_ = 0.0;
};

}  // namespace upload
