// What a sender learns of its path from the acknowledgements, and how fast and how much it sends
// because of it: congestion control for a window far larger than the path may take at once.
//
// The model follows the bottleneck's rate and the round trip without queueing, rather than
// reacting to every loss, because a loss on a long path is as often noise as congestion:
//   * the bottleneck's rate is the highest delivery rate measured over the last
//     BANDWIDTH_ROUNDS round trips (a delivery rate is the packets acknowledged between a
//     packet's send and its acknowledgement, over that time);
//   * the round trip is the lowest sample of the last MIN_RTT_SPAN seconds;
//   * their product is the path's bandwidth-delay product (BDP): what it holds in flight
//     without a queue.
// The sender paces its packets at a gain times the rate, and keeps at most a gain times the
// BDP in flight. It starts at INITIAL_WINDOW packets and doubles its rate each round trip
// (startup) until the rate stops growing for three rounds, or the round loses more than
// LOSSY of its packets, or a round's packets met a queue (their mean round trip a
// quarter, and at least 4 ms, above the path's); it then drains the queue that startup built and
// cycles (probe) through a round at 5/4 of the rate, one at 3/4 and six at the rate, so that it
// finds bandwidth that another sender gave up and gives up its own share of a queue; a round at
// 5/4 that delivered more with no loss and no queue found room, and the probe goes on as long
// as it keeps finding more, so that bandwidth freed by a sender that left is taken within a
// few round trips rather than a quarter every cycle. A later
// round that loses more than LOSSY of its packets brings the rate down to what it delivered.
// A retransmission timeout (nothing acknowledged for a whole timeout) sets the window to
// MIN_WINDOW; it grows back by the packets acknowledged.
//
// Sharing a queue: a queue hands each sender a share in proportion to what it sends, and each
// paces at the share it was handed, so no split of the rate would move towards another. Once
// two rounds in a row at the rate find a queue standing after the sender drained its own
// (below), or a round loses packets while every one of them waited in a queue (which random loss
// on an unqueued path does not look like: the queue overflowed), the sender paces at a cap instead,
// as TCP's windows do: 0.6 of what the round delivered at each overflow, and from there up by
// the same few packets a round trip for every sender, never more than a probe ahead of what
// was delivered; a small share grows by more of itself than a large one, so shares move
// towards equal ones at every overflow. The cap goes once the queue has gone and some rounds
// passed without another overflow.
//
// A queue of its own: a sender alone leaves none at the rate unless its rate filter runs a few
// per cent above the path's (one sample taken while acknowledgements bunched up). So the first
// round at the rate that meets a queue, having delivered nine tenths of the rate (a sender that
// another has just joined delivers less), brings the rate down to what it delivered and drains
// at 3/4 until the flight fits the BDP, or as long as that queue takes to drain at that gain.
//
// The round trip the model keeps is only true while some packets cross an empty queue. So when
// none has matched it for PROBE_RTT_INTERVAL, or HIGH_RTT_ROUNDS rounds in a row found no packet
// within half of it (the path grew longer, or senders sharing it keep a queue standing), the
// sender drains its flight to half the BDP for PROBE_RTT_TIME (probe_rtt) and takes the lowest
// round trip seen meanwhile as the path's, even when higher. Senders sharing a queue see it at
// the same time and drain together: the queue empties, every one measures the bare round trip,
// and a late sender is no longer held back by the queue the others kept.
//
// Time comes in as arguments; the model keeps no clock, does no I/O and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace upload {

class PathModel {
 public:
  static constexpr std::size_t INITIAL_WINDOW = 16;
  static constexpr std::size_t MIN_WINDOW = 4;
  static constexpr std::size_t BANDWIDTH_ROUNDS = 10;
  static constexpr double MIN_RTT_SPAN = 10.0;
  static constexpr double STARTUP_GAIN = 2.885;  // 2/ln 2: doubles the rate every round trip
  // A round that loses more than this of its packets overran a queue: startup ends, and later
  // the rate falls to what that round delivered. Random loss of 1 % each way costs about 2 %
  // (the lost acknowledgements' packets are resent too).
  static constexpr double LOSSY = 0.05;
  // The BDP is computed with at least this round trip: a loopback path's few microseconds would
  // otherwise leave a window of a few packets, which the scheduler's pauses alone would drain.
  static constexpr double RTT_FLOOR = 0.002;
  static constexpr double PROBE_RTT_INTERVAL = 5.0;
  static constexpr double PROBE_RTT_TIME = 0.2;
  static constexpr int HIGH_RTT_ROUNDS = 4;

  enum class Mode { startup, drain, probe, probe_rtt };

