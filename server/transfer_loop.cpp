#include "transfer_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <span>

#include "engines/driver.hpp"
#include "support/clock.hpp"
#include "support/error_text.hpp"
#include "support/errors.hpp"
#include "wire/transmit.hpp"

namespace upload::server {
namespace {

// Datagrams fed to a machine between two of its sends: well within its queue of owed ACKs, and
// enough that a burst's ACKs leave in few system calls (a round of 64 DATA from a sender of
// ranged ACKs is one call of 32 ACKs).
constexpr std::size_t BATCH = 64;
// Batches taken from one ready socket per wakeup, so that one busy client cannot hold up the
// other transfers of its loop (256 datagrams); epoll reports the socket again if more is left.
constexpr int ROUNDS_PER_WAKEUP = 4;
// Datagrams read, at most, after the client's port was found closed: about what a transfer's
// socket buffer holds of a window of DATA.
constexpr std::size_t MAX_REMAINING = 4096;
// The wake descriptor's tag in the epoll set; transfers are tagged with their ids, from 1.
constexpr std::uint64_t WAKE_TAG = 0;
constexpr int MAX_EVENTS = 64;

[[noreturn]] void throw_system(const char* what) {
  throw SocketError(std::string(what) + ": " + error_text(errno));
}

}  // namespace

TransferLoop::TransferLoop(Host& host, UdpSocket& shared) : host_(host), shared_(shared) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw_system("epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ::close(epoll_fd_);
    throw_system("eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = WAKE_TAG;
  try {
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) throw_system("epoll_ctl");
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    ::close(wake_fd_);
    ::close(epoll_fd_);
    throw;
  }
}

TransferLoop::~TransferLoop() {
  stop();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void TransferLoop::adopt(Transfer& t) {
  load_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  adopted_.push_back(&t);
  wake_locked();
}

void TransferLoop::notify(const Transfer& t) {
  std::lock_guard lock(mutex_);
  notified_.push_back(t.id);
  wake_locked();
}

void TransferLoop::take_over(const Transfer& t) {
  std::lock_guard lock(mutex_);
  taken_.push_back(t.id);
  wake_locked();
}

void TransferLoop::wake_locked() noexcept {
  if (woken_) return;
  woken_ = true;
  const std::uint64_t one = 1;
  // Only readability matters: a failed write means the counter is far from zero already.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void TransferLoop::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_locked();
  }
  if (thread_.joinable()) thread_.join();
}

void TransferLoop::run() noexcept {
  std::array<epoll_event, MAX_EVENTS> events;
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events.data(), MAX_EVENTS, wait_ms());
    if (n < 0 && errno != EINTR) {
      // Only a broken set fails here; the timers still run, slowly rather than in a spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == WAKE_TAG) {
        if (!take_commands()) return;
        continue;
      }
      // A transfer ended earlier in this round is no longer found.
      if (const auto it = owned_.find(tag); it != owned_.end()) on_socket_ready(*it->second);
    }
    expire_timers();
  }
}

// Adopts what was handed over, drains the queues that were filled, and on stop ends every
// transfer; false then, and the loop returns.
bool TransferLoop::take_commands() {
  bool stopping;
  {
    std::lock_guard lock(mutex_);
    adopting_.swap(adopted_);
    ready_.swap(notified_);
    ending_.swap(taken_);
    stopping = stopping_;
    woken_ = false;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
  }
  for (Transfer* t : adopting_) {
    owned_.emplace(t->id, t);
    add_watch(*t);
  }
  adopting_.clear();
  for (const std::uint64_t id : ready_) {
    if (const auto it = owned_.find(id); it != owned_.end()) on_queue_ready(*it->second);
  }
  ready_.clear();
  for (const std::uint64_t id : ending_) {
    if (const auto it = owned_.find(id); it != owned_.end()) {
      finish(*it->second, Ending{false, std::nullopt, true});
    }
  }
  ending_.clear();
  if (!stopping) return true;
  due_.clear();
  for (const auto& [id, t] : owned_) due_.push_back(t);
  for (Transfer* t : due_) finish(*t, Ending{true, std::nullopt});
  return false;
}

void TransferLoop::add_watch(Transfer& t) {
  if (!t.channel) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = t.id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, t.channel->socket().fd(), &ev) != 0) {
    finish(t, Ending{false, "epoll_ctl: " + error_text(errno)});
  }
}

