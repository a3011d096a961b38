// A client that speaks the protocol by hand from one source address and port: to send what
// upload never would, or to stop where upload would go on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "support/loopback.hpp"
#include "wire/packet.hpp"

namespace upload::testing {

class RawClient {
 public:
  // Binds `local_ip` on a port the system picks; everything goes to `server`.
  explicit RawClient(SocketAddress server, std::uint32_t local_ip = LOOPBACK);
  // Binds `local` (port 0: one the system picks), of either family.
  RawClient(SocketAddress server, SocketAddress local);

  void send(ByteView datagram) { sock_.send_to(server_, datagram); }
  // The port the client sends from.
  std::uint16_t local_port() const { return sock_.local_address().port; }
  // The next datagram that decodes, or nothing within `timeout` seconds.
  std::optional<Packet> receive(double timeout = 5.0);
  // Sends `packet` and waits `wait` seconds for an answer, resending up to `attempts` times as
  // a sender would.
  std::optional<Packet> exchange(ByteView packet, int attempts = 5, double wait = 1.0);

  // Opens a transfer; fails the test unless it was accepted.
  void open(const std::string& name, const std::string& protocol);
  // After open(): a whole stop-and-wait transfer of `payload` in one DATA packet and its FIN;
  // fails the test unless each was acknowledged.
  void finish(ByteView payload);

 private:
  UdpSocket sock_;
  SocketAddress server_;
};

}  // namespace upload::testing