  // What the model stores with each transmission, to measure the delivery rate when it is
  // acknowledged.
  struct SendStamp {
    std::uint64_t delivered = 0;   // packets acknowledged when it was sent
    double delivered_time = 0.0;   // when the latest of those was acknowledged
    double first_sent_time = 0.0;  // when the first packet of that flight was sent
    double sent_time = 0.0;
  };

  // `max_window`: the receiver's window, which the congestion window never exceeds.
  // `rtt_hint`: a round trip measured before the first packet (the handshake's), or 0 when
  // none: the first window then goes out unpaced. `phase_seed` picks where the probe cycle
  // starts, so that senders that start together do not probe in step.
  PathModel(std::size_t max_window, double rtt_hint, std::uint64_t phase_seed) noexcept;

  // A transmission at `now` with `in_flight` packets already in flight; the stamp goes with it.
  SendStamp on_send(double now, std::size_t in_flight) noexcept;
  // The acknowledgement at `now` of a transmission stamped `stamp`, after which `in_flight`
  // packets remain in flight. `rtt_valid`: the packet went out once, so the acknowledgement
  // surely answers that transmission and its time is a round trip.
  void on_ack(const SendStamp& stamp, double now, std::size_t in_flight, bool rtt_valid) noexcept;
  // A packet was found lost before its timer ran out (the later ones were acknowledged).
  void on_loss() noexcept;
  // A packet's retransmission timer ran out.
  void on_timeout() noexcept;

  // Packets that may be in flight.
  std::size_t window() const noexcept { return window_; }
  // Packets per second to pace at; 0 while nothing is known (no pacing).
  double pacing_rate() const noexcept;
  // The bottleneck's rate, packets per second; 0 before the first measurement.
  double bottleneck_rate() const noexcept;
  // The lowest round trip seen, seconds; 0 before the first.
  double min_rtt() const noexcept { return min_rtt_; }
  Mode mode() const noexcept { return mode_; }

 private:
  double bdp() const noexcept;
  void start_round(double now) noexcept;
  void update_mode(double now, std::size_t in_flight) noexcept;
  void set_window(std::size_t acked) noexcept;
  double probe_rtt_window() const noexcept;
  void enter_probe(double now) noexcept;
  void update_rate_cap(double ended_best, double now) noexcept;
  void enter_phase(std::size_t phase, double now) noexcept;
  void update_probe_rtt(double now, std::size_t in_flight) noexcept;

  const std::size_t max_window_;
  const double rtt_hint_;

  // Delivery: packets acknowledged, and when the last one was.
  std::uint64_t delivered_ = 0;
  double delivered_time_ = 0.0;
  double first_sent_time_ = 0.0;
  bool sent_any_ = false;

  // Round trips, counted by the acknowledgement of a packet sent after the previous count.
  std::uint64_t round_ = 0;
  std::uint64_t round_end_delivered_ = 0;
  std::uint64_t round_losses_ = 0;
  std::uint64_t round_acks_ = 0;
  double round_rtt_sum_ = 0.0;  // the round trips measured in the round, and how many
  std::uint64_t round_rtt_samples_ = 0;
  double round_rtt_min_ = 0.0;  // 0: none yet
  // The pacing rate while a queue is shared, since it last overflowed or was first found
  // standing (0: none), and the rounds since.
  double rate_cap_ = 0.0;
  int rounds_since_cut_ = 0;
  int high_rtt_rounds_ = 0;       // rounds in a row whose lowest round trip was well above min_rtt_
  int queued_cruise_rounds_ = 0;  // rounds in a row at the rate whose packets all met a queue

  // The highest delivery rate per round, for the last BANDWIDTH_ROUNDS rounds.
  std::array<double, BANDWIDTH_ROUNDS> round_max_{};

  double min_rtt_ = 0.0;
  double min_rtt_stamp_ = 0.0;

  // probe_rtt: when it may end (0 until the flight is down to its window), and the lowest round
  // trip seen since it began.
  double probe_rtt_end_ = 0.0;
  double probe_rtt_lowest_ = 0.0;

  Mode mode_ = Mode::startup;
  double full_rate_ = 0.0;  // startup's best rate, and the rounds since it grew by a quarter
  int full_rounds_ = 0;
  std::size_t phase_ = 0;  // index into the probe cycle
  double phase_start_ = 0.0;
  std::uint64_t phase_losses_ = 0;
  double probe_base_ = 0.0;      // the rate the probe at the higher rate started from
  bool round_unqueued_ = false;  // some packets of the last round met no queue
  // The round at 3/4 drains a queue found at the rate, until the flight fits the BDP or, where
  // another sender keeps the queue, until `drain_until_`.
  bool draining_queue_ = false;
  double drain_until_ = 0.0;
  bool trimmed_ = false;  // the rate came down to a queued round's since a round without a queue

  double pacing_gain_ = STARTUP_GAIN;
  double window_gain_ = STARTUP_GAIN;
  std::size_t window_;
};

}  // namespace upload
