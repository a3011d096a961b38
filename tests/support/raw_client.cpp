#include "support/raw_client.hpp"

#include "clock.hpp"
#include "errors.hpp"

namespace upload::testing {

RawClient::RawClient(SocketAddress server, std::optional<std::uint32_t> local_ip)
    : server_(server) {
  if (local_ip) sock_.bind({*local_ip, 0});
}

std::optional<Packet> RawClient::receive(double timeout) {
  const double deadline = monotonic_seconds() + timeout;
  for (;;) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return std::nullopt;
    try {
      const Datagram d = sock_.receive(left);
      if (auto p = parse_packet(d.bytes())) return p;
    } catch (const ReceiveTimeout&) {
      return std::nullopt;
    }
  }
}

std::optional<Packet> RawClient::exchange(ByteView packet, int attempts, double wait) {
  for (int i = 0; i < attempts; ++i) {
    send(packet);
    if (auto reply = receive(wait)) return reply;
  }
  return std::nullopt;
}

}  // namespace upload::testing
