// One of the server's event loops: a thread of its own with an epoll set, running the receiving
// machines of the transfers assigned to it. Whatever the number of transfers, the server's
// threads are its dispatcher, its loops and its log's writer: an idle transfer costs its machine,
// its sink and its descriptors, and no thread.
//
// Each wakeup reads every datagram queued on a ready transfer's socket (or in its queue, when it
// has none of its own), feeds each to the machine with the time, sends what the machine hands
// out, and fires the timers that are due. It scans its transfers once per wakeup for the earliest
// deadline and once for the expired ones: O(transfers of this loop), a few dozen at the default
// max_transfers of 64 spread over the loops, cheaper than keeping a heap in step with machines
// whose deadlines move on every datagram.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "transfer.hpp"

namespace upload::server {

class TransferLoop {
 public:
  // How a transfer ended when its machine did not say so itself.
  struct Ending {
    bool stopped = false;                // the server stopped it
    std::optional<std::string> failure;  // a send, or the loop's watch on its socket, failed so
    bool taken_over = false;             // a continuation from another client takes its place
  };

  // What the loop asks of the server whose transfers it runs. Both calls come from the loop's
  // thread.
  class Host {
   public:
    // A datagram that the transfer's own socket received, or its queue held: true when it is
    // for the machine, false when the host took it (a repeated handshake, or another source's
    // datagram that reached the socket before its connect).
    virtual bool screen(Transfer& t, const Datagram& d) = 0;
    // The transfer is over and the loop has let go of it: the host accounts for it, takes what
    // is left in its socket and queue, and sets t.finished last, after which the transfer
    // belongs to the dispatcher alone.
    virtual void on_end(Transfer& t, const Ending& ending) noexcept = 0;

   protected:
    ~Host() = default;
  };

  // `shared` is the listening socket, through which the transfers without a socket of their own
  // answer; it and `host` must outlive the loop. Starts the thread. Throws SocketError when the
  // system refuses the epoll set or the eventfd, std::system_error when it refuses the thread.
  TransferLoop(Host& host, UdpSocket& shared);
  // stop().
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Hands `t` over to the loop, which runs it until its machine ends or stop(); `t` must stay
  // alive until t.finished. Any thread.
  void adopt(Transfer& t);
  // Datagrams were pushed to the queue of `t`, an adopted transfer. Any thread; a transfer that
  // has ended meanwhile is skipped.
  void notify(const Transfer& t);
  // Ends `t`, an adopted transfer, as taken over (Ending::taken_over). Any thread; a transfer
  // that has ended meanwhile is skipped.
  void take_over(const Transfer& t);
  // Ends every transfer the loop holds (Ending::stopped: their temporary files removed) and
  // joins its thread, bounded by the handling of one batch of datagrams. The loop adopts
  // nothing afterwards: a transfer handed over later is never run. Any thread but the loop's.
  void stop() noexcept;

  // The transfers adopted and not yet ended.
  std::size_t load() const noexcept { return load_.load(std::memory_order_relaxed); }

 private:
  void run() noexcept;
  // Makes the wake descriptor readable, once until the loop drains it; under mutex_.
  void wake_locked() noexcept;
  bool take_commands();
  int wait_ms() const;
  void on_socket_ready(Transfer& t);
  void on_queue_ready(Transfer& t);
  // Hands datagram_, which `t`'s client sent, to the host's screen and, when it is for the
  // machine, to the machine.
  void give(Transfer& t, double now);
  void expire_timers();
  bool settle(Transfer& t);
  // After the transfer's socket failed (a send or a receive): hands its machine what the socket
  // still holds, until the machine ends.
  void read_what_remains(Transfer& t) noexcept;
  void send_all(Transfer& t);
  void finish(Transfer& t, const Ending& ending) noexcept;
  void add_watch(Transfer& t);

  Host& host_;
  UdpSocket& shared_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: commands wait
  std::atomic<std::size_t> load_{0};

  // Commands from other threads, under mutex_.
  std::mutex mutex_;
  std::vector<Transfer*> adopted_;
  std::vector<std::uint64_t> notified_;  // ids of transfers whose queue holds datagrams
  std::vector<std::uint64_t> taken_;     // ids of transfers to end as taken over
  bool stopping_ = false;
  bool woken_ = false;  // wake_fd_ written since the loop last drained it

  // The loop's thread only.
  std::unordered_map<std::uint64_t, Transfer*> owned_;  // by id
  std::vector<Transfer*> adopting_;
  std::vector<std::uint64_t> ready_;
  std::vector<std::uint64_t> ending_;
  std::vector<Transfer*> due_;
  Datagram datagram_;

  std::thread thread_;
};

}  // namespace upload::server
