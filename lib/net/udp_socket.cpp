#include "net/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <string>
#include <utility>

#include "net/receive_batch.hpp"
#include "net/send_batch.hpp"
#include "support/clock.hpp"
#include "support/error_text.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"

namespace upload {
namespace {

[[noreturn]] void throw_socket_error(const char* what, int err) {
  throw SocketError(std::string(what) + ": " + error_text(err));
}

void require_open_to_receive(int fd) {
  if (fd < 0) throw SocketError("error al recibir: el socket está cerrado");
}

// A wait without limit (an infinite or huge timeout) is capped at about 30 years: converting
// such a value to time_t is undefined, and on this platform gave ppoll a negative time, which
// it refuses.
timespec to_timespec(double seconds) {
  constexpr double longest = 1e9;
  if (!(seconds > 0)) seconds = 0;
  if (seconds > longest) seconds = longest;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
  return ts;
}

// Reports of ICMP messages got past in one receive or send, at most (see unreachable_reports()).
constexpr int MAX_REPORTS_PER_CALL = 8;

// The errors by which the system tells a socket of an ICMP message about its peer.
bool is_unreachable_report(int err) noexcept {
  switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
      return true;
    default:
      return false;
  }
}

int open_socket(AddressFamily family) {
  const int fd =
      ::socket(family == AddressFamily::ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_socket_error("no se pudo crear el socket", errno);
  if (family == AddressFamily::ipv6) {
    // Dual stack, whatever the system's default (net.ipv6.bindv6only): a server bound to ::
    // then serves IPv4 clients too. A system without IPv4 refuses, and the socket stays IPv6
    // only, which is all that system can do anyway.
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  return fd;
}

}  // namespace

UdpSocket::UdpSocket() : fd_(open_socket(AddressFamily::ipv4)) {}

void UdpSocket::take_family_of(const SocketAddress& address) {
  if (fd_ < 0 || addressed_) return;
  if (address.family() != family_) {
    const int fd = open_socket(address.family());
    const int on = 1;
    const bool reuse_kept =
        !reuse_port_ || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
    if (!reuse_kept || ::dup3(fd, fd_, O_CLOEXEC) < 0) {
      const int err = errno;
      ::close(fd);
      throw_socket_error(reuse_kept ? "no se pudo crear el socket" : "SO_REUSEPORT", err);
    }
    ::close(fd);
    family_ = address.family();
    // Best effort, as they were when first set.
    if (coalescing_ && ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) {
      coalescing_ = false;
      if (batch_ && batch_->empty()) batch_.reset();
    }
    if (receive_buffer_ > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
    }
  }
  addressed_ = true;
}

UdpSocket::~UdpSocket() { close(); }

// What the descriptor was set up with (coalescing, connection) travels with it, and so do the
// settings of this side (busy wait) and what was learnt of the system (segmentation): a socket
// moved into a member must behave as the one that was set up.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      family_(std::exchange(other.family_, AddressFamily::ipv4)),
      addressed_(std::exchange(other.addressed_, false)),
      reuse_port_(std::exchange(other.reuse_port_, false)),
      receive_buffer_(std::exchange(other.receive_buffer_, 0)),
      batch_(std::move(other.batch_)),
      coalescing_(std::exchange(other.coalescing_, false)),
      send_(std::move(other.send_)),
      segmentation_(std::exchange(other.segmentation_, Segmentation::unknown)),
      connected_(std::exchange(other.connected_, false)),
      peer_(std::exchange(other.peer_, SocketAddress{})),
      busy_wait_(std::exchange(other.busy_wait_, 0.0)),
      unreachable_reports_(other.unreachable_reports_.exchange(0)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    family_ = std::exchange(other.family_, AddressFamily::ipv4);
    addressed_ = std::exchange(other.addressed_, false);
    reuse_port_ = std::exchange(other.reuse_port_, false);
    receive_buffer_ = std::exchange(other.receive_buffer_, 0);
    batch_ = std::move(other.batch_);
    coalescing_ = std::exchange(other.coalescing_, false);
    send_ = std::move(other.send_);
    segmentation_ = std::exchange(other.segmentation_, Segmentation::unknown);
    connected_ = std::exchange(other.connected_, false);
    peer_ = std::exchange(other.peer_, SocketAddress{});
    busy_wait_ = std::exchange(other.busy_wait_, 0.0);
    unreachable_reports_.store(other.unreachable_reports_.exchange(0));
  }
  return *this;
}

void UdpSocket::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    connected_ = false;
    if (batch_) batch_->drop();
  }
}

void UdpSocket::bind(const SocketAddress& local) {
  take_family_of(local);
  const SocketName name = local.to_sockaddr(family_);
  if (::bind(fd_, name.get(), name.size) != 0) {
    throw_socket_error(("no se pudo escuchar en " + local.to_string()).c_str(), errno);
  }
}

