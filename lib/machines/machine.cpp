/*
 * Holds what the machines share: the filter in front of on_peer_datagram and the single transition
 * to an ended state.
 */
#include "machines/machine.hpp"

namespace upload {

const char* outcome_text(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::running:
      return "en curso";
    case Outcome::delivered:
      return "completada";
    case Outcome::unconfirmed:
      return "sin confirmar";
    case Outcome::gave_up:
      return "sin respuesta";
    // Both outcomes read the same in a log line; only reason() can tell them apart.
    case Outcome::refused:
    case Outcome::lost_step:
      return "archivo rechazado";
    case Outcome::file_error:
    case Outcome::failed:
      return "falló la recepción";
    case Outcome::timed_out:
      return "el emisor dejó de enviar datos";
    case Outcome::cancelled:
      return "el emisor canceló la transferencia";
  }
  return "?";
}

void Machine::on_datagram(const SocketAddress& source, ByteView bytes, double now) {
  if (done()) return;
  if (source != peer_) {
    ++context_.stats.dropped_foreign;
    return;
  }
  on_peer_datagram(bytes, now);
}

void Machine::finish(Outcome outcome, std::string reason) {
  // The first outcome stands: a later call changes neither it nor its reason.
  if (done()) return;
  outcome_ = outcome;
  reason_ = std::move(reason);
}

}  // namespace upload
