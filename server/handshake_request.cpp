#include "handshake_request.hpp"

namespace upload::server {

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
