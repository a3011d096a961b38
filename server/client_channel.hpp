// The socket of one transfer: bound to the listening address and port beside the listening
// socket and connected to the client, so that the system delivers that client's datagrams to it
// directly, and the transfer's event loop reads them with no thread in between.
#pragma once

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace upload::server {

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
