// One UDP socket over IPv4 or IPv6, owned by RAII: closed exactly once, by its destructor or
// close(). It is made for IPv4 and takes the family of the first address it is bound or
// connected to or sends to, with the options set on it so far; a socket of IPv6 is dual stack
// where the system allows (IPV6_V6ONLY cleared), so that one bound to :: also serves IPv4 peers,
// which it reports as the IPv4 addresses they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "net/endpoint.hpp"
#include "wire/packet.hpp"
#include "wire/transmit.hpp"

namespace upload {

class ReceiveBatch;
class SendBatch;

class UdpSocket {
 public:
  // Creates the socket (IPv4 until its first address says otherwise); throws SocketError.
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
  // Lets the system hand over a burst of equal datagrams from one sender as one buffer
  // (UDP_GRO), which costs it one socket buffer instead of one per datagram; receives still
  // hand them out one by one, in order. Costs a receive batch of 256 KiB instead of 22 KiB.
  // False, and nothing changed, when the system cannot. Asked for before the first receive.
  bool set_receive_coalescing() noexcept;
  // Asks for a receive buffer of `bytes` (the system caps it at its limit, net.core.rmem_max),
  // so that what arrives while the reader is descheduled for a moment waits rather than being
  // dropped. Best effort: false when the system refused.
  bool set_receive_buffer(int bytes) noexcept;
  // Connects to `peer`: the system then hands this socket only `peer`'s datagrams, in
  // preference to an unconnected socket bound to the same port, and a send to `peer` skips the
  // route lookup. Throws SocketError.
  void connect(const SocketAddress& peer);
  // Reads and clears an error the system holds for the socket, which no receive or send has
  // reported yet; true when there was one (counted as an unreachable report when it is one).
  bool clear_pending_error() noexcept;
  // The local address the system gave the socket. Throws SocketError.
  SocketAddress local_address() const;

  // Sends one datagram made of `head` followed by `tail`, in one system call and without
  // joining them. Throws SocketError.
  void send_to(const SocketAddress& destination, ByteView head, ByteView tail = {});
  // Resolves `destination` first (see resolve()); throws SocketError.
  void send_to(const Endpoint& destination, ByteView packet);
  // Sends every datagram of `batch` to `to`, in order, each made of its head followed by its
  // tail, with as few system calls as the system allows: up to 64 datagrams per call, and where
  // the system can cut one message into UDP segments, a run of datagrams of one size (the last
  // may be shorter) as one message; the receiver still gets them one by one. A datagram that
  // asks for a drain is sent after discard_pending(). A datagram the system has no room for
  // after a short wait (about 50 ms) is given up, as a full queue on the path would drop it.
  // Throws SocketError when a send fails, unless every datagram of the failed message is
  // best effort; the datagrams before it are sent. An empty batch does nothing. Returns how
  // many queued datagrams the drains dropped. Not to be called from two threads at once.
  std::size_t send_batch(const SocketAddress& to, std::span<const Transmit> batch);
  // Whether send_batch() sends runs of equal datagrams as UDP segments: known after its first
  // call, and false for good once the system has refused a segmented message.
  bool segments_batches() const noexcept { return segmentation_ == Segmentation::on; }

  // Receives one datagram of at most MAX_PACKET_SIZE bytes (the rest of a longer one is lost)
  // into `out`, waiting at most `timeout` seconds. Throws ReceiveTimeout when nothing arrives in
  // time, SocketError when the receive fails, and Interrupted when an armed signal arrives
  // (before or during the wait).
  void receive_into(Datagram& out, double timeout);
  // As receive_into(), but a readable `wake_fd` ends the wait by returning false, with `out`
  // untouched and `wake_fd` left readable for its owner to drain; true when `out` holds a
  // datagram.
  bool receive_or_wake(Datagram& out, double timeout, int wake_fd);

  // Hands out a datagram already received, by the system or into the batch, without waiting;
  // false when there is none. It takes what one wait of receive_into() announced, and sees the
  // same datagrams it would. Throws SocketError when the receive fails or the socket is closed.
  bool receive_ready(Datagram& out);
  // As receive_ready(), but asks the system again only when its last receive filled the batch
  // (so that more may be queued): what arrived after the system was last found empty is left
  // for the next wait. The driver's drain after a wait, which then costs no system call when
  // one datagram came, as with one packet in flight.
  bool receive_buffered(Datagram& out);

  // Before a wait sleeps, the socket polls for up to `seconds` without sleeping (0, the
  // default: it sleeps at once). A reply that comes within that time is taken without the cost
  // of waking a sleeping thread, which on a virtual machine is most of a round trip on
  // loopback; a reply that does not costs that much processor time. For a sender with one
  // packet in flight, whose every wait is a round trip.
  void set_busy_wait(double seconds) noexcept { busy_wait_ = seconds; }
  double busy_wait() const noexcept { return busy_wait_; }

  // Drops every datagram already received (by the system or into the batch) and not yet handed
  // out, without waiting; returns how many. A sender calls it before a first transmission, so
  // that nothing that arrived earlier can pass for that transmission's answer. A failing receive
  // ends the draining and is left for the next receive to report.
  std::size_t discard_pending();

  // How many errors the system reported on this socket as news of an ICMP message (port or
  // host unreachable) since it was made. Such a report is a hint at most: anyone on the path can
  // forge one, and it says nothing the silence bound does not: a receive that meets one goes on
  // receiving, and on a connected socket a send that meets one counts its datagram as lost by
  // the network. On an unconnected socket the system reports none (IP_RECVERR is off), and a send
  // that fails so fails for a local reason: it throws. Any thread.
  std::uint64_t unreachable_reports() const noexcept {
    return unreachable_reports_.load(std::memory_order_relaxed);
  }

  void close() noexcept;
  bool is_open() const noexcept { return fd_ >= 0; }
  AddressFamily family() const noexcept { return family_; }
  int fd() const noexcept { return fd_; }

 private:
  enum class Segmentation { unknown, on, off };
  // Before the socket's first bind, connect or send: makes it again for `address`'s family
  // when it is of the other one, keeping its descriptor's number and the options set so far.
  // Throws SocketError.
  void take_family_of(const SocketAddress& address);
  bool try_receive(Datagram& out);
  // Whether a failed send's `err` is an ICMP report to be counted and got past (see
  // unreachable_reports()); counts it when it is.
  bool passes_as_report(int err) noexcept;
  // Sends what the send batch holds; returns how many of its datagrams are done with (sent or
  // given up): all of them, unless segmentation turned out unusable, when the rest must be
  // built again without it.
  std::size_t send_built();
  void probe_segmentation() noexcept;
  // The wait of receive_into() and receive_or_wake(): false when `other_fd` became readable.
  bool wait_into(Datagram& out, double timeout, int other_fd);
  // The move operations take every member below and leave the source as a closed new socket.
  int fd_ = -1;
  AddressFamily family_ = AddressFamily::ipv4;
  bool addressed_ = false;  // bound, connected or sent from: its family is settled
  bool reuse_port_ = false;
  int receive_buffer_ = 0;  // as asked for; 0: the system's default
  // Datagrams already taken from the system and not yet handed out, made at the first receive.
  std::unique_ptr<ReceiveBatch> batch_;
  bool coalescing_ = false;
  // The messages of send_batch(), made at its first call.
  std::unique_ptr<SendBatch> send_;
  Segmentation segmentation_ = Segmentation::unknown;
  bool connected_ = false;
  SocketAddress peer_;
  double busy_wait_ = 0.0;
  std::atomic<std::uint64_t> unreachable_reports_{0};
};

}  // namespace upload
