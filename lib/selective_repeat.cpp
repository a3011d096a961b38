#include "selective_repeat.hpp"

#include "errors.hpp"
#include "sequence.hpp"

namespace upload {
namespace {
const log::Logger kLogger("SELECTIVEREPEAT");
}  // namespace

SelectiveRepeat::SelectiveRepeat(bool verbose)
    : EngineBase(verbose, kLogger, "Nuevo RTO: %.3fs (RTT=%.3fs)") {}

bool SelectiveRepeat::_in_window(std::uint64_t seq, std::uint64_t base,
                                 std::uint64_t size) noexcept {
  return seq_distance(seq, base) < size;
}

bool SelectiveRepeat::_is_previous_window(std::uint64_t seq, std::uint64_t base,
                                          std::uint64_t size) noexcept {
  return seq_distance(base, seq) <= size;
}

void SelectiveRepeat::send_file(const std::string&, const std::string&, const Endpoint&,
                                UdpSocket&, const ChunkList*, const RecvHook&) {
  throw std::logic_error("not yet");
}

ReceiveOutcome SelectiveRepeat::receive_file(const std::string&, UdpSocket&, const Endpoint&,
                                             const RecvHook&) {
  throw std::logic_error("not yet");
}

}  // namespace upload
