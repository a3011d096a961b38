// One UDP socket over IPv4, owned by RAII: closed exactly once, by its destructor or close().
#pragma once

#include "endpoint.hpp"
#include "packet.hpp"

namespace upload {

class UdpSocket {
 public:
  // Creates the socket; throws SocketError.
  UdpSocket();
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds to a local address (port 0: any free port). Throws SocketError.
  void bind(const SocketAddress& local);
  // The local address the system gave the socket. Throws SocketError.
  SocketAddress local_address() const;

  // Sends one datagram made of `head` followed by `tail`, in one system call and without
  // joining them. Throws SocketError.
  void send_to(const SocketAddress& destination, ByteView head, ByteView tail = {});
  // Resolves `destination` first (see resolve()); throws SocketError.
  void send_to(const Endpoint& destination, ByteView packet);

  // Receives one datagram of at most MAX_PACKET_SIZE bytes (the rest of a longer one is lost),
  // waiting at most `timeout` seconds. Throws ReceiveTimeout when nothing arrives in time,
  // SocketError when the receive fails, and Interrupted when an armed signal arrives (before or
  // during the wait).
  Datagram receive(double timeout);
  void receive_into(Datagram& out, double timeout);

  void close() noexcept;
  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }

 private:
  bool try_receive(Datagram& out);
  int fd_ = -1;
};

}  // namespace upload
