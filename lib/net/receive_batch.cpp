/*
 * Holds the buffers of a recvmmsg call and cuts what arrived into single datagrams. The cycle is
 * messages(), the system call, received() with its count, then take() until empty(), or drop().
 * `next_` and `offset_` mark the place reached, and `segment_` says how to cut each message.
 */
#include "net/receive_batch.hpp"

#include <netinet/udp.h>

#include <algorithm>
#include <cstring>

namespace upload {

ReceiveBatch::ReceiveBatch(bool coalescing)
    : slots_(coalescing ? COALESCED_SLOTS : PLAIN_SLOTS),
      slot_size_(coalescing ? COALESCED_SLOT_SIZE : MAX_DATAGRAM_SIZE),
      storage_(slots_ * slot_size_),
      control_(coalescing ? slots_ * CONTROL_SIZE : 0),
      segment_(slots_) {
  // These pointers are set once and stay valid because the vectors are never resized and the batch
  // cannot be copied.
  for (unsigned i = 0; i < slots_; ++i) {
    iov_[i] = {storage_.data() + i * slot_size_, slot_size_};
    headers_[i].msg_hdr.msg_iov = &iov_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
    headers_[i].msg_hdr.msg_name = &sources_[i];
  }
}

std::span<mmsghdr> ReceiveBatch::messages() noexcept {
  // The system overwrites the lengths it is given.
  for (unsigned i = 0; i < slots_; ++i) {
    msghdr& h = headers_[i].msg_hdr;
    h.msg_namelen = sizeof(sockaddr_in6);
    h.msg_control = control_.empty() ? nullptr : control_.data() + i * CONTROL_SIZE;
    h.msg_controllen = control_.empty() ? 0 : CONTROL_SIZE;
  }
  return {headers_.data(), slots_};
}

void ReceiveBatch::received(unsigned n) noexcept {
  for (unsigned i = 0; i < n; ++i) {
    // Cleared first, or a size left from an earlier receive would cut this message.
    segment_[i] = 0;
    msghdr& h = headers_[i].msg_hdr;
    if (h.msg_controllen == 0) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment_[i] = static_cast<std::size_t>(size);
      }
    }
  }
  next_ = 0;
  count_ = n;
  offset_ = 0;
}

std::size_t ReceiveBatch::length(unsigned i) const noexcept {
  return std::min<std::size_t>(headers_[i].msg_len, slot_size_);
}

std::size_t ReceiveBatch::datagrams_in(unsigned i, std::size_t from) const noexcept {
  if (segment_[i] == 0) return from == 0 ? 1 : 0;
  const std::size_t len = length(i);
  // Rounds up, as the last datagram may be shorter: 3000 bytes in segments of 1200 count as 3, and
  // from byte 2400 on as 1.
  return len > from ? (len - from + segment_[i] - 1) / segment_[i] : 0;
}

void ReceiveBatch::take(Datagram& out) noexcept {
  const unsigned i = next_;
  const std::size_t len = length(i);
  const std::size_t piece = segment_[i] == 0 ? len : std::min(segment_[i], len - offset_);
  // A datagram longer than this side reads is cut, as a plain receive would cut it.
  out.set_size(piece);
  std::memcpy(out.buffer.data(), storage_.data() + i * slot_size_ + offset_, out.whole_size);
  out.source = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&sources_[i]));
  // Advances by the full piece, not by whole_size, so that a cut datagram does not shift the start
  // of the next.
  offset_ += piece;
  // An unsegmented message is finished after one take(), even when it is empty.
  if (segment_[i] == 0 || offset_ >= len) {
    ++next_;
    offset_ = 0;
  }
}

std::size_t ReceiveBatch::drop() noexcept {
  std::size_t dropped = 0;
  // Only the message in progress is counted from past its beginning.
  for (unsigned i = next_; i < count_; ++i) dropped += datagrams_in(i, i == next_ ? offset_ : 0);
  next_ = count_ = 0;
  offset_ = 0;
  return dropped;
}

}  // namespace upload
