// Engine selection by name: the one place that knows every engine.
#pragma once

#include <memory>
#include <string_view>

#include "engines/protocol.hpp"
#include "machines/context.hpp"
#include "machines/receive_machine.hpp"

namespace upload {

enum class EngineKind { stop_and_wait, selective_repeat };

// The engine `name` names, compared after lower_case and without trimming: "stop_and_wait",
// "snw", "s&w" for stop-and-wait; "selective_repeat", "sr" for selective repeat. Throws
// UnknownProtocolError("Protocolo desconocido: {lower-cased name}").
EngineKind engine_kind(std::string_view name);

// Builds a fresh engine for `name`, as engine_kind() reads it; throws as it does.
std::unique_ptr<BaseProtocol> get_protocol(std::string_view name, bool verbose = false);

// For a host that runs the receiving machines itself, on its own loop (a server): a context of
// the engine's own (its logger, its timer's trace) for one transfer, and that engine's receiving
// machine on it. `context` and `sink` must outlive the machine.
std::unique_ptr<Context> make_context(EngineKind kind, bool verbose);
std::unique_ptr<ReceiveMachine> make_receiver(EngineKind kind, Context& context, ReceiveSink& sink,
                                              const SocketAddress& sender,
                                              const ReceiveSettings& settings, double now);

}  // namespace upload
