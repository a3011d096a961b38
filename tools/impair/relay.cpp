#include "relay.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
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
constexpr std::uint64_t UNCOUNTED = std::numeric_limits<std::uint64_t>::max();
// Datagrams taken from one socket per wake-up, so that a flood on one side cannot starve the
// other side or the timer queue.
constexpr int RECEIVE_BATCH = 64;
// The client argument of receive_all() for the listening socket.
constexpr std::size_t LISTENING = std::numeric_limits<std::size_t>::max();
constexpr std::size_t LISTEN_POLL = 0;
constexpr std::size_t WAKE_POLL = 1;
constexpr std::size_t FIRST_CLIENT_POLL = 2;
// A relay descheduled for a moment on a busy machine must not lose datagrams in its own sockets,
// where no counter would see them: at 100 Mbit/s this is a third of a second (the system may
// grant less).
constexpr int RECEIVE_BUFFER = 4 << 20;

[[noreturn]] void fail(const char* what) {
  throw SocketError(std::string("impair: ") + what + ": " + std::strerror(errno));
}

void enlarge_receive_buffer(int fd) noexcept {
  // Best effort: a smaller buffer still relays.
  int size = RECEIVE_BUFFER;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace

Relay::Relay(const Options& options)
    : options_(options), model_(options.up, options.down, options.seed) {
  listen_.bind(SocketAddress{LOOPBACK, options.listen_port});
  listen_port_ = listen_.local_address().port;
  enlarge_receive_buffer(listen_.fd());
  target_ = upload::resolve(options.target);
  if (options.detectable_only) {
    model_.require_detectable(
        [](ByteView bytes) { return upload::parse_packet_view(bytes).has_value(); });
  }
  clients_.reserve(options.max_clients);
  by_address_.reserve(options.max_clients);
  polls_.reserve(FIRST_CLIENT_POLL + options.max_clients);
  polls_.push_back({listen_.fd(), POLLIN, 0});
  polls_.push_back({-1, POLLIN, 0});
}

void Relay::run() {
  started_ = last_traffic_ = upload::monotonic_seconds();
  polls_[WAKE_POLL].fd = upload::interrupt::wake_fd();
  for (;;) {
    double now = upload::monotonic_seconds();
    release_due(now);
    if (upload::interrupt::raised()) return;
    if (options_.duration > 0.0 && now >= started_ + options_.duration) return;
    if (options_.idle > 0.0 && now >= last_traffic_ + options_.idle) return;

    const double wake = next_wake(now);
    const timespec ts = to_timespec(wake - now);
    const int rc =
        ::ppoll(polls_.data(), polls_.size(), std::isfinite(wake) ? &ts : nullptr, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      fail("error al esperar datagramas");
    }
    if (rc == 0) continue;
    now = upload::monotonic_seconds();
    // By index: a new client adds its socket to polls_ while the listening socket is read.
    const std::size_t known = clients_.size();
    if ((polls_[LISTEN_POLL].revents & (POLLIN | POLLERR)) != 0) {
      receive_all(listen_.fd(), LISTENING, now);
    }
    for (std::size_t c = 0; c < known; ++c) {
      if ((polls_[FIRST_CLIENT_POLL + c].revents & (POLLIN | POLLERR)) != 0) {
        receive_all(clients_[c].upstream.fd(), c, now);
      }
    }
  }
}

void Relay::receive_all(int fd, std::size_t client, double now) {
  for (int i = 0; i < RECEIVE_BATCH; ++i) {
    upload::SocketName name;
    socklen_t len = sizeof name.storage;
    const ssize_t n =
        ::recvfrom(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT, name.get(), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      fail("error al recibir");
    }
    last_traffic_ = now;
    const SocketAddress source = SocketAddress::from_sockaddr(name.get());
    const ByteView data{buffer_.data(), static_cast<std::size_t>(n)};
    if (client == LISTENING) {
      if (const auto known = client_at(source)) {
        on_datagram(*known, Direction::up, data, now);
      } else {
        ++refused_[static_cast<std::size_t>(Direction::up)].stray;
      }
      continue;
    }
    Client& c = clients_[client];
    if (source == c.target ||
        (options_.follow_port && source.with_port(0) == target_.with_port(0))) {
      // Learnt before the fault model decides, so that a lost reply still redirects the
      // client's next datagram, as the server that sent it expects.
      if (options_.follow_port) c.target.port = source.port;
      on_datagram(client, Direction::down, data, now);
    } else {
      // Anything but the server itself would be hidden behind the relay's own address, where
      // the client could not tell it from the server.
      ++c.counters[static_cast<std::size_t>(Direction::down)].stray;
    }
  }
}

std::optional<std::size_t> Relay::client_at(const SocketAddress& source) {
  if (const auto found = by_address_.find(source); found != by_address_.end()) {
    return found->second;
  }
  if (clients_.size() >= options_.max_clients) return std::nullopt;
  std::optional<upload::UdpSocket> upstream;
  try {
    upstream.emplace();
  } catch (const SocketError&) {
    // Out of descriptors: the client is turned away like one beyond the bound, not the relay
    // ended for the clients it already serves.
    return std::nullopt;
  }
  enlarge_receive_buffer(upstream->fd());
  const std::size_t index = clients_.size();
  polls_.push_back({upstream->fd(), POLLIN, 0});
  clients_.push_back(Client{source, std::move(*upstream), target_, {}, {}});
  by_address_.emplace(source, index);
  return index;
}

void Relay::on_datagram(std::size_t client, Direction direction, ByteView data, double now) {
  Bytes first = acquire();
  const Plan plan = model_.decide_into(direction, data, first);
  clients_[client].counters[static_cast<std::size_t>(direction)].count(plan);
  if (plan.copies == 0) {
    recycle(std::move(first));
    return;
  }
  Bytes second;
  if (plan.copies == 2) {
    second = acquire();
    second.assign(first.begin(), first.end());
  }
  dispatch(client, direction, std::move(first), plan.slots[0], now);
  if (plan.copies == 2) dispatch(client, direction, std::move(second), plan.slots[1], now);
}

void Relay::dispatch(std::size_t client, Direction direction, Bytes data, Plan::Slot slot,
                     double now) {
  const auto d = static_cast<std::size_t>(direction);
  const FaultSpec& spec = model_.spec(direction);
  if (!spec.has_delay()) {
    pass(client, direction, std::move(data), slot.hold, now);
    return;
  }
  Counters& counts = clients_[client].counters[d];
  if (!has_room(counts)) {
    recycle(std::move(data));
    return;
  }
  // One bottleneck and one delay line per direction, whichever client a datagram came from.
  const std::optional<double> release = timing_[d].release(spec, data.size(), slot.delay, now);
  if (!release) {
    ++counts.queue_dropped;
    recycle(std::move(data));
    return;
  }
  line_[d].push_back(Waiting{client, std::move(data), *release, slot.hold});
  ++waiting_;
}

void Relay::pass(std::size_t client, Direction direction, Bytes data, bool hold, double now) {
  if (!hold) {
    transmit(client, direction, data);
    recycle(std::move(data));
    return;
  }
  Client& c = clients_[client];
  const auto d = static_cast<std::size_t>(direction);
  if (!has_room(c.counters[d])) {
    recycle(std::move(data));
    return;
  }
  const FaultSpec& spec = model_.spec(direction);
  const std::uint64_t behind = spec.reorder_depth > 0 ? spec.reorder_depth : UNCOUNTED;
  const double deadline = spec.reorder_ms > 0.0 ? now + spec.reorder_ms / 1000.0 : NEVER;
  c.held[d].push_back({std::move(data), behind, deadline});
  ++waiting_;
}

void Relay::transmit(std::size_t client, Direction direction, ByteView data) {
  Client& c = clients_[client];
  send(c, direction, data);
  // Held datagrams go out right behind the one that completes their count. They do not count
  // for each other: each is overtaken by exactly its number of fresh datagrams.
  auto& held = c.held[static_cast<std::size_t>(direction)];
  bool released = false;
  for (Held& h : held) {
    if (h.behind != UNCOUNTED && --h.behind == 0) {
      send(c, direction, h.data);
      released = true;
    }
  }
  if (!released) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].behind == 0) {
      recycle(std::move(held[i].data));
      --waiting_;
    } else {
      // Never onto itself: a vector moved onto itself may lose its bytes.
      if (kept != i) held[kept] = std::move(held[i]);
      ++kept;
    }
  }
  held.erase(held.begin() + static_cast<std::ptrdiff_t>(kept), held.end());
}

