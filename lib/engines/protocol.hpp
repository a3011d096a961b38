// The engine interface: what every engine offers its callers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "files/chunk_list.hpp"
#include "machines/receive_machine.hpp"
#include "machines/send_progress.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {

// The receive hook: called with a timeout in seconds, returns one datagram with its real source,
// or throws ReceiveTimeout (nothing in time) or SocketError (any other failure). A server feeds
// each transfer through one, from a queue that its dispatcher fills.
using RecvHook = std::function<Datagram(double timeout)>;

// How a receiving half ended, so that a caller can tell a complete file from a partial one.
enum class ReceiveOutcome {
  completed,  // a FIN ended the transfer
  timed_out,  // the sender fell silent
  failed,     // the socket, the hook or the output file failed
  rejected,   // the receiver refused the file (see failure_reason()) and told the sender so
};

// What an interrupted sender learnt from a verifying receiver about the file it was closing.
enum class InterruptedClose {
  published,   // the receiver had already published exactly the file claimed
  not_stored,  // the receiver answered with an ERROR: nothing was stored under the name
  unknown,     // no answer came: the receiver may or may not hold the file
};

// The abstract engine. `send_file` sends a whole file and ends with the FIN close;
// `receive_file` writes an incoming transfer to a file and says how it ended.
class BaseProtocol {
 public:
  explicit BaseProtocol(bool verbose = false) : verbose(verbose) {}
  virtual ~BaseProtocol() = default;
  BaseProtocol(const BaseProtocol&) = delete;
  BaseProtocol& operator=(const BaseProtocol&) = delete;

  bool verbose;
  // Sends `chunks` (or, when null, the file at `filepath`, read as the packets go out)
  // to `destination` through `sock`; replies are taken only from `destination`. `filename` is
  // carried by the handshake, not here. Returns after the FIN close, which never fails.
  // Throws DeliveryError when a packet cannot be delivered, SocketError when a send fails,
  // FileError when the file cannot be read or changes size while it is sent, Interrupted on an
  // armed signal, and whatever the hook throws besides SocketError. `settings` say whether the
  // receiver verifies (then an ERROR from it throws ServerError, and a close it never confirms
  // UnconfirmedError) and who hears of the progress.
  virtual void send_file(const std::string& filepath, const std::string& filename,
                         const Endpoint& destination, UdpSocket& sock,
                         const ChunkList* chunks = nullptr, const RecvHook& recvfrom_fn = {},
                         const SendSettings& settings = {}) = 0;

  // Creates (or truncates) `filepath`, takes a transfer from `sender_addr` into it and
  // acknowledges to `sender_addr`; datagrams from any other source are ignored. The file is
  // closed on every way out. Throws FileError when the file cannot be created, and lets
  // Interrupted pass.
  virtual ReceiveOutcome receive_file(const std::string& filepath, UdpSocket& sock,
                                      const Endpoint& sender_addr,
                                      const RecvHook& recvfrom_fn = {}) = 0;

  // As receive_file, into `sink`, which decides at the FIN whether the file is kept: the FIN is
  // answered only after sink.finish() returned, with the confirmation of the sender's claim when
  // it made one (else a plain ACK); when the sink refuses, the sender gets an ERROR with the
  // reason and the outcome is `rejected`. `settings` bound the wait for the first DATA.
  virtual ReceiveOutcome receive_into(ReceiveSink& sink, UdpSocket& sock,
                                      const Endpoint& sender_addr, const RecvHook& recvfrom_fn = {},
                                      const ReceiveSettings& settings = {}) = 0;

  // After send_file, also one that an interrupt ended: the claim sent (set once the close with a
  // verifying receiver has begun) and whether it was confirmed.
  const SendReport& send_report() const noexcept { return send_report_; }

  // After send_file ended by Interrupted once its close had begun (send_report().claim set):
  // sends the verifying receiver at `destination` a cancel with `text` and waits, a few round
  // trips at most, for what the receiver says of the file; through the transfer's `sealed`
  // session when it had one. Throws SocketError when a send fails, and Interrupted on a further
  // armed signal.
  virtual InterruptedClose settle_interrupted_close(UdpSocket& sock,
                                                    const SocketAddress& destination,
                                                    std::string_view text,
                                                    const RecvHook& recvfrom_fn = {},
                                                    seal::SealedSession* sealed = nullptr) = 0;
  // After a receiving call that did not complete: why, in words fit for the sender and a log.
  const std::string& failure_reason() const noexcept { return failure_reason_; }

 protected:
  SendReport send_report_;
  std::string failure_reason_;
};

}  // namespace upload
