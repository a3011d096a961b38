// A network path in virtual time: sending and receiving machines run against each other through
// a modelled bottleneck, queue, delay and loss per direction, with no socket and no clock. A run
// of many megabytes costs a fraction of a second, and the same seed gives the same run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "files/chunk_list.hpp"
#include "files/receive_sink.hpp"
#include "machines/context.hpp"
#include "machines/machine.hpp"
#include "machines/receive_machine.hpp"
#include "machines/send_machine.hpp"
#include "net/endpoint.hpp"

namespace upload::testing {

// A span of virtual time, [start, end), during which a link loses every datagram that enters
// it: a path that goes down, or a peer that stalls.
struct Outage {
  double start = 0.0;
  double end = 0.0;
};

// One direction of the path. A datagram waits behind what is queued at the bottleneck, leaves
// it after its serialisation (size * 8 / rate), and arrives `delay` later. It is dropped when
// the queue ahead of it already holds more than the bound, as a drop-tail queue does; a random
// loss strikes after the bottleneck, so a lost datagram has still used the link's time. One
// that enters during an outage is lost before the bottleneck (a link that is down queues
// nothing), and counts as lost.
struct LinkConfig {
  double rate_bps = 0.0;  // bits per second at the bottleneck; 0: unlimited, and no queue
  // The queue's bound in seconds of sending at the rate...
  double queue_seconds = std::numeric_limits<double>::infinity();
  std::size_t queue_bytes = 0;  // ...or, when not 0, in bytes
  double delay = 0.0;           // one-way propagation, seconds
  double loss = 0.0;            // probability that a datagram is lost
  // In any order; a view, so that a config stays a literal: what it names must outlive the link.
  std::span<const Outage> outages{};
};

struct LinkCounters {
  std::uint64_t offered = 0;
  std::uint64_t offered_bytes = 0;
  std::uint64_t queue_dropped = 0;
  std::uint64_t lost = 0;
  // Past the queue and the loss: they arrive, though perhaps after the run has stopped.
  std::uint64_t delivered = 0;
  std::uint64_t delivered_bytes = 0;
  double max_queued_bytes = 0.0;  // the longest queue a datagram found ahead of it
};

class Link {
 public:
  Link(const LinkConfig& config, std::uint64_t seed);

  // A datagram of `size` bytes enters at `now`, never earlier than the one before: when it
  // arrives at the far end, or nothing when it is dropped or lost. Arrivals keep the order of
  // entry.
  std::optional<double> offer(std::size_t size, double now);
  // The bytes at the bottleneck at `now`, what remains of the one being sent included.
  double queued_bytes(double now) const noexcept;

  const LinkConfig& config() const noexcept { return config_; }
  const LinkCounters& counters() const noexcept { return counters_; }

 private:
  LinkConfig config_;
  std::mt19937_64 random_;
  double free_at_ = 0.0;  // when the bottleneck has sent everything queued
  LinkCounters counters_;
};

// A receiving half's sink that keeps no copy, so that a large file costs no memory: it counts,
// compares each byte with the content it expects, and at the FIN checks the sender's claim
// against what it was given, as the file sink does.
class ContentSink final : public ReceiveSink {
 public:
  // `expected` must outlive the sink.
  explicit ContentSink(ByteView expected) : expected_(expected) {}

  void write(ByteView bytes) override;
  void finish(const std::optional<FileClaim>& claim) override;

  std::uint64_t bytes() const noexcept { return size_; }
  // Where what was written first differs from the content (or runs past it), if anywhere.
  std::optional<std::uint64_t> first_difference() const noexcept { return first_difference_; }
  // Exactly the content was written, all of it.
  bool matches() const noexcept { return !first_difference_ && size_ == expected_.size(); }
  bool finished() const noexcept { return finished_; }

