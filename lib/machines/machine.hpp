// An engine half as a step machine: no socket, no clock and no thread of its own. Its driver
// feeds it what arrived and the time, asks it when it next needs waking, and sends what it
// hands out; the machine says how the transfer ended. Tests drive it with datagrams and times
// of their choosing; the client and the server drive the same machines over real sockets.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "machines/context.hpp"
#include "net/endpoint.hpp"
#include "wire/transmit.hpp"

namespace upload {

// How a machine's transfer ended.
enum class Outcome {
  running,
  delivered,    // the sender's FIN close ended, or the receiver answered the FIN
  unconfirmed,  // every byte acknowledged, but the verifying receiver never confirmed the file
  gave_up,      // a packet went unacknowledged through every retry
  refused,      // the receiver refused the file with a reason (the sender's view), or the
                // receiving half refused it and told the sender so
  lost_step,    // the two ends no longer agree on which packet is which
  file_error,   // the file could not be read, or written
  timed_out,    // the sender fell silent
  failed,       // the network failed under the receiving half
  cancelled,    // the sender called the transfer off with an ERROR (the receiving half's view)
};
// How a transfer that ended so reads in a log line ("archivo rechazado"); the machine's
// reason() says more where it has more to say.
const char* outcome_text(Outcome outcome) noexcept;

inline constexpr double NO_DEADLINE = std::numeric_limits<double>::infinity();

class Machine {
 public:
  Machine(Context& context, const SocketAddress& peer) noexcept : context_(context), peer_(peer) {}
  virtual ~Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // One datagram from `source`, at `now` (seconds). What does not come from the peer is dropped
  // and counted; an ended machine takes nothing more.
  void on_datagram(const SocketAddress& source, ByteView bytes, double now);
  // The driver's wait ended without a datagram. Acts on every timer expired by `now`; earlier
  // than next_deadline() it does nothing.
  virtual void on_timer(double now) = 0;
  // The driver's wait failed with a socket error other than a timeout (`what` says which).
  virtual void on_receive_error(const std::string& what, double now) = 0;
  // When the machine next needs on_timer, NO_DEADLINE when never.
  virtual double next_deadline() const noexcept = 0;
  // Fills `out` with up to out.size() datagrams to send to the peer now and returns how many;
  // the driver sends them in order before anything else is fed. The views stay valid until
  // the next call on the machine. An ended machine may still hand out its last answer.
  virtual std::size_t poll_transmit(std::span<Transmit> out, double now) = 0;
  // The driver dropped `count` datagrams queued before a transmission that asked for it.
  void on_stale_dropped(std::size_t count) noexcept { context_.stats.dropped_stale += count; }

  Outcome outcome() const noexcept { return outcome_; }
  bool done() const noexcept { return outcome_ != Outcome::running; }
  // Why a transfer ended other than delivered, in words fit for a log and for the peer.
  const std::string& reason() const noexcept { return reason_; }
  const SocketAddress& peer() const noexcept { return peer_; }
  const Context& context() const noexcept { return context_; }

 protected:
  virtual void on_peer_datagram(ByteView bytes, double now) = 0;
  void finish(Outcome outcome, std::string reason = {});

  Context& context_;

 private:
  SocketAddress peer_;
  Outcome outcome_ = Outcome::running;
  std::string reason_;
};

}  // namespace upload
