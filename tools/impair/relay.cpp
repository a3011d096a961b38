#include "relay.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"
#include "wire/packet.hpp"

namespace impair {
namespace {

using upload::SocketAddress;
using upload::SocketError;

constexpr double NEVER = std::numeric_limits<double>::infinity();
constexpr std::uint32_t LOOPBACK = 0x7F000001u;
// Datagrams taken from one socket per wake-up, so that a flood on one side cannot starve the
// other side or the timer queue.
constexpr int RECEIVE_BATCH = 64;

[[noreturn]] void fail(const char* what) {
  throw SocketError(std::string("impair: ") + what + ": " + std::strerror(errno));
}

timespec to_timespec(double seconds) {
  seconds = std::max(seconds, 0.0);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec =
      std::min(static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9), 999999999L);
  return ts;
}

}  // namespace

Relay::Relay(const Options& options)
    : options_(options), model_(options.up, options.down, options.seed) {
  listen_.bind(SocketAddress{LOOPBACK, options.listen_port});
  listen_port_ = listen_.local_address().port;
  target_ = upload::resolve(options.target);
  if (options.detectable_only) {
    model_.require_detectable(
        [](ByteView bytes) { return upload::parse_packet_view(bytes).has_value(); });
  }
}

void Relay::run() {
  started_ = last_traffic_ = upload::monotonic_seconds();
  const nfds_t nfds = upload::interrupt::wake_fd() >= 0 ? 3 : 2;
  for (;;) {
    double now = upload::monotonic_seconds();
    release_due(now);
    if (upload::interrupt::raised()) return;
    if (options_.duration > 0.0 && now >= started_ + options_.duration) return;
    if (options_.idle > 0.0 && now >= last_traffic_ + options_.idle) return;

    pollfd fds[3] = {{listen_.fd(), POLLIN, 0},
                     {upstream_.fd(), POLLIN, 0},
                     {upload::interrupt::wake_fd(), POLLIN, 0}};
    const double wake = next_wake(now);
    const timespec ts = to_timespec(wake - now);
    const int rc = ::ppoll(fds, nfds, std::isfinite(wake) ? &ts : nullptr, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      fail("error al esperar datagramas");
    }
    now = upload::monotonic_seconds();
    if ((fds[0].revents & (POLLIN | POLLERR)) != 0) receive_all(listen_, now);
    if ((fds[1].revents & (POLLIN | POLLERR)) != 0) receive_all(upstream_, now);
  }
}

void Relay::receive_all(upload::UdpSocket& socket, double now) {
  for (int i = 0; i < RECEIVE_BATCH; ++i) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = ::recvfrom(socket.fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      fail("error al recibir");
    }
    last_traffic_ = now;
    const SocketAddress source = SocketAddress::from_sockaddr(sa);
    const ByteView data{buffer_.data(), static_cast<std::size_t>(n)};
    if (&socket == &listen_) {
      if (!client_) client_ = source;
      if (source == *client_) {
        on_datagram(Direction::up, data, now);
      } else {
        ++counts(Direction::up).stray;
      }
    } else if (client_ &&
               (source == target_ || (options_.follow_port && source.ip == target_.ip))) {
      // Learnt before the fault model decides, so that a lost reply still redirects the
      // client's next datagram, as the server that sent it expects.
      if (options_.follow_port) target_.port = source.port;
      on_datagram(Direction::down, data, now);
    } else {
      // Anything but the server itself would be hidden behind the relay's own address, where
      // the client could not tell it from the server.
      ++counts(Direction::down).stray;
    }
  }
}

