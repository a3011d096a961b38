// The loopback addresses the tests bind and send to, IPv4 and IPv6.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "support/errors.hpp"

namespace upload::testing {

// 127.0.0.1, where every program under test listens.
inline constexpr std::uint32_t LOOPBACK = 0x7F000001u;
// 127.0.0.2: also this machine, but a different source address than LOOPBACK.
inline constexpr std::uint32_t OTHER_LOOPBACK = 0x7F000002u;

// ::1, where the IPv6 cases listen.
inline SocketAddress ipv6_loopback(std::uint16_t port = 0) {
  return SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port);
}

// Why this machine cannot run the IPv6 cases (no ::1 on its loopback, or no IPv6 at all), or
// nothing when it can: a socket bound to [::1]:0 tells, as `ip -6 addr show lo` would.
inline std::optional<std::string> ipv6_loopback_missing() {
  try {
    UdpSocket probe;
    probe.bind(ipv6_loopback());
    return std::nullopt;
  } catch (const SocketError& e) {
    return std::string("no IPv6 on loopback (ip -6 addr show lo): ") + e.what();
  }
}

// The address of `sock` as a peer on loopback reaches it: after its first send a socket is bound
// to the wildcard address, which no peer can answer.
inline SocketAddress bound_loopback(UdpSocket& sock) {
  SocketAddress a = sock.local_address();
  a = SocketAddress{LOOPBACK, a.port};
  return a;
}

// One datagram from `sock` within `timeout` seconds, as a value, for a test that keeps nothing
// between its receives; throws as UdpSocket::receive_into does.
inline Datagram receive(UdpSocket& sock, double timeout) {
  Datagram d;
  sock.receive_into(d, timeout);
  return d;
}

}  // namespace upload::testing
