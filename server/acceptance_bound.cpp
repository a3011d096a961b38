/*
 * Lays a client's address, scope, port and request end to end, numbers high byte first, as the
 * input of a token.
 */
#include "acceptance_bound.hpp"

namespace upload::server {

Bytes acceptance_bound(const SocketAddress& client, ByteView request) {
  Bytes bound;
  // 16 address bytes, 4 of scope and 2 of port.
  bound.reserve(22 + request.size());
  for (const std::uint8_t b : client.ipv6_bytes()) bound.push_back(static_cast<std::byte>(b));
  for (int shift = 24; shift >= 0; shift -= 8) {
    bound.push_back(static_cast<std::byte>((client.scope_id() >> shift) & 0xFF));
  }
  bound.push_back(static_cast<std::byte>(client.port >> 8));
  bound.push_back(static_cast<std::byte>(client.port & 0xFF));
  bound.insert(bound.end(), request.begin(), request.end());
  return bound;
}

}  // namespace upload::server
