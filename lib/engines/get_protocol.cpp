/*
 * Turns the spelling of an engine's name into an EngineKind, and a kind into the concrete classes
 * that serve it. Names are read in engine_kind() alone: get_protocol() goes through it, while
 * make_context() and make_receiver() take a kind already decided. A host calls those two in that
 * order and with the same kind, since the machine is built on the context.
 */
#include "engines/get_protocol.hpp"

#include "engines/selective_repeat.hpp"
#include "engines/stop_and_wait.hpp"
#include "machines/selective_repeat_receiver.hpp"
#include "machines/stop_and_wait_receiver.hpp"
#include "support/errors.hpp"
#include "support/lower_case.hpp"

namespace upload {

EngineKind engine_kind(std::string_view name) {
  // "S&W" becomes "s&w" and matches; " sr" keeps its space and throws, with the lower-cased text
  // in the message.
  const std::string lowered = lower_case(name);
  if (lowered == "stop_and_wait" || lowered == "snw" || lowered == "s&w") {
    return EngineKind::stop_and_wait;
  }
  if (lowered == "selective_repeat" || lowered == "sr") return EngineKind::selective_repeat;
  throw UnknownProtocolError("Protocolo desconocido: " + lowered);
}

std::unique_ptr<BaseProtocol> get_protocol(std::string_view name, bool verbose) {
  switch (engine_kind(name)) {
    case EngineKind::stop_and_wait:
      return std::make_unique<StopAndWait>(verbose);
    case EngineKind::selective_repeat:
      return std::make_unique<SelectiveRepeat>(verbose);
  }
  // An unknown name has already thrown inside engine_kind(), so this is reached only by a kind
  // that has no case above.
  throw std::logic_error("an engine without a class");
}

std::unique_ptr<Context> make_context(EngineKind kind, bool verbose) {
  // Whatever is not stop_and_wait goes to selective repeat, here and in make_receiver(), so a new
  // kind needs a branch in both.
  return kind == EngineKind::stop_and_wait ? StopAndWait::make_context(verbose)
                                           : SelectiveRepeat::make_context(verbose);
}

std::unique_ptr<ReceiveMachine> make_receiver(EngineKind kind, Context& context, ReceiveSink& sink,
                                              const SocketAddress& sender,
                                              const ReceiveSettings& settings, double now) {
  if (kind == EngineKind::stop_and_wait) {
    return std::make_unique<StopAndWaitReceiver>(context, sender, sink, settings, now);
  }
  return std::make_unique<SelectiveRepeatReceiver>(context, sender, sink, settings, now);
}

}  // namespace upload
