// One UDP socket over IPv4, owned by RAII: closed exactly once, by its destructor or close().
#pragma once

#include <memory>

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
  // Lets further sockets of this user bind the same address and port (SO_REUSEPORT). Set
  // before bind() it shares the port with sockets that set it too; set after bind() it leaves
  // the bind's own check in force, and only later sockets that set it may join. Throws
  // SocketError.
  void set_reuse_port();
  // Connects to `peer`: the system then hands this socket only `peer`'s datagrams, in
  // preference to an unconnected socket bound to the same port, and a send to `peer` skips the
  // route lookup. Throws SocketError.
  void connect(const SocketAddress& peer);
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
  // As receive(); a readable `cancel_fd` (when not -1) also ends the wait, with Interrupted.
  void receive_into(Datagram& out, double timeout, int cancel_fd = -1);
  // As receive_into(), but a readable `wake_fd` ends the wait by returning false, with `out`
  // untouched and `wake_fd` left readable for its owner to drain; true when `out` holds a
  // datagram.
  bool receive_or_wake(Datagram& out, double timeout, int wake_fd);

  // Hands out a datagram already received, by the system or into the batch, without waiting;
  // false when there is none. It takes what one wait of receive_into() announced, and sees the
  // same datagrams it would. Throws SocketError when the receive fails or the socket is closed.
  bool receive_ready(Datagram& out);

  // Drops every datagram already received (by the system or into the batch) and not yet handed
  // out, without waiting; returns how many. A sender calls it before a first transmission, so
  // that nothing that arrived earlier can pass for that transmission's answer. A failing receive
  // ends the draining and is left for the next receive to report.
  std::size_t discard_pending();

  void close() noexcept;
  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }

 private:
  struct Batch;
  bool try_receive(Datagram& out);
  // The wait of receive_into() and receive_or_wake(): false when `other_fd` became readable.
  bool wait_into(Datagram& out, double timeout, int other_fd);
  int fd_ = -1;
  // Datagrams already taken from the system and not yet handed out, in arrival order.
  std::unique_ptr<Batch> batch_;
  bool connected_ = false;
  SocketAddress peer_;
};

}  // namespace upload
