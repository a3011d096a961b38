// The datagrams of one recvmmsg call, handed out one by one in arrival order. A sender with
// several packets in flight leaves several datagrams queued by the time its peer looks: one
// system call takes them all, and the following receives cost none. With coalescing on, the
// system may hand over a burst of equal datagrams from one sender as one buffer, with their size
// in a control message (UDP_GRO): the batch cuts it back into datagrams as it hands them out.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "net/endpoint.hpp"

namespace upload {

class ReceiveBatch {
 public:
  explicit ReceiveBatch(bool coalescing);
  // The messages point into the batch itself: it stays where it was made.
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // The messages for one recvmmsg call, whose result received() then reads. What is held and
  // not yet handed out stays held until then.
  std::span<mmsghdr> messages() noexcept;
  // Reads what a recvmmsg call into messages() took: `n` messages, not yet handed out.
  void received(unsigned n) noexcept;

  // Whether every datagram received has been handed out.
  bool empty() const noexcept { return next_ == count_; }
  // Whether the last receive took as many messages as the batch has slots, so that more may be
  // queued in the system.
  bool filled() const noexcept { return count_ == slots_; }
  // Hands out the next datagram, cut to `out`'s buffer as a plain receive would cut it; the
  // batch must not be empty.
  void take(Datagram& out) noexcept;
  // Drops what is held and not yet handed out; returns how many datagrams that was.
  std::size_t drop() noexcept;

 private:
  // Plain: a slot per datagram, as large as the largest packet this side reads. Coalescing: a
  // few slots as large as the largest buffer the system coalesces into.
  static constexpr unsigned PLAIN_SLOTS = 16;
  static constexpr unsigned COALESCED_SLOTS = 4;
  static constexpr std::size_t COALESCED_SLOT_SIZE = 65536;

  static constexpr std::size_t CONTROL_SIZE = CMSG_SPACE(sizeof(int));

  // The bytes message `i` holds, no more than its slot.
  std::size_t length(unsigned i) const noexcept;
  // How many datagrams message `i` holds from byte `from` on.
  std::size_t datagrams_in(unsigned i, std::size_t from) const noexcept;

  const unsigned slots_;
  const std::size_t slot_size_;
  std::vector<std::byte> storage_;
  std::vector<char> control_;
  // The size of the datagrams each message holds (0: the message is one datagram).
  std::vector<std::size_t> segment_;
  std::array<sockaddr_in6, PLAIN_SLOTS> sources_{};  // large enough for a sockaddr_in too
  std::array<iovec, PLAIN_SLOTS> iov_{};
  std::array<mmsghdr, PLAIN_SLOTS> headers_{};
  unsigned next_ = 0;       // the message being handed out
  unsigned count_ = 0;      // messages received
  std::size_t offset_ = 0;  // where in message `next_` its next datagram starts
};

}  // namespace upload
