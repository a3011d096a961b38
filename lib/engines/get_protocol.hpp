// Engine selection by name: the one place that knows every engine.
#pragma once

#include <memory>
#include <string_view>

#include "engines/protocol.hpp"

namespace upload {

// Builds a fresh engine for `name`, compared after lower_case and without trimming:
// "stop_and_wait", "snw", "s&w" for stop-and-wait; "selective_repeat", "sr" for selective
// repeat. Throws UnknownProtocolError("Protocolo desconocido: {lower-cased name}").
std::unique_ptr<BaseProtocol> get_protocol(std::string_view name, bool verbose = false);

}  // namespace upload
