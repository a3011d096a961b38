// The loopback addresses the tests bind and send to.
#pragma once

#include <cstdint>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace upload::testing {

// 127.0.0.1, where every program under test listens.
inline constexpr std::uint32_t LOOPBACK = 0x7F000001u;
// 127.0.0.2: also this machine, but a different source address than LOOPBACK.
inline constexpr std::uint32_t OTHER_LOOPBACK = 0x7F000002u;

// The address of `sock` as a peer on loopback reaches it: after its first send a socket is bound
// to the wildcard address, which no peer can answer.
inline SocketAddress bound_loopback(UdpSocket& sock) {
  SocketAddress a = sock.local_address();
  a.ip = LOOPBACK;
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
