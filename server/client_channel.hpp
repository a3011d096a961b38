// The socket of one transfer: bound to the listening address and port beside the listening
// socket and connected to the client, so that the system delivers that client's datagrams to it
// directly, and the transfer's event loop reads them with no thread in between.
#pragma once

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace upload::server {

// What a transfer's socket asks to hold (the system caps it at net.core.rmem_max): 4 MiB, about
// 2,900 full DATA packets, 30 ms of a 1 Gbit/s link.
inline constexpr int TRANSFER_RECEIVE_BUFFER = 4 << 20;

class ClientChannel {
 public:
  // `local` is the listening socket's address, and that socket must have set_reuse_port().
  // Throws SocketError when the socket cannot share the port or connect.
  ClientChannel(const SocketAddress& local, const SocketAddress& client);
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  // Gives the client's later datagrams back to the listening socket. The loop's thread only.
  void close() noexcept { sock_.close(); }

  UdpSocket& socket() noexcept { return sock_; }

 private:
  UdpSocket sock_;
};

}  // namespace upload::server
