// The queue between the dispatcher, which receives every datagram on the shared socket, and one
// transfer without a socket of its own: its event loop takes them without waiting (try_pop), an
// engine's receive hook with a wait (pop).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engines/protocol.hpp"
#include "net/endpoint.hpp"

namespace upload::server {

class ClientQueue {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 4096;

  explicit ClientQueue(std::size_t capacity = DEFAULT_CAPACITY);
  ClientQueue(const ClientQueue&) = delete;
  ClientQueue& operator=(const ClientQueue&) = delete;

  // Appends a copy of `d`. Returns false, dropping it, when the queue is full or stopped: a
  // sender that outruns its engine loses datagrams as it would on a full socket buffer.
  bool push(const Datagram& d);

  // The oldest datagram, waiting up to `timeout` seconds for one. Throws ReceiveTimeout when
  // none comes in time, and upload::Interrupted once stop() was called, also with datagrams
  // still queued, so that a stopping server does not wait for a transfer to drain.
  Datagram pop(double timeout);

  // The oldest datagram into `out` without waiting; false when none waits or after stop().
  bool try_pop(Datagram& out);

  // Ends every present and future pop() with Interrupted. Safe from any thread.
  void stop();

  std::size_t size() const;
  std::uint64_t dropped() const;

  // A receive hook over pop(). The queue must outlive it.
  RecvHook hook() {
    return [this](double timeout) { return pop(timeout); };
  }

 private:
  // Moves the oldest datagram to `out`; under the lock, with one waiting.
  void take_front(Datagram& out);

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  // A ring that grows by doubling up to `capacity_` and never shrinks: steady traffic copies
  // into slots that exist already and allocates nothing.
  std::vector<Datagram> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t capacity_;
  std::uint64_t dropped_ = 0;
  bool stopped_ = false;
};

}  // namespace upload::server
