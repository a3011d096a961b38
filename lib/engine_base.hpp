// The members every engine shares: the adaptive retransmission timer, the receive operation
// with its optional hook, the trace, and the FIN close that ends every sending half.
#pragma once

#include <cstdint>
#include <optional>

#include "clock.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "receive_sink.hpp"

namespace upload {

// What an engine did and what the network sent it wrong, counted over the engine's life.
struct TransferStats {
  std::uint64_t data_packets_sent = 0;  // every DATA transmission, first sends and resends
  std::uint64_t resends = 0;            // DATA transmissions after a timer expired
  std::uint64_t acks_accepted = 0;
  std::uint64_t dropped_foreign = 0;     // from a source other than the peer
  std::uint64_t dropped_corrupt = 0;     // too short or failed the checksum
  std::uint64_t dropped_unexpected = 0;  // decoded, but not what the engine waited for
  std::uint64_t dropped_stale = 0;       // queued before the transmission they would answer
};

// Timer and retry constants shared by both engines.
inline constexpr int MAX_RETRIES = 20;
inline constexpr double INITIAL_TIMEOUT = 0.5;
inline constexpr double ALPHA = 0.125;
inline constexpr double BETA = 0.25;
inline constexpr double MIN_TIMEOUT = 0.05;
inline constexpr double MAX_TIMEOUT = 1.0;
inline constexpr double DEV_RTT_WEIGHT = 4.0;

// The members every engine carries with the same behaviour: the adaptive retransmission timer,
// the receive operation with its optional hook, the trace, and the FIN close. Engines differ
// only in their logger and in the wording of the timer's trace line.
class EngineBase : public BaseProtocol {
 public:
  // Feeds one RTT sample (seconds) to the timer and traces the new timeout.
  void _update_rto(double sample_rtt);

  double estimated_rtt() const noexcept { return _estimated_rtt; }
  double dev_rtt() const noexcept { return _dev_rtt; }
  double timeout() const noexcept { return _timeout; }
  const TransferStats& stats() const noexcept { return stats_; }

  // Replaces the clock (seconds); tests step it instead of sleeping.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // Creates (or truncates) `filepath` and receives into it through receive_into(). The file
  // holds what was accepted when the call ends, whatever ended it.
  ReceiveOutcome receive_file(const std::string& filepath, UdpSocket& sock,
                              const Endpoint& sender_addr,
                              const RecvHook& recvfrom_fn = {}) override;

 protected:
  EngineBase(bool verbose, const log::Logger& logger, const char* rto_trace_format);

  // One datagram within `timeout` seconds, from the hook when given, else from the socket.
  Datagram _recv(UdpSocket& sock, double timeout, const RecvHook& recvfrom_fn);

  // One datagram from `peer`, waiting until the clock reaches `deadline`. Datagrams from any
  // other source are dropped and counted as though they had not arrived. Throws ReceiveTimeout
  // at the deadline, and whatever _recv throws.
  Datagram _recv_from(UdpSocket& sock, const SocketAddress& peer, double deadline,
                      const RecvHook& recvfrom_fn);

  // Writes one DEBUG trace line on the engine's logger when `verbose` is set.
  void _log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  double _now() const { return clock_(); }

  // The close of every sending half: up to MAX_RETRIES FIN attempts, each waiting `_timeout`.
  // Without a claim: a plain FIN, and an ACK of any number from `destination` ends the close;
  // returns normally also when none came. With a claim (the receiver verifies): the FIN carries
  // it, only the receiver's confirmation of it ends the close (recorded in send_report_), an
  // ERROR throws ServerError, and after the last attempt UnconfirmedError. What was queued
  // before the first FIN cannot answer it.
  void _fin_close(UdpSocket& sock, const SocketAddress& destination, const RecvHook& recvfrom_fn,
                  const std::optional<FileClaim>& claim = std::nullopt);

  // Drops what the socket already holds, counting it: nothing with a hook, which has no queue,
  // nor with a verifying receiver, whose answers nothing queued earlier can imitate.
  void _discard_queued(UdpSocket& sock, const RecvHook& recvfrom_fn);

  // For a verifying sender: an ERROR from the receiver ends the send with its text.
  void _throw_if_refused(const PacketView& reply) const;

  // The close of every receiving half, on a FIN from `sender`: the sink makes the file final,
  // then the FIN is answered (the confirmation of the sender's claim, or a plain ACK numbered
  // `plain_ack`). A sender that marked its DATA must send a claim. Throws TransferRejected or
  // FileError from the sink, before anything is answered.
  void _finish_receive(ReceiveSink& sink, UdpSocket& sock, const SocketAddress& sender,
                       const PacketView& fin, bool sender_verifies, std::uint16_t plain_ack);

  // Ends a receiving call that refuses the file: the sender gets an ERROR with `reason`, which
  // failure_reason() keeps. A failing send is ignored: the transfer is over either way.
  void _refuse_transfer(UdpSocket& sock, const SocketAddress& sender, const std::string& reason);

  const log::Logger& logger() const noexcept { return logger_; }

  // Tells `observer` (if any) where the current send stands. Counts are taken from `at_start`,
  // the engine's counts when the call began, so that each call reports from 0.
  void _report(ProgressObserver* observer, std::uint64_t acked_bytes, std::uint64_t total_bytes,
               const TransferStats& at_start) const {
    if (observer == nullptr) return;
    observer->on_progress({acked_bytes, total_bytes,
                           stats_.data_packets_sent - at_start.data_packets_sent,
                           stats_.resends - at_start.resends, _timeout});
  }

  double _estimated_rtt = INITIAL_TIMEOUT;
  double _dev_rtt = 0.0;
  double _timeout = INITIAL_TIMEOUT;
  TransferStats stats_;

 private:
  const log::Logger& logger_;
  const char* rto_trace_format_;
  Clock clock_ = monotonic_seconds;
};

}  // namespace upload
