#include "stop_and_wait.hpp"

#include "errors.hpp"

namespace upload {
namespace {
const log::Logger kLogger("STOPANDWAIT");
}  // namespace

StopAndWait::StopAndWait(bool verbose)
    : EngineBase(verbose, kLogger, "Nuevo RTO adaptativo: %.3fs (RTT=%.3fs)") {}

void StopAndWait::send_file(const std::string&, const std::string&, const Endpoint&, UdpSocket&,
                            const ChunkList*, const RecvHook&) {
  throw std::logic_error("not yet");
}

ReceiveOutcome StopAndWait::receive_file(const std::string&, UdpSocket&, const Endpoint&,
                                         const RecvHook&) {
  throw std::logic_error("not yet");
}

}  // namespace upload
