// The messages of one sendmmsg call, built from datagrams an engine wants sent, in arrays fixed
// when the builder is made: building and sending a batch allocates nothing.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/endpoint.hpp"
#include "wire/transmit.hpp"

namespace upload {

class SendBatch {
 public:
  // The most datagrams one build() takes; a longer batch is sent in several calls.
  static constexpr std::size_t MAX_DATAGRAMS = 64;
  // The most one message sent as UDP segments may carry: the largest UDP payload over IPv4
  // (IPv6's is 20 bytes larger, so this fits both).
  static constexpr std::size_t MAX_SEGMENTED_BYTES = 65507;

  SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Builds the messages for the first datagrams of `batch`: at most MAX_DATAGRAMS of them, and
  // none from the second one on that asks for a drain (the drain must happen between the two
  // sends). Without `segment` every datagram is one message; with it, a run of datagrams of one
  // size (the last may be shorter, not empty) is one message that the system cuts into UDP
  // segments of that size. `name`, when not null, is every message's destination and must
  // outlive the send; the views of `batch` must too. Returns how many datagrams were taken.
  std::size_t build(std::span<const Transmit> batch, SocketName* name, bool segment);

  std::span<mmsghdr> messages() noexcept { return {headers_.data(), count_}; }
  // Message `m`'s first datagram, counted from the start of the span given to build().
  std::size_t first_datagram(std::size_t m) const noexcept { return starts_[m]; }
  // How many datagrams the built messages hold in all.
  std::size_t datagram_count() const noexcept { return starts_[count_]; }
  bool segmented(std::size_t m) const noexcept { return starts_[m + 1] - starts_[m] > 1; }
  // True when every datagram of message `m` may fail to go out without harm.
  bool best_effort(std::size_t m) const noexcept;

 private:
  // How many datagrams from the start of `batch` one segmented message can carry (1: none).
  static std::size_t run_length(std::span<const Transmit> batch, std::size_t limit);

  using Control = std::array<std::byte, CMSG_SPACE(sizeof(std::uint16_t))>;
  std::array<mmsghdr, MAX_DATAGRAMS> headers_{};
  std::array<iovec, 2 * MAX_DATAGRAMS> iov_{};
  alignas(cmsghdr) std::array<Control, MAX_DATAGRAMS> control_{};
  std::array<bool, MAX_DATAGRAMS> best_effort_{};
  // Message m holds datagrams starts_[m] up to starts_[m + 1].
  std::array<std::size_t, MAX_DATAGRAMS + 1> starts_{};
  std::size_t count_ = 0;
};

}  // namespace upload
