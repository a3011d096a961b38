/*
 * Runs selective repeat by building a machine for each transfer and handing it to the loops of
 * CommonMembers. Sending picks between a paced machine with a negotiated window and the plain one;
 * receiving turns exceptions into an outcome. Machines work on the engine's own context, and what
 * a caller may ask afterwards is left in send_report_ and failure_reason_, which each transfer
 * clears first.
 */
#include "engines/selective_repeat.hpp"

#include "machines/paced_sender.hpp"
#include "machines/selective_repeat_receiver.hpp"
#include "support/errors.hpp"
#include "wire/sequence.hpp"

namespace upload {
namespace {

const log::Logger kLogger("SELECTIVEREPEAT");
constexpr const char* RTO_TRACE = "Nuevo RTO: %.3fs (RTT=%.3fs)";

}  // namespace

SelectiveRepeat::SelectiveRepeat(bool verbose) : CommonMembers(verbose, kLogger, RTO_TRACE) {}

// Across the wrap, seq 2 with base 65534 is 4 places ahead, so it is inside a window of 8.
bool SelectiveRepeat::_in_window(std::uint64_t seq, std::uint64_t base,
                                 std::uint64_t size) noexcept {
  return in_window(seq, base, size);
}

bool SelectiveRepeat::_is_previous_window(std::uint64_t seq, std::uint64_t base,
                                          std::uint64_t size) noexcept {
  return is_previous_window(seq, base, size);
}

void SelectiveRepeat::send_file(const std::string& filepath, const std::string& /*filename*/,
                                const Endpoint& destination, UdpSocket& sock,
                                const ChunkList* chunks, const RecvHook& recvfrom_fn,
                                const SendSettings& settings) {
  // Cleared before anything can throw, so that a failure to open the file does not leave the
  // previous transfer's claim in the report.
  send_report_ = {};
  // Declared at function level because `list` below may refer to it until the machine has
  // finished; it stays empty when the caller brings chunks.
  ChunkList from_file;
  if (chunks == nullptr) from_file = ChunkList::open_file(filepath);
  const SocketAddress peer = resolve(destination);
  const ChunkList& list = chunks != nullptr ? *chunks : from_file;
  // Only a receiver that verifies and named the window it holds gets more than WINDOW_SIZE.
  if (settings.verify_with_receiver && settings.window) {
    // A stream's resends come from the chunks it still holds: no more may be in flight.
    const std::size_t window = std::min(*settings.window, list.max_span());
    // A receiver that offers 1000 packets to a list whose max_span() is 256 gets a window of 256.
    PacedSender machine(_context(), peer, list, window, settings.observer, settings.rtt_hint,
                        ClaimTerms{settings.claim}, settings.ranged_acks);
    return _run_send(machine, sock, recvfrom_fn, settings.sealed);
  }
  // Also serves a receiver that verifies but named no window, hence the flag passed on.
  SelectiveRepeatSender machine(_context(), peer, list, settings.verify_with_receiver,
                                settings.observer, ClaimTerms{settings.claim});
  _run_send(machine, sock, recvfrom_fn, settings.sealed);
}

ReceiveOutcome SelectiveRepeat::receive_file(const std::string& filepath, UdpSocket& sock,
                                             const Endpoint& sender_addr,
                                             const RecvHook& recvfrom_fn) {
  _log("Iniciando recepción en %s", filepath.c_str());
  return CommonMembers::receive_file(filepath, sock, sender_addr, recvfrom_fn);
}

ReceiveOutcome SelectiveRepeat::receive_into(ReceiveSink& sink, UdpSocket& sock,
                                             const Endpoint& sender_addr,
                                             const RecvHook& recvfrom_fn,
                                             const ReceiveSettings& settings) {
  failure_reason_.clear();
  try {
    // Built inside the try, so an exception from resolving the address or from the constructor
    // also ends as `failed` with its reason.
    SelectiveRepeatReceiver machine(_context(), resolve(sender_addr), sink, settings, _now());
    return _run_receive(machine, sock, recvfrom_fn);
  } catch (const Interrupted&) {
    // Interrupted derives from std::exception: without this clause the last handler would report a
    // stop request as a failed transfer.
    throw;
  } catch (const SocketError& e) {
    // A failed acknowledgement ends the transfer like a failed wait.
    _log("Error de sistema: %s", e.what());
    failure_reason_ = e.what();
  } catch (const std::exception& e) {
    // The hook's own failure (a server's queue closed, say).
    _log("Error durante la recepción: %s", e.what());
    failure_reason_ = e.what();
  }
  // Reached only from the two handlers that recorded a reason.
  return ReceiveOutcome::failed;
}

std::unique_ptr<Context> SelectiveRepeat::make_context(bool verbose) {
  return std::make_unique<Context>(verbose, kLogger, RTO_TRACE);
}

}  // namespace upload