// Until the earliest deadline of the loop's machines, rounded up to the millisecond so that the
// wait never ends just short of it; -1 (no limit) when none has one.
int TransferLoop::wait_ms() const {
  double earliest = NO_DEADLINE;
  for (const auto& [id, t] : owned_) earliest = std::min(earliest, t->machine->next_deadline());
  if (earliest == NO_DEADLINE) return -1;
  const double ms = std::ceil((earliest - monotonic_seconds()) * 1000.0);
  if (!(ms > 0)) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void TransferLoop::on_socket_ready(Transfer& t) {
  UdpSocket& sock = t.channel->socket();
  try {
    for (int round = 0; round < ROUNDS_PER_WAKEUP; ++round) {
      std::size_t fed = 0;
      // One reading of the clock for what one round takes: it all arrived by then.
      const double now = monotonic_seconds();
      try {
        // The first receive asks the system; the rest take what that one found, going back
        // to the system only after a full batch.
        // What follows the machine's end (a FIN repeated at once) stays queued for the host,
        // who answers it once the transfer is over.
        for (; fed < BATCH && !t.machine->done() &&
               (fed == 0 ? sock.receive_ready(datagram_) : sock.receive_buffered(datagram_));
             ++fed) {
          give(t, now);
        }
      } catch (const SocketError& e) {
        // The socket itself failed (news of a closed port or an unreachable host is no failure:
        // the socket counts it and reads on). What is already queued says more than the error.
        read_what_remains(t);
        t.machine->on_receive_error(e.what(), now);
      }
      if (!settle(t) || fed < BATCH) return;
    }
  } catch (const std::exception& e) {
    finish(t, Ending{false, e.what()});
  }
}

void TransferLoop::give(Transfer& t, double now) {
  if (host_.screen(t, datagram_)) {
    feed(*t.machine, datagram_, now, t.sealed ? &t.sealed->link : nullptr);
  }
}

void TransferLoop::on_queue_ready(Transfer& t) {
  try {
    for (;;) {
      std::size_t fed = 0;
      for (; fed < BATCH && !t.machine->done() && t.queue.try_pop(datagram_); ++fed) {
        give(t, monotonic_seconds());
      }
      if (!settle(t) || fed < BATCH) return;
    }
  } catch (const std::exception& e) {
    finish(t, Ending{false, e.what()});
  }
}

void TransferLoop::expire_timers() {
  const double now = monotonic_seconds();
  due_.clear();
  for (const auto& [id, t] : owned_) {
    if (t->machine->next_deadline() <= now) due_.push_back(t);
  }
  for (Transfer* t : due_) {
    try {
      t->machine->on_timer(now);
      settle(*t);
    } catch (const std::exception& e) {
      finish(*t, Ending{false, e.what()});
    }
  }
}

// Sends what the machine hands out, and ends the transfer when the machine has ended or a send
// failed: false then, and the transfer is no longer the loop's to touch.
bool TransferLoop::settle(Transfer& t) {
  try {
    send_all(t);
  } catch (const SocketError& e) {
    // The socket itself failed (a closed port behind the client fails no send: anyone can forge
    // the news of one). What is still queued, an interrupted client's ERROR among it, says more
    // than the error.
    read_what_remains(t);
    if (t.machine->done()) {
      finish(t, Ending{});
    } else {
      finish(t, Ending{false, e.what()});
    }
    return false;
  }
  if (!t.machine->done()) return true;
  finish(t, Ending{});
  return false;
}

void TransferLoop::read_what_remains(Transfer& t) noexcept {
  if (!t.channel) return;
  const double now = monotonic_seconds();
  try {
    for (std::size_t n = 0;
         n < MAX_REMAINING && !t.machine->done() && t.channel->socket().receive_ready(datagram_);
         ++n) {
      give(t, now);
    }
  } catch (const std::exception&) {
    // The error once more, or a machine that fails on what it was given: the first error is
    // what is reported.
  }
}

void TransferLoop::send_all(Transfer& t) {
  // The listening socket is shared by the loops, and a batch's arrays are the socket's own: one
  // datagram at a time there. On a transfer's own socket the answers to a burst go in one call,
  // segmented where the system can: ACKs are all of one size.
  SealedLink* link = t.sealed ? &t.sealed->link : nullptr;
  if (t.channel) {
    send_pending(*t.machine, t.channel->socket(), t.client, Sending::batched, monotonic_seconds(),
                 link);
  } else {
    send_pending(*t.machine, shared_, t.client, Sending::one_at_a_time, monotonic_seconds(), link);
  }
}

void TransferLoop::finish(Transfer& t, const Ending& ending) noexcept {
  if (t.channel) {
    // Closing the socket would take it out of the set as well; the host closes it.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, t.channel->socket().fd(), nullptr);
  }
  owned_.erase(t.id);
  load_.fetch_sub(1, std::memory_order_relaxed);
  host_.on_end(t, ending);
}

}  // namespace upload::server
