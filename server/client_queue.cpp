/*
 * Hands datagrams between threads through a ring guarded by one mutex. push() writes behind the
 * newest entry and signals ready_; pop() sleeps on that signal while try_pop() returns at once,
 * and both remove through take_front(). The stop flag is never cleared, so after stop() pushes are
 * refused and what is still queued stays unread.
 */
#include "client_queue.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "support/errors.hpp"

namespace upload::server {
namespace {

// Enough for a selective-repeat window several times over before the ring first grows.
constexpr std::size_t INITIAL_SLOTS = 64;
// Longer waits are taken as this long, which keeps the deadline arithmetic finite.
constexpr double LONGEST_WAIT = 1e6;

}  // namespace

// With a capacity of 0, count_ == capacity_ would hold from the start and refuse every push.
ClientQueue::ClientQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool ClientQueue::push(const Datagram& d) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || count_ == capacity_) {
      ++dropped_;
      return false;
    }
    if (count_ == ring_.size()) {
      std::vector<Datagram> grown(std::min(capacity_, std::max(INITIAL_SLOTS, ring_.size() * 2)));
      // Unrolls the ring so that the oldest entry lands in slot 0: with head_ 3 and 64 slots full,
      // old slots 3 to 63, then 0 to 2, fill 0 to 63. On the first push count_ is 0, so the modulo
      // by an empty ring's size is not reached.
      for (std::size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
      ring_ = std::move(grown);
      head_ = 0;
    }
    ring_[(head_ + count_) % ring_.size()] = d;
    ++count_;
  }
  ready_.notify_one();
  return true;
}

Datagram ClientQueue::pop(double timeout) {
  if (!(timeout > 0)) timeout = 0;  // also NaN
  timeout = std::min(timeout, LONGEST_WAIT);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout));
  std::unique_lock lock(mutex_);
  if (!ready_.wait_until(lock, deadline, [this] { return stopped_ || count_ > 0; })) {
    throw ReceiveTimeout();
  }
  if (stopped_) throw Interrupted();
  Datagram d;
  take_front(d);
  return d;
}

bool ClientQueue::try_pop(Datagram& out) {
  std::lock_guard lock(mutex_);
  if (stopped_ || count_ == 0) return false;
  take_front(out);
  return true;
}

void ClientQueue::take_front(Datagram& out) {
  out = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --count_;
}

void ClientQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  ready_.notify_all();
}

std::size_t ClientQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::uint64_t ClientQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace upload::server
