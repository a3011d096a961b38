/*
 * Packs datagrams into sendmmsg messages, joining runs of suitable sizes when asked to segment.
 * build() points at the caller's bytes without copying them; the caller then sends messages() and
 * moves on by the datagrams taken, with `starts_` mapping messages back to datagrams. Each build()
 * replaces the one before.
 */
#include "net/send_batch.hpp"

#include <netinet/udp.h>

#include <algorithm>
#include <cstring>

namespace upload {
namespace {

iovec view_iovec(ByteView bytes) { return {const_cast<std::byte*>(bytes.data()), bytes.size()}; }

}  // namespace

SendBatch::SendBatch() {
  for (Control& control : control_) {
    auto* c = reinterpret_cast<cmsghdr*>(control.data());
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  }
}

std::size_t SendBatch::run_length(std::span<const Transmit> batch, std::size_t limit) {
  const std::size_t size = batch.front().size();
  if (size == 0) return 1;
  // With 1400-byte datagrams, 65507 / 1400 allows 46. The test for zero above keeps this division
  // defined.
  const std::size_t most = std::min({limit, batch.size(), MAX_SEGMENTED_BYTES / size});
  std::size_t n = 1;
  while (n < most && !batch[n].after_drain) {
    const std::size_t next = batch[n].size();
    if (next == 0 || next > size) break;
    ++n;
    // A shorter datagram can only be the last segment.
    if (next < size) break;
  }
  return n;
}

std::size_t SendBatch::build(std::span<const Transmit> batch, SocketName* name, bool segment) {
  const std::size_t limit = std::min(batch.size(), MAX_DATAGRAMS);
  std::size_t taken = 0;
  count_ = 0;
  starts_[0] = 0;
  // The first datagram is taken even if it asks for a drain, which the caller does before
  // building; otherwise nothing would be taken and the caller's loop would not advance.
  while (taken < limit && (taken == 0 || !batch[taken].after_drain)) {
    const std::size_t n = segment ? run_length(batch.subspan(taken), limit - taken) : 1;
    msghdr& msg = headers_[count_].msg_hdr;
    msg.msg_name = name != nullptr ? name->get() : nullptr;
    msg.msg_namelen = name != nullptr ? name->size : 0;
    // Two entries per datagram, head and tail, keep a run contiguous, so one pointer covers it.
    msg.msg_iov = &iov_[2 * taken];
    bool all_best_effort = true;
    for (std::size_t i = taken; i < taken + n; ++i) {
      iov_[2 * i] = view_iovec(batch[i].head);
      iov_[2 * i + 1] = view_iovec(batch[i].tail);
      all_best_effort = all_best_effort && batch[i].best_effort;
    }
    msg.msg_iovlen = 2 * n;
    if (n > 1) {
      auto* c = reinterpret_cast<cmsghdr*>(control_[count_].data());
      // Fits in 16 bits: a run of two or more has a size of at most 65507 / 2.
      const auto size = static_cast<std::uint16_t>(batch[taken].size());
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
      msg.msg_control = control_[count_].data();
      msg.msg_controllen = control_[count_].size();
    } else {
      msg.msg_control = nullptr;
      msg.msg_controllen = 0;
    }
    // One datagram that is not best effort makes the whole message count as such.
    best_effort_[count_] = all_best_effort;
    taken += n;
    starts_[++count_] = taken;
  }
  return taken;
}

bool SendBatch::best_effort(std::size_t m) const noexcept { return best_effort_[m]; }

}  // namespace upload
