#include "handshake_request.hpp"

namespace upload::server {

HandshakeParse parse_handshake(ByteView payload) {
  const std::string_view text = as_text(payload);
  if (!is_valid_utf8(text))
    return {std::nullopt, "Handshake inválido: el texto no es UTF-8 válido"};
  const std::size_t first = text.find('|');
  if (first == std::string_view::npos) {
    return {std::nullopt, "Handshake inválido: se esperaba \"UPLOAD|nombre|protocolo\""};
  }
  const std::string_view operation = text.substr(0, first);
  if (operation != UPLOAD_OPERATION) {
    return {std::nullopt, "Operación no soportada: " + std::string(operation)};
  }
  const std::size_t last = text.rfind('|');
  HandshakeRequest request;
  request.operation = operation;
  if (last == first) {
    request.filename = text.substr(first + 1);
  } else {
    request.filename = text.substr(first + 1, last - first - 1);
    request.protocol = text.substr(last + 1);
  }
  // The client leaves the field out when it has no engine name; an empty field says the same.
  if (request.protocol.empty()) request.protocol = DEFAULT_PROTOCOL;
  return {std::move(request), {}};
}

std::string refusal_text(std::string_view text) {
  std::string out = printable(text);
  if (out.size() <= MAX_PAYLOAD) return out;
  std::size_t cut = MAX_PAYLOAD;
  // Back off over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

}  // namespace upload::server