void Relay::on_datagram(Direction direction, ByteView data, double now) {
  Verdict verdict = model_.decide(direction, data);
  counts(direction).count(verdict);
  const auto d = static_cast<std::size_t>(direction);
  for (Copy& copy : verdict.copies) {
    if (!model_.spec(direction).has_delay()) {
      pass(direction, std::move(copy.data), copy.hold, now);
      continue;
    }
    if (!has_room(direction)) continue;
    double sent = now;
    if (const FaultSpec& spec = model_.spec(direction); spec.rate_mbps > 0.0) {
      // The bottleneck sends one datagram at a time: this one starts when the link is free and
      // the queue before it has drained. A queue holding more than queue_ms of sending is full.
      const double start = std::max(now, link_free_[d]);
      if (start - now > spec.queue_ms / 1000.0) {
        ++counts(direction).queue_dropped;
        continue;
      }
      sent = start + static_cast<double>(copy.data.size()) * 8.0 / (spec.rate_mbps * 1e6);
      link_free_[d] = sent;
    }
    // A datagram never leaves before one that arrived earlier in its direction.
    const double release = std::max(sent + copy.delay, last_release_[d]);
    last_release_[d] = release;
    line_.emplace(release, Waiting{direction, std::move(copy.data), copy.hold});
  }
}

void Relay::pass(Direction direction, Bytes data, bool hold, double now) {
  if (!hold) {
    transmit(direction, data);
    return;
  }
  if (!has_room(direction)) return;
  const FaultSpec& spec = model_.spec(direction);
  const std::uint64_t behind =
      spec.reorder_depth > 0 ? spec.reorder_depth : std::numeric_limits<std::uint64_t>::max();
  const double deadline = spec.reorder_ms > 0.0 ? now + spec.reorder_ms / 1000.0 : NEVER;
  held_[static_cast<std::size_t>(direction)].push_back({std::move(data), behind, deadline});
}

void Relay::transmit(Direction direction, ByteView data) {
  send(direction, data);
  // Held datagrams go out right behind the one that completes their count. They do not count
  // for each other: each is overtaken by exactly its number of fresh datagrams.
  auto& held = held_[static_cast<std::size_t>(direction)];
  std::deque<Held> kept;
  std::vector<Bytes> released;
  for (Held& h : held) {
    if (h.behind != std::numeric_limits<std::uint64_t>::max() && --h.behind == 0) {
      released.push_back(std::move(h.data));
    } else {
      kept.push_back(std::move(h));
    }
  }
  held = std::move(kept);
  for (const Bytes& bytes : released) send(direction, bytes);
}

void Relay::send(Direction direction, ByteView data) {
  Counters& c = counts(direction);
  try {
    if (direction == Direction::up) {
      upstream_.send_to(target_, data);
    } else {
      listen_.send_to(*client_, data);
    }
    ++c.forwarded;
  } catch (const SocketError&) {
    ++c.failed;
  }
}

void Relay::release_due(double now) {
  while (!line_.empty() && line_.begin()->first <= now) {
    auto node = line_.extract(line_.begin());
    Waiting& w = node.mapped();
    pass(w.direction, std::move(w.data), w.hold, now);
  }
  for (Direction direction : DIRECTIONS) {
    auto& held = held_[static_cast<std::size_t>(direction)];
    while (true) {
      const auto due = std::find_if(held.begin(), held.end(),
                                    [now](const Held& h) { return h.deadline <= now; });
      if (due == held.end()) break;
      const Bytes data = std::move(due->data);
      held.erase(due);
      send(direction, data);
    }
  }
}

double Relay::next_wake(double now) const {
  double wake = NEVER;
  if (!line_.empty()) wake = line_.begin()->first;
  for (const auto& held : held_) {
    for (const Held& h : held) wake = std::min(wake, h.deadline);
  }
  if (options_.duration > 0.0) wake = std::min(wake, started_ + options_.duration);
  if (options_.idle > 0.0) wake = std::min(wake, last_traffic_ + options_.idle);
  return std::max(wake, now);
}

bool Relay::has_room(Direction direction) {
  if (waiting() < options_.max_held) return true;
  ++counts(direction).overflowed;
  return false;
}

std::size_t Relay::waiting() const noexcept {
  return line_.size() + held_[0].size() + held_[1].size();
}

}  // namespace impair
