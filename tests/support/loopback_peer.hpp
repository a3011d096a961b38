// A real UDP socket on loopback that stands in for the far side of an engine under test, so
// that the engine's sends can be read back.
#pragma once

#include <cstddef>
#include <vector>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "support/errors.hpp"
#include "wire/packet.hpp"

namespace upload::testing {

class LoopbackPeer {
 public:
  // Binds 127.0.0.1 on a port the system picks.
  LoopbackPeer();

  SocketAddress address() const { return address_; }
  Endpoint endpoint() const { return address_.to_endpoint(); }
  UdpSocket& socket() { return socket_; }

  // The packets that arrived since the last call, decoded (undecodable ones are skipped), in
  // order. Waits up to `patience` seconds for at least `at_least` of them.
  std::vector<Packet> drain(std::size_t at_least = 0, double patience = 2.0);

  // A datagram that seems to come from this peer, for a receive hook to return.
  Datagram from_peer(ByteView bytes) const { return Datagram::of(bytes, address_); }

 private:
  UdpSocket socket_;
  SocketAddress address_;
};

}  // namespace upload::testing
