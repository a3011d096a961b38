// The socket of one transfer: bound to the listening address and port beside the listening
// socket and connected to the client, so that the system delivers that client's datagrams to it
// directly, and the transfer's worker receives them with no thread in between.
#pragma once

#include <atomic>

#include "endpoint.hpp"
#include "udp_socket.hpp"

namespace upload::server {

class ClientChannel {
 public:
  // `local` is the listening socket's address, and that socket must have set_reuse_port().
  // Throws SocketError when the socket cannot share the port or connect.
  ClientChannel(const SocketAddress& local, const SocketAddress& client);
  ~ClientChannel();
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  // One datagram from the client, waiting at most `timeout` seconds. Throws ReceiveTimeout,
  // SocketError, and Interrupted once stop() was called or an armed signal arrived.
  Datagram receive(double timeout);

  // Ends every present and future receive() with Interrupted. Safe from any thread.
  void stop() noexcept;

  // Gives the client's later datagrams back to the listening socket. The worker's thread only.
  void close() noexcept { sock_.close(); }

  UdpSocket& socket() noexcept { return sock_; }

 private:
  UdpSocket sock_;
  int stop_fd_ = -1;  // an eventfd, readable once stop() was called
  // Also tested before each receive, so that a stopped transfer does not drain its socket.
  std::atomic<bool> stopped_{false};
};

}  // namespace upload::server
