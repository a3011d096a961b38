// A client that speaks the protocol by hand, packet by packet, to send what upload never would,
// or to stop where upload would go on.
#pragma once

#include <cstdint>
#include <optional>

#include "endpoint.hpp"
#include "packet.hpp"
#include "udp_socket.hpp"

namespace upload::testing {

class RawClient {
 public:
  // Sends to `server` from a socket of its own; from `local_ip` (a loopback address, so that
  // tests can play many sources) when given, else from whatever the system picks.
  explicit RawClient(SocketAddress server, std::optional<std::uint32_t> local_ip = {});

  void send(ByteView packet) { sock_.send_to(server_, packet); }

  // The next packet that decodes, or nothing within `timeout` seconds.
  std::optional<Packet> receive(double timeout = 5.0);

  // Sends `packet` until a reply comes, `attempts` times at most, as a sender would.
  std::optional<Packet> exchange(ByteView packet, int attempts = 5, double wait = 1.0);

 private:
  UdpSocket sock_;
  SocketAddress server_;
};

}  // namespace upload::testing
