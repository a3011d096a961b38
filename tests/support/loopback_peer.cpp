/*
 * Binds a loopback UDP socket and empties it on demand, decoding what arrived.
 */
#include "support/loopback_peer.hpp"

#include <algorithm>

#include "support/clock.hpp"
#include "support/loopback.hpp"

namespace upload::testing {

LoopbackPeer::LoopbackPeer() {
  socket_.bind(SocketAddress{LOOPBACK, 0});
  address_ = socket_.local_address();
}

std::vector<Packet> LoopbackPeer::drain(std::size_t at_least, double patience) {
  std::vector<Packet> packets;
  const double deadline = monotonic_seconds() + patience;
  for (;;) {
    // Once enough packets are decoded the wait is zero: the loop takes what is already queued and
    // ends at the first timeout. Undecodable datagrams do not count towards `at_least`.
    const double wait = packets.size() < at_least ? deadline - monotonic_seconds() : 0.0;
    try {
      Datagram d = testing::receive(socket_, std::max(wait, 0.0));
      if (auto p = parse_packet(d.bytes())) packets.push_back(std::move(*p));
    } catch (const ReceiveTimeout&) {
      return packets;
    }
  }
}

}  // namespace upload::testing