void UdpSocket::set_reuse_port() {
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    throw_socket_error("SO_REUSEPORT", errno);
  }
  reuse_port_ = true;
}

bool UdpSocket::set_receive_coalescing() noexcept {
  const int on = 1;
  if (::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) return false;
  coalescing_ = true;
  // Slots of the plain size would cut a coalesced burst; nothing is held in them yet, or the
  // caller would have asked too late.
  if (batch_ && batch_->empty()) batch_.reset();
  return true;
}

bool UdpSocket::set_receive_buffer(int bytes) noexcept {
  receive_buffer_ = bytes;
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

void UdpSocket::connect(const SocketAddress& peer) {
  take_family_of(peer);
  const SocketName name = peer.to_sockaddr(family_);
  if (::connect(fd_, name.get(), name.size) != 0) {
    throw_socket_error(("no se pudo conectar con " + peer.to_string()).c_str(), errno);
  }
  connected_ = true;
  peer_ = peer;
}

bool UdpSocket::clear_pending_error() noexcept {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) return false;
  if (is_unreachable_report(err)) unreachable_reports_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

SocketAddress UdpSocket::local_address() const {
  SocketName name;
  socklen_t len = sizeof name.storage;
  if (::getsockname(fd_, name.get(), &len) != 0) throw_socket_error("getsockname", errno);
  return SocketAddress::from_sockaddr(name.get());
}

void UdpSocket::send_to(const SocketAddress& destination, ByteView head, ByteView tail) {
  take_family_of(destination);
  SocketName name = destination.to_sockaddr(family_);
  iovec iov[2] = {{const_cast<std::byte*>(head.data()), head.size()},
                  {const_cast<std::byte*>(tail.data()), tail.size()}};
  msghdr msg{};
  // Without an address a connected socket sends along the route it keeps.
  if (!connected_ || !(destination == peer_)) {
    msg.msg_name = name.get();
    msg.msg_namelen = name.size;
  }
  msg.msg_iov = iov;
  msg.msg_iovlen = tail.empty() ? 1 : 2;
  for (int reports = 0;;) {
    if (::sendmsg(fd_, &msg, 0) >= 0) return;
    if (errno == EINTR) continue;
    // The report took the send's place, and reporting it cleared it: the datagram goes again,
    // or, past the bound, counts as lost.
    if (passes_as_report(errno)) {
      if (++reports == MAX_REPORTS_PER_CALL) return;
      continue;
    }
    throw_socket_error("error al enviar", errno);
  }
}

bool UdpSocket::passes_as_report(int err) noexcept {
  if (!connected_ || !is_unreachable_report(err)) return false;
  unreachable_reports_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void UdpSocket::send_to(const Endpoint& destination, ByteView packet) {
  send_to(resolve(destination), packet);
}

std::size_t UdpSocket::send_batch(const SocketAddress& to, std::span<const Transmit> batch) {
  if (batch.empty()) return 0;
  if (!send_) send_ = std::make_unique<SendBatch>();
  take_family_of(to);
  if (segmentation_ == Segmentation::unknown) probe_segmentation();
  SocketName to_name = to.to_sockaddr(family_);
  // As in send_to(): a connected socket sends to its peer along the route it keeps.
  SocketName* name = connected_ && to == peer_ ? nullptr : &to_name;
  std::size_t dropped = 0;
  while (!batch.empty()) {
    if (batch.front().after_drain) dropped += discard_pending();
    send_->build(batch, name, segmentation_ == Segmentation::on);
    batch = batch.subspan(send_built());
  }
  return dropped;
}

void UdpSocket::probe_segmentation() noexcept {
  int size = 0;
  socklen_t len = sizeof size;
  const bool known = ::getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
  segmentation_ = known ? Segmentation::on : Segmentation::off;
}

std::size_t UdpSocket::send_built() {
  // Waits for room of at most 10 x 5 ms per message: a blocking socket seldom lacks room, and a
  // path that stays full drops the datagram as the network would.
  constexpr int ROOM_WAITS = 10;
  constexpr int ROOM_WAIT_MS = 5;
  const std::span<mmsghdr> messages = send_->messages();
  std::size_t next = 0;
  int waits = 0;
  int reports = 0;
  while (next < messages.size()) {
    const int sent =
        ::sendmmsg(fd_, messages.data() + next, static_cast<unsigned>(messages.size() - next), 0);
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
      waits = 0;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (passes_as_report(err)) {
      // The report took the message's place, and reporting it cleared it: the message goes
      // again, or, past the bound, counts as lost, as a datagram the network drops.
      if (++reports == MAX_REPORTS_PER_CALL) {
        ++next;
        reports = 0;
      }
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      if (waits++ < ROOM_WAITS) {
        pollfd room{fd_, POLLOUT, 0};
        ::poll(&room, 1, ROOM_WAIT_MS);
        continue;
      }
    } else if (send_->segmented(next) && (err == EIO || err == EINVAL || err == ENOPROTOOPT)) {
      // Either the system cannot segment on this route, or the datagrams themselves are
      // refused: one of them sent alone tells which, and segmentation ends only in the first
      // case.
      msghdr single = messages[next].msg_hdr;
      single.msg_iovlen = 2;
      single.msg_control = nullptr;
      single.msg_controllen = 0;
      ssize_t rc;
      do {
        rc = ::sendmsg(fd_, &single, 0);
      } while (rc < 0 && errno == EINTR);
      if (rc >= 0) {
        segmentation_ = Segmentation::off;
        return send_->first_datagram(next) + 1;
      }
      if (!send_->best_effort(next)) throw_socket_error("error al enviar", errno);
    } else if (!send_->best_effort(next)) {
      throw_socket_error("error al enviar", err);
    }
    ++next;
    waits = 0;
  }
  return send_->datagram_count();
}

bool UdpSocket::receive_ready(Datagram& out) {
  require_open_to_receive(fd_);
  return try_receive(out);
}

bool UdpSocket::receive_buffered(Datagram& out) {
  require_open_to_receive(fd_);
  if (batch_ && batch_->empty() && !batch_->filled()) return false;
  return try_receive(out);
}

bool UdpSocket::try_receive(Datagram& out) {
  if (!batch_) batch_ = std::make_unique<ReceiveBatch>(coalescing_);
  ReceiveBatch& b = *batch_;
  if (b.empty()) {
    const std::span<mmsghdr> messages = b.messages();
    int n = -1;
    for (int reports = 0;;) {
      n = ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(messages.size()), MSG_DONTWAIT,
                     nullptr);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (!is_unreachable_report(errno)) break;
      unreachable_reports_.fetch_add(1, std::memory_order_relaxed);
      // Reporting it cleared it, so what is queued behind it is read at once; but a flood of
      // reports must not hold the reader here.
      if (++reports == MAX_REPORTS_PER_CALL) return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      throw_socket_error("error al recibir", errno);
    }
    if (n == 0) return false;
    b.received(static_cast<unsigned>(n));
  }
  b.take(out);
  return true;
}

std::size_t UdpSocket::discard_pending() {
  if (fd_ < 0) return 0;
  if (!batch_) batch_ = std::make_unique<ReceiveBatch>(coalescing_);
  ReceiveBatch& b = *batch_;
  std::size_t dropped = b.drop();
  // Straight into the batch's buffers: nothing of these is kept.
  for (;;) {
    const std::span<mmsghdr> messages = b.messages();
    const int n = ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(messages.size()),
                             MSG_DONTWAIT, nullptr);
    if (n > 0) {
      b.received(static_cast<unsigned>(n));
      dropped += b.drop();
      if (static_cast<std::size_t>(n) < messages.size()) return dropped;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty, or failing: a failure is left for the next receive to report.
    return dropped;
  }
}

void UdpSocket::receive_into(Datagram& out, double timeout) {
  // With no other descriptor to watch, the wait ends with a datagram or throws.
  wait_into(out, timeout, -1);
}

bool UdpSocket::receive_or_wake(Datagram& out, double timeout, int wake_fd) {
  return wait_into(out, timeout, wake_fd);
}

bool UdpSocket::wait_into(Datagram& out, double timeout, int other_fd) {
  require_open_to_receive(fd_);
  interrupt::throw_if_raised();
  // A datagram already queued costs one system call and no poll.
  if (try_receive(out)) return true;
  const double deadline = monotonic_seconds() + timeout;
  if (busy_wait_ > 0) {
    const double until = std::min(deadline, monotonic_seconds() + busy_wait_);
    do {
      interrupt::throw_if_raised();
      if (try_receive(out)) return true;
    } while (monotonic_seconds() < until);
  }
  // poll() skips a negative descriptor, so an absent wake or cancel descriptor costs nothing.
  pollfd fds[3] = {{fd_, POLLIN, 0}, {interrupt::wake_fd(), POLLIN, 0}, {other_fd, POLLIN, 0}};
  const nfds_t nfds = other_fd >= 0 ? 3 : fds[1].fd >= 0 ? 2 : 1;
  for (;;) {
    const double remaining = deadline - monotonic_seconds();
    if (remaining <= 0) throw ReceiveTimeout();
    const timespec ts = to_timespec(remaining);
    const int rc = ::ppoll(fds, nfds, &ts, nullptr);
    interrupt::throw_if_raised();
    if (nfds == 3 && (fds[2].revents & POLLIN) != 0) return false;
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw_socket_error("error al esperar datos", errno);
    }
    if (rc == 0) throw ReceiveTimeout();
    if ((fds[0].revents & (POLLIN | POLLERR)) != 0 && try_receive(out)) return true;
  }
}

}  // namespace upload
