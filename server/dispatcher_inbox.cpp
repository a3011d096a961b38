#include "dispatcher_inbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/error_text.hpp"
#include "support/errors.hpp"

namespace upload::server {

DispatcherInbox::DispatcherInbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw SocketError(std::string("eventfd: ") + error_text(errno));
}

DispatcherInbox::~DispatcherInbox() { ::close(fd_); }

// The descriptor is written and drained under the lock, with the items, so that it is readable
// exactly while datagrams wait: a readable one with nothing behind it would keep the
// dispatcher's poll from ever waiting.
bool DispatcherInbox::push(const Datagram& d) {
  std::lock_guard lock(mutex_);
  if (items_.size() >= CAPACITY) return false;
  items_.push_back(d);
  pending_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // Only readability matters: a failed write means the counter is far from zero already.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  return true;
}

void DispatcherInbox::wake() {
  std::lock_guard lock(mutex_);
  // take() drains the descriptor only when something is pending.
  pending_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void DispatcherInbox::take(std::vector<Datagram>& out) {
  out.clear();
  if (!pending_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  out.swap(items_);
  pending_.store(false, std::memory_order_relaxed);
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}

}  // namespace upload::server
