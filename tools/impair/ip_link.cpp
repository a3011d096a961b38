/*
 * Carries IP packets between two TUN devices in one thread. Each turn of run() writes out what has
 * fallen due, tests the reasons to stop, sleeps until the next release or deadline, then reads a
 * batch from each device that has packets. A packet read gets its fate from the fault model;
 * dispatch() then writes its copies at once or queues them with a release time. Buffers circulate
 * between spare_ and the two lines, and waiting_ counts the queued packets of both directions
 * together.
 */
#include "ip_link.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

#include "support/clock.hpp"
#include "support/interrupt.hpp"

namespace impair {
namespace {

constexpr double NEVER = std::numeric_limits<double>::infinity();
// Packets taken from one device per wake-up, so that one side cannot starve the other.
constexpr int RECEIVE_BATCH = 64;

std::size_t index(Direction direction) noexcept { return static_cast<std::size_t>(direction); }

}  // namespace

IpLink::IpLink(const Options& options)
    : options_(options),
      namespaces_(options.namespace_prefix),
      model_(options.up, options.down, options.seed) {}

void IpLink::run() {
  started_ = last_traffic_ = upload::monotonic_seconds();
  std::array<pollfd, 3> polls{{{namespaces_.near.tun(), POLLIN, 0},
                               {namespaces_.far.tun(), POLLIN, 0},
                               {upload::interrupt::wake_fd(), POLLIN, 0}}};
  for (;;) {
    double now = upload::monotonic_seconds();
    release_due(now);
    if (upload::interrupt::raised()) return;
    if (options_.duration > 0.0 && now >= started_ + options_.duration) return;
    if (options_.idle > 0.0 && now >= last_traffic_ + options_.idle) return;
    const double wake = next_wake(now);
    const timespec ts = to_timespec(wake - now);
    // A negative third descriptor is left out. The null timeout waits without limit, when nothing
    // is queued and no deadline is set.
    const int rc = ::ppoll(polls.data(), polls[2].fd >= 0 ? 3 : 2,
                           std::isfinite(wake) ? &ts : nullptr, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("impair: error al esperar paquetes: ") +
                               std::strerror(errno));
    }
    if (rc == 0) continue;
    // Read again because the sleep may have been long: with the earlier time, delays would count
    // from before the packets arrived.
    now = upload::monotonic_seconds();
    if ((polls[0].revents & POLLIN) != 0) receive_all(Direction::up, now);
    if ((polls[1].revents & POLLIN) != 0) receive_all(Direction::down, now);
  }
}

void IpLink::receive_all(Direction direction, double now) {
  const int fd = direction == Direction::up ? namespaces_.near.tun() : namespaces_.far.tun();
  for (int i = 0; i < RECEIVE_BATCH; ++i) {
    const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      throw std::runtime_error(std::string("impair: error al leer un paquete: ") +
                               std::strerror(errno));
    }
    last_traffic_ = now;
    Bytes first = acquire();
    const Plan plan =
        model_.decide_into(direction, ByteView(buffer_.data(), static_cast<std::size_t>(n)), first);
    counts_[index(direction)].count(plan);
    if (plan.copies == 0) {
      spare_.push_back(std::move(first));
      continue;
    }
    if (plan.copies == 2) {
      // The copy is taken before `first` is moved away. Each copy passes dispatch() by itself, so
      // one may be queued and the other dropped.
      Bytes second = acquire();
      second.assign(first.begin(), first.end());
      dispatch(direction, std::move(first), plan.slots[0].delay, now);
      dispatch(direction, std::move(second), plan.slots[1].delay, now);
    } else {
      dispatch(direction, std::move(first), plan.slots[0].delay, now);
    }
  }
}

void IpLink::dispatch(Direction direction, Bytes data, double delay, double now) {
  const auto d = index(direction);
  const FaultSpec& spec = model_.spec(direction);
  if (!spec.has_delay()) {
    write_out(direction, data);
    spare_.push_back(std::move(data));
    return;
  }
  // The limit covers both directions: with max_held at 4096, 4000 packets waiting up and 96 down
  // refuse the next of either. A packet refused here never reaches release().
  if (waiting_ >= options_.max_held) {
    ++counts_[d].overflowed;
    spare_.push_back(std::move(data));
    return;
  }
  const std::optional<double> release = timing_[d].release(spec, data.size(), delay, now);
  if (!release) {
    ++counts_[d].queue_dropped;
    spare_.push_back(std::move(data));
    return;
  }
  line_[d].push_back(Waiting{std::move(data), *release});
  ++waiting_;
}

void IpLink::write_out(Direction direction, ByteView packet) {
  const int fd = direction == Direction::up ? namespaces_.far.tun() : namespaces_.near.tun();
  Counters& counts = counts_[index(direction)];
  // A damaged header may be refused; the kernel drops what it cannot take, as a router would.
  if (::write(fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) {
    ++counts.forwarded;
  } else {
    ++counts.failed;
  }
}

void IpLink::release_due(double now) {
  for (Direction direction : DIRECTIONS) {
    auto& line = line_[index(direction)];
    // Looking only at the front relies on release times that do not go down within a line.
    while (!line.empty() && line.front().release <= now) {
      Waiting w = line.pop_front();
      --waiting_;
      write_out(direction, w.data);
      spare_.push_back(std::move(w.data));
    }
  }
}

double IpLink::next_wake(double now) const {
  double wake = NEVER;
  for (const auto& line : line_) {
    if (!line.empty()) wake = std::min(wake, line.front().release);
  }
  if (options_.duration > 0.0) wake = std::min(wake, started_ + options_.duration);
  if (options_.idle > 0.0) wake = std::min(wake, last_traffic_ + options_.idle);
  // A time already past becomes `now`, so that the wait is zero and not negative. With now at
  // 10.0, fronts at 10.020 and 10.005 and an idle deadline of 12.0, the result is 10.005.
  return std::max(wake, now);
}

Bytes IpLink::acquire() {
  // A buffer from the pool may still hold old bytes, so callers overwrite it.
  if (spare_.empty()) return {};
  Bytes buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

}  // namespace impair
