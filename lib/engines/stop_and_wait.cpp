#include "engines/stop_and_wait.hpp"

#include "machines/stop_and_wait_receiver.hpp"
#include "machines/stop_and_wait_sender.hpp"
#include "support/errors.hpp"

namespace upload {
namespace {

const log::Logger kLogger("STOPANDWAIT");
constexpr const char* RTO_TRACE = "Nuevo RTO adaptativo: %.3fs (RTT=%.3fs)";

// How long the sender polls for its ACK before its wait sleeps: about a loopback round trip
// with the receiver awake. Measured on a 2-core virtual machine: a 30 MiB upload to our server
// on loopback took 0.67 s instead of 0.93 s, for 0.15 s more processor time.
constexpr double BUSY_WAIT = 30e-6;

// Sets a socket's busy wait for the length of one send, and puts back the caller's.
class BusyWaitFor {
 public:
  BusyWaitFor(UdpSocket& sock, double seconds) : sock_(sock), before_(sock.busy_wait()) {
    sock_.set_busy_wait(seconds);
  }
  ~BusyWaitFor() { sock_.set_busy_wait(before_); }
  BusyWaitFor(const BusyWaitFor&) = delete;
  BusyWaitFor& operator=(const BusyWaitFor&) = delete;

 private:
  UdpSocket& sock_;
  double before_;
};

}  // namespace

StopAndWait::StopAndWait(bool verbose) : CommonMembers(verbose, kLogger, RTO_TRACE) {}

void StopAndWait::send_file(const std::string& filepath, const std::string& /*filename*/,
                            const Endpoint& destination, UdpSocket& sock, const ChunkList* chunks,
                            const RecvHook& recvfrom_fn, const SendSettings& settings) {
  send_report_ = {};
  ChunkList read;
  if (chunks == nullptr) read = ChunkList::open_file(filepath);
  StopAndWaitSender machine(_context(), resolve(destination), chunks != nullptr ? *chunks : read,
                            settings.verify_with_receiver, settings.observer,
                            ClaimTerms{settings.claim});
  const BusyWaitFor busy(sock, BUSY_WAIT);
  _run_send(machine, sock, recvfrom_fn, settings.sealed);
}

ReceiveOutcome StopAndWait::receive_into(ReceiveSink& sink, UdpSocket& sock,
                                         const Endpoint& sender_addr, const RecvHook& recvfrom_fn,
                                         const ReceiveSettings& settings) {
  StopAndWaitReceiver machine(_context(), resolve(sender_addr), sink, settings, _now());
  const ReceiveOutcome outcome = _run_receive(machine, sock, recvfrom_fn);
  // The sender has been told; the caller learns of the failed write as before.
  if (machine.outcome() == Outcome::file_error) throw FileError(machine.reason());
  return outcome;
}

std::unique_ptr<Context> StopAndWait::make_context(bool verbose) {
  return std::make_unique<Context>(verbose, kLogger, RTO_TRACE);
}

}  // namespace upload
