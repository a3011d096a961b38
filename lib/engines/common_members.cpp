/*
 * Turns the step-by-step machines into blocking calls: a call hands a machine to drive(), which
 * exchanges datagrams until the machine is done, and the outcome then becomes a return value or an
 * exception. The machines share one context, so the timer's estimates and the counts carry over
 * from one call to the next. A send leaves its report behind, and settling an interrupted close
 * depends on the claim in that report, so it has to come after the send.
 */
#include "engines/common_members.hpp"

#include <cstdarg>
#include <cstdio>
#include <optional>

#include "engines/driver.hpp"
#include "engines/sealed_link.hpp"
#include "machines/cancel_machine.hpp"
#include "support/errors.hpp"

namespace upload {

CommonMembers::CommonMembers(bool verbose, const log::Logger& logger, const char* rto_trace_format)
    : BaseProtocol(verbose), context_(verbose, logger, rto_trace_format) {}

Context& CommonMembers::_context() noexcept {
  // `verbose` is the engine's public flag, which its owner may change between calls: each call
  // hands its machines a context that traces as the flag now says.
  context_.set_verbose(verbose);
  return context_;
}

void CommonMembers::_update_rto(double sample_rtt) { _context().update_rto(sample_rtt); }

Datagram CommonMembers::_recv(UdpSocket& sock, double timeout, const RecvHook& recvfrom_fn) {
  if (recvfrom_fn) return recvfrom_fn(timeout);
  Datagram d;
  sock.receive_into(d, timeout);
  return d;
}

// Tests the public flag itself: the context's copy is refreshed only in _context(), which a const
// method cannot call.
void CommonMembers::_log(const char* fmt, ...) const {
  if (!verbose) return;
  va_list args;
  va_start(args, fmt);
  log::vwrite(log::Level::Debug, context_.logger().name(), fmt, args);
  va_end(args);
}

ReceiveOutcome CommonMembers::receive_file(const std::string& filepath, UdpSocket& sock,
                                           const Endpoint& sender_addr,
                                           const RecvHook& recvfrom_fn) {
  // Built outside the try: if opening the file throws, there is no sink to abandon.
  FileSink sink(filepath);
  try {
    const ReceiveOutcome outcome = receive_into(sink, sock, sender_addr, recvfrom_fn);
    if (outcome != ReceiveOutcome::completed) sink.abandon();
    return outcome;
  } catch (...) {
    sink.abandon();
    throw;
  }
}

void CommonMembers::_run_send(SendMachine& machine, UdpSocket& sock, const RecvHook& recvfrom_fn,
                              seal::SealedSession* sealed) {
  // The link lives in this frame because drive() gets only a pointer to it; a null pointer makes
  // drive() pass datagrams unsealed.
  std::optional<SealedLink> link;
  if (sealed != nullptr) link.emplace(*sealed);
  try {
    drive(machine, sock, recvfrom_fn, clock_, link ? &*link : nullptr);
  } catch (...) {
    // Kept before rethrowing, since settle_interrupted_close() reads the claim from this report to
    // learn whether there is a close to settle.
    send_report_ = machine.report();
    throw;
  }
  send_report_ = machine.report();
  switch (machine.outcome()) {
    case Outcome::delivered:
      return;
    case Outcome::gave_up:
      throw DeliveryError(machine.reason());
    case Outcome::refused:
      throw ServerError(machine.reason());
    case Outcome::unconfirmed:
      throw UnconfirmedError(machine.reason());
    case Outcome::file_error:
      throw FileError(machine.reason());
    default:
      throw std::logic_error(std::string("a sending half cannot end ") +
                             outcome_text(machine.outcome()));
  }
}

ReceiveOutcome CommonMembers::_run_receive(ReceiveMachine& machine, UdpSocket& sock,
                                           const RecvHook& recvfrom_fn) {
  // Cleared first so that a reason from an earlier call cannot outlive a completed one, or one
  // that drive() leaves by throwing.
  failure_reason_.clear();
  drive(machine, sock, recvfrom_fn, clock_);
  if (machine.outcome() != Outcome::delivered) failure_reason_ = machine.reason();
  return receive_outcome(machine.outcome());
}

// Both refused and lost_step read as rejected, while endings without a case of their own, such as
// file_error, read as failed.
ReceiveOutcome CommonMembers::receive_outcome(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::delivered:
      return ReceiveOutcome::completed;
    case Outcome::timed_out:
      return ReceiveOutcome::timed_out;
    case Outcome::refused:
    case Outcome::lost_step:
      return ReceiveOutcome::rejected;
    default:
      return ReceiveOutcome::failed;
  }
}

InterruptedClose CommonMembers::settle_interrupted_close(UdpSocket& sock,
                                                         const SocketAddress& destination,
                                                         std::string_view text,
                                                         const RecvHook& recvfrom_fn,
                                                         seal::SealedSession* sealed) {
  // With no claim in the report there is nothing to ask the receiver about, so the call returns
  // without sending.
  if (!send_report_.claim) return InterruptedClose::not_stored;
  CancelMachine cancel(_context(), destination, *send_report_.claim, text);
  std::optional<SealedLink> link;
  if (sealed != nullptr) link.emplace(*sealed);
  drive(cancel, sock, recvfrom_fn, clock_, link ? &*link : nullptr);
  switch (cancel.outcome()) {
    case Outcome::delivered:
      send_report_.confirmed = true;
      return InterruptedClose::published;
    case Outcome::cancelled:
      return InterruptedClose::not_stored;
    // Any other ending proves neither that the file was stored nor that it was dropped, so the
    // caller is told just that.
    default:
      return InterruptedClose::unknown;
  }
}

void CommonMembers::_fin_close(UdpSocket& sock, const SocketAddress& destination,
                               const RecvHook& recvfrom_fn, const std::optional<FileClaim>& claim) {
  FinCloseMachine close(_context(), destination, claim);
  drive(close, sock, recvfrom_fn, clock_);
  // Set before the throws below, so the report is current even when the close fails. The other
  // fields of the report are left alone, and an outcome other than the two tested returns
  // normally.
  send_report_.confirmed = close.confirmed();
  if (close.outcome() == Outcome::refused) throw ServerError(close.reason());
  if (close.outcome() == Outcome::unconfirmed) throw UnconfirmedError(close.reason());
}

}  // namespace upload
