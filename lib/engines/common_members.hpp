// The members every engine shares: the adaptive retransmission timer, the receive operation
// with its optional hook, the trace, and the FIN close that ends every sending half.
#pragma once

#include <cstdint>
#include <optional>

#include "engines/protocol.hpp"
#include "files/receive_sink.hpp"
#include "machines/context.hpp"
#include "machines/receive_machine.hpp"
#include "machines/send_machine.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace upload {

// The members every engine carries with the same behaviour: the adaptive retransmission timer,
// the receive operation with its optional hook, the trace, and the FIN close. Engines differ
// only in their logger and in the wording of the timer's trace line.
class CommonMembers : public BaseProtocol {
 public:
  // Feeds one RTT sample (seconds) to the timer and traces the new timeout.
  void _update_rto(double sample_rtt);

  double estimated_rtt() const noexcept { return context_.estimated_rtt; }
  double dev_rtt() const noexcept { return context_.dev_rtt; }
  double timeout() const noexcept { return context_.timeout; }
  const TransferStats& stats() const noexcept { return context_.stats; }

  // How a receiving machine's end reads as a ReceiveOutcome.
  static ReceiveOutcome receive_outcome(Outcome outcome) noexcept;

  // Replaces the clock (seconds); tests step it instead of sleeping.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // Creates (or truncates) `filepath` and receives into it through receive_into(). The file
  // holds what was accepted when the call ends, whatever ended it.
  ReceiveOutcome receive_file(const std::string& filepath, UdpSocket& sock,
                              const Endpoint& sender_addr,
                              const RecvHook& recvfrom_fn = {}) override;

  InterruptedClose settle_interrupted_close(UdpSocket& sock, const SocketAddress& destination,
                                            std::string_view text, const RecvHook& recvfrom_fn = {},
                                            seal::SealedSession* sealed = nullptr) override;

 protected:
  CommonMembers(bool verbose, const log::Logger& logger, const char* rto_trace_format);

  // One datagram within `timeout` seconds, from the hook when given, else from the socket.
  Datagram _recv(UdpSocket& sock, double timeout, const RecvHook& recvfrom_fn);

  // Runs a sending half's machine to its end over `sock` and keeps its report. Throws what its
  // outcome means: DeliveryError (gave up), ServerError (refused, with the receiver's text),
  // UnconfirmedError, FileError; and what the driver throws, after keeping the report all the
  // same, so that an interrupted caller knows whether the close had begun.
  void _run_send(SendMachine& machine, UdpSocket& sock, const RecvHook& recvfrom_fn,
                 seal::SealedSession* sealed = nullptr);
  // Runs a receiving half's machine to its end and says how it ended; failure_reason() keeps
  // why when it did not complete. A file error ends as failed here: an engine that reports it
  // otherwise looks at the machine's outcome.
  ReceiveOutcome _run_receive(ReceiveMachine& machine, UdpSocket& sock,
                              const RecvHook& recvfrom_fn);

  // The context the engine's machines share.
  Context& _context() noexcept;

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

  const log::Logger& logger() const noexcept { return context_.logger(); }

  Context context_;
  // The timer's state under the names the engines have always used.
  double& _estimated_rtt = context_.estimated_rtt;
  double& _dev_rtt = context_.dev_rtt;
  double& _timeout = context_.timeout;
  TransferStats& stats_ = context_.stats;

 private:
  Clock clock_ = monotonic_seconds;
};

}  // namespace upload