 private:
  ByteView expected_;
  ClaimCheck check_;
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> first_difference_;
  bool finished_ = false;
};

// How a flow's machines are made; a flow makes them at its start. The receiver is handed the
// virtual time of that start.
using SenderFactory = std::function<std::unique_ptr<SendMachine>(
    Context& context, const SocketAddress& peer, const ChunkList& chunks)>;
using ReceiverFactory = std::function<std::unique_ptr<ReceiveMachine>(
    Context& context, const SocketAddress& peer, ReceiveSink& sink, double now)>;

// A sender of type M constructed as M(context, peer, chunks, args...), e.g.
// sender_of<SelectiveRepeatSender>(true).
template <class M, class... Args>
SenderFactory sender_of(Args... args) {
  return [=](Context& context, const SocketAddress& peer, const ChunkList& chunks) {
    return std::make_unique<M>(context, peer, chunks, args...);
  };
}
// A receiver of type M constructed as M(context, peer, sink, settings, now).
template <class M>
ReceiverFactory receiver_of(const ReceiveSettings& settings = {}) {
  return [=](Context& context, const SocketAddress& peer, ReceiveSink& sink, double now) {
    return std::make_unique<M>(context, peer, sink, settings, now);
  };
}

struct FlowConfig {
  Bytes content;  // the file, cut into chunks of chunk_size
  SenderFactory sender;
  ReceiverFactory receiver;
  double start = 0.0;  // virtual time at which both machines are made
  std::size_t chunk_size = MAX_PAYLOAD;
  // A FIN that reaches a receiver which has ended gets the answer it gave, as the server does
  // from its table of recent clients. Without it, a lost confirmation leaves the sender
  // repeating its FIN to a machine that takes nothing more, and it ends unconfirmed.
  bool answer_repeated_fin = true;
};

struct PathConfig {
  LinkConfig up;    // sender to receiver
  LinkConfig down;  // receiver to sender
  std::uint64_t seed = 1;
  // Bounds that stop a run whatever the machines do, so that a fault cannot hang a test.
  double time_limit = 3600.0;
  std::uint64_t event_limit = 50'000'000;
  bool verbose = false;  // the machines trace, on loggers SIM-SEND and SIM-RECV
  // When set, sees every datagram handed to a link, before the link drops, loses or delivers
  // it: the flow, the direction, the virtual time, and the datagram as handed out (a header and
  // a payload side by side). It only watches.
  std::function<void(std::size_t flow, bool up, double now, ByteView head, ByteView tail)> on_offer;
};

enum class StopReason {
  all_done,     // every flow's sender and receiver ended
  time_limit,   // the next event lay past PathConfig::time_limit
  event_limit,  // PathConfig::event_limit events ran
  idle,         // nothing was in flight and no machine asked to be woken
  stuck_timer,  // a machine, woken 1000 times in a row, still asked to be woken at once
};
const char* stop_text(StopReason reason) noexcept;

struct FlowResult {
  Outcome sender = Outcome::running;
  Outcome receiver = Outcome::running;
  std::string sender_reason;
  std::string receiver_reason;
  double start = 0.0;
  // Virtual times at which each machine ended; NaN while it runs.
  double sender_end = std::numeric_limits<double>::quiet_NaN();
  double receiver_end = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t bytes_received = 0;
  // The receiver's sink was given exactly the flow's content and kept it at the FIN.
  bool content_matches = false;
  bool confirmed = false;  // the receiver confirmed the sender's claim
  TransferStats sender_stats;
  TransferStats receiver_stats;
  double sender_timeout = 0.0;         // the sender's retransmission timeout at the end
  std::uint64_t repeated_answers = 0;  // FINs answered for a receiver that had ended
  // Wakes after which a machine still wanted waking at that same instant (the simulator then
  // wakes it 1 µs later). A correct machine has none.
  std::uint64_t stuck_wakes = 0;
  // Wakes of the sender by its own deadline (its timers and its pacing), not by an arrival.
  std::uint64_t sender_timer_wakes = 0;

  // Bytes received per virtual second, from the start to the sender's end.
  double goodput() const noexcept {
    return static_cast<double>(bytes_received) / (sender_end - start);
  }
};

struct RunResult {
  StopReason stop = StopReason::idle;
  double end_time = 0.0;  // the virtual time of the last event
  std::uint64_t events = 0;
  LinkCounters up;
  LinkCounters down;
  std::vector<FlowResult> flows;
};

// Runs flows of (sender, receiver) through one path: every flow's datagrams share the same
// bottleneck and queue in each direction. Flow i's sender is 10.0.0.(i+1):(40000+i) and its
// receiver 10.1.0.1:(9000+i).
//
// The loop takes the earliest of: the next arrival, the next flow start, the earliest machine
// deadline (arrivals first on a tie); it feeds the arrival or wakes the machine, then drains
// that machine's poll_transmit onto its link at the same instant. Each link delivers in the
// order of entry, so a queue of arrivals per link, merged at its head, orders every arrival by
// time, as one priority queue would, without its cost. Each machine's deadline is read again
// only after it was touched. The Transmit's after_drain asks nothing here: every datagram is fed
// the instant it arrives, so none ever waits in a socket.
class PathSimulator {
 public:
  explicit PathSimulator(const PathConfig& config);
  ~PathSimulator();
  PathSimulator(const PathSimulator&) = delete;
  PathSimulator& operator=(const PathSimulator&) = delete;

  // Before run(); returns the flow's index.
  std::size_t add_flow(FlowConfig flow);
  // Runs until a StopReason; call once.
  RunResult run();

  static SocketAddress sender_address(std::size_t flow) noexcept;
  static SocketAddress receiver_address(std::size_t flow) noexcept;

 private:
  struct Flow;
  class Arrivals;

  void start(Flow& flow);
  // Wakes one machine whose deadline is due; false when it was stuck too often.
  bool wake(Flow& flow, bool sender);
  void deliver_up(Flow& flow, ByteView bytes);
  void deliver_down(Flow& flow, ByteView bytes);
  // Puts everything `machine` hands out at `now_` on the link up or down; returns how many
  // datagrams. `last`, when given, keeps the last one handed out by a machine that has ended.
  std::size_t drain(Machine& machine, std::size_t flow, bool up, Bytes* last);
  void offer(std::size_t flow, bool up, ByteView head, ByteView tail);
  void settle(Flow& flow);
  bool all_done() const noexcept;

  PathConfig config_;
  Link up_;
  Link down_;
  std::unique_ptr<Arrivals> up_arrivals_;
  std::unique_ptr<Arrivals> down_arrivals_;
  std::vector<std::unique_ptr<Flow>> flows_;
  double now_ = 0.0;
};

}  // namespace upload::testing
