/*
 * Gives outcomes their names for text output and guards a machine's two entry points: datagrams
 * from a source other than the peer are only counted, and a machine that is done takes neither
 * input nor a new ending.
 */
#include "engine_machine.hpp"

namespace upload {

const char* to_string(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::running:
      return "running";
    case Outcome::delivered:
      return "delivered";
    case Outcome::unconfirmed:
      return "unconfirmed";
    case Outcome::gave_up:
      return "gave_up";
    case Outcome::refused:
      return "refused";
    case Outcome::lost_step:
      return "lost_step";
    case Outcome::file_error:
      return "file_error";
    case Outcome::timed_out:
      return "timed_out";
    case Outcome::failed:
      return "failed";
    case Outcome::cancelled:
      return "cancelled";
  }
  // Reached only by a value that matches none of the cases above.
  return "?";
}

void EngineMachine::on_datagram(const SocketAddress& source, ByteView bytes, double now) {
  if (done()) return;
  if (source != peer_) {
    ++core_.stats.dropped_foreign;
    return;
  }
  on_peer_datagram(bytes, now);
}

// The first ending stands: if a refusal has ended the machine, a later call with another outcome
// changes neither the outcome nor the reason.
void EngineMachine::finish(Outcome outcome, std::string reason) {
  if (done()) return;
  outcome_ = outcome;
  reason_ = std::move(reason);
}

}  // namespace upload
