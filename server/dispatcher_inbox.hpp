// Datagrams that a transfer's socket received but that belong to the dispatcher. A transfer's
// socket joins the listening port (SO_REUSEPORT) before it is connected to its client, and in
// that moment the system may hand it a datagram from anyone, such as another client's
// handshake. The transfer's loop hands such a datagram in here, and the dispatcher, which polls
// fd() beside its socket, routes it as though the listening socket had received it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "net/endpoint.hpp"

namespace upload::server {

class DispatcherInbox {
 public:
  // Enough for the few datagrams that can slip in before a connect; more are dropped, as a full
  // socket buffer would drop them.
  static constexpr std::size_t CAPACITY = 256;

  // Throws SocketError when the system refuses the eventfd.
  DispatcherInbox();
  ~DispatcherInbox();
  DispatcherInbox(const DispatcherInbox&) = delete;
  DispatcherInbox& operator=(const DispatcherInbox&) = delete;

  // Appends a copy of `d` and makes fd() readable. Any thread. False, dropping it, when full.
  bool push(const Datagram& d);

  // Replaces `out` with every datagram handed in so far, oldest first, and makes fd() unreadable
  // until the next push(). The dispatcher's thread only; one atomic load when nothing waits, so
  // that it can be called after every datagram however busy the listening socket is.
  void take(std::vector<Datagram>& out);

  // Readable while datagrams wait; for poll().
  int fd() const noexcept { return fd_; }
  // Makes the descriptor readable with nothing behind it, once: the dispatcher has work that
  // came by another way (a transfer that it waits for has ended).
  void wake();

 private:
  std::mutex mutex_;
  std::vector<Datagram> items_;
  std::atomic<bool> pending_{false};  // items_ is not empty
  int fd_ = -1;                       // an eventfd
};

}  // namespace upload::server
