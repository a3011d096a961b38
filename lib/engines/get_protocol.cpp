#include "engines/get_protocol.hpp"

#include "engines/selective_repeat.hpp"
#include "engines/stop_and_wait.hpp"
#include "support/errors.hpp"
#include "support/lower_case.hpp"

namespace upload {

std::unique_ptr<BaseProtocol> get_protocol(std::string_view name, bool verbose) {
  const std::string lowered = lower_case(name);
  if (lowered == "stop_and_wait" || lowered == "snw" || lowered == "s&w") {
    return std::make_unique<StopAndWait>(verbose);
  }
  if (lowered == "selective_repeat" || lowered == "sr") {
    return std::make_unique<SelectiveRepeat>(verbose);
  }
  throw UnknownProtocolError("Protocolo desconocido: " + lowered);
}

}  // namespace upload