void Relay::send(Client& client, Direction direction, ByteView data) {
  Counters& counts = client.counters[static_cast<std::size_t>(direction)];
  try {
    if (direction == Direction::up) {
      client.upstream.send_to(client.target, data);
    } else {
      listen_.send_to(client.address, data);
    }
    ++counts.forwarded;
  } catch (const SocketError&) {
    ++counts.failed;
  }
}

void Relay::release_due(double now) {
  for (Direction direction : DIRECTIONS) {
    auto& line = line_[static_cast<std::size_t>(direction)];
    while (!line.empty() && line.front().release <= now) {
      Waiting w = line.pop_front();
      --waiting_;
      pass(w.client, direction, std::move(w.data), w.hold, now);
    }
  }
  for (Client& c : clients_) {
    for (Direction direction : DIRECTIONS) {
      auto& held = c.held[static_cast<std::size_t>(direction)];
      while (true) {
        const auto due = std::find_if(held.begin(), held.end(),
                                      [now](const Held& h) { return h.deadline <= now; });
        if (due == held.end()) break;
        Bytes data = std::move(due->data);
        held.erase(due);
        --waiting_;
        send(c, direction, data);
        recycle(std::move(data));
      }
    }
  }
}

double Relay::next_wake(double now) const {
  double wake = NEVER;
  for (const auto& line : line_) {
    if (!line.empty()) wake = std::min(wake, line.front().release);
  }
  for (const Client& c : clients_) {
    for (const auto& held : c.held) {
      for (const Held& h : held) wake = std::min(wake, h.deadline);
    }
  }
  if (options_.duration > 0.0) wake = std::min(wake, started_ + options_.duration);
  if (options_.idle > 0.0) wake = std::min(wake, last_traffic_ + options_.idle);
  return std::max(wake, now);
}

bool Relay::has_room(Counters& counts) {
  if (waiting_ < options_.max_held) return true;
  ++counts.overflowed;
  return false;
}

Bytes Relay::acquire() {
  if (spare_.empty()) return {};
  Bytes buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void Relay::recycle(Bytes&& buffer) {
  // Never more than waited at once, plus the few in hand: the peak of the traffic, not its sum.
  spare_.push_back(std::move(buffer));
}

Counters Relay::counters(Direction direction) const noexcept {
  const auto d = static_cast<std::size_t>(direction);
  Counters total = refused_[d];
  for (const Client& c : clients_) total += c.counters[d];
  return total;
}

std::vector<Relay::ClientCounts> Relay::client_counts() const {
  std::vector<ClientCounts> out;
  for (const Client& c : clients_) out.push_back({c.address, c.counters});
  return out;
}

}  // namespace impair
