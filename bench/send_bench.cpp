// What a batch of 16 full DATA packets (9-byte header + 1400 bytes, 1409 on the wire) costs to
// send over loopback, three ways: one sendmsg per datagram, one sendmmsg for the batch, and one
// sendmsg carrying the batch as UDP segments (UDP_SEGMENT). Each iteration also drains the 16
// datagrams from the receiving socket, as the peer must, so the figure is the CPU time of the
// whole exchange on this machine; loopback delivers within the send call, so one thread does both.
// The library's send_batch() is measured the same way.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/udp_socket.hpp"
#include "support/error_text.hpp"

namespace {

constexpr std::size_t kBatch = 16;
constexpr std::size_t kHead = 9;
constexpr std::size_t kTail = 1400;

struct Pair {
  upload::UdpSocket sender;
  upload::UdpSocket receiver;
  upload::SocketAddress to;
  std::array<std::byte, kHead> head{};
  std::array<std::byte, kTail> tail{};

  Pair() {
    receiver.bind({0x7F000001u, 0});
    to = receiver.local_address();
    sender.connect(to);
  }
};

// Takes the batch back out; false unless exactly kBatch datagrams of the full size were queued.
bool drain(int fd) {
  static std::array<std::array<std::byte, 2048>, kBatch> buffers;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (std::size_t i = 0; i < kBatch; ++i) {
    iov[i] = {buffers[i].data(), buffers[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(kBatch), MSG_DONTWAIT, nullptr);
  if (n != static_cast<int>(kBatch)) return false;
  for (const mmsghdr& m : msgs) {
    if (m.msg_len != kHead + kTail) return false;
  }
  return true;
}

// Sends one batch with `send` and drains it, once per iteration. `send` returns false when the
// system refused part of the batch.
template <typename Send>
void exchange(benchmark::State& state, const Pair& p, Send send) {
  for (auto _ : state) {
    if (!send()) {
      state.SkipWithError(upload::error_text(errno).c_str());
      break;
    }
    if (!drain(p.receiver.fd())) {
      state.SkipWithError("batch not received whole");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kBatch));
  // Nothing may be left behind: every iteration drained exactly what it sent.
  std::byte spare[16];
  if (::recv(p.receiver.fd(), spare, sizeof spare, MSG_DONTWAIT) >= 0) {
    state.SkipWithError("datagrams left over");
  }
}

void BM_SendmsgEach(benchmark::State& state) {
  Pair p;
  iovec iov[2] = {{p.head.data(), kHead}, {p.tail.data(), kTail}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  exchange(state, p, [&] {
    for (std::size_t i = 0; i < kBatch; ++i) {
      if (::sendmsg(p.sender.fd(), &msg, 0) < 0) return false;
    }
    return true;
  });
}
BENCHMARK(BM_SendmsgEach);

void BM_Sendmmsg(benchmark::State& state) {
  Pair p;
  std::array<iovec, 2 * kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (std::size_t i = 0; i < kBatch; ++i) {
    iov[2 * i] = {p.head.data(), kHead};
    iov[2 * i + 1] = {p.tail.data(), kTail};
    msgs[i].msg_hdr.msg_iov = &iov[2 * i];
    msgs[i].msg_hdr.msg_iovlen = 2;
  }
  exchange(state, p, [&] {
    return ::sendmmsg(p.sender.fd(), msgs.data(), static_cast<unsigned>(kBatch), 0) ==
           static_cast<int>(kBatch);
  });
}
BENCHMARK(BM_Sendmmsg);

void BM_Segmented(benchmark::State& state) {
  Pair p;
  std::array<iovec, 2 * kBatch> iov{};
  for (std::size_t i = 0; i < kBatch; ++i) {
    iov[2 * i] = {p.head.data(), kHead};
    iov[2 * i + 1] = {p.tail.data(), kTail};
  }
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t segment = kHead + kTail;
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  exchange(state, p, [&] { return ::sendmsg(p.sender.fd(), &msg, 0) >= 0; });
}
BENCHMARK(BM_Segmented);

// The library's own path, which should cost what the best of the above does.
void BM_SendBatch(benchmark::State& state) {
  Pair p;
  std::array<upload::Transmit, kBatch> batch{};
  for (upload::Transmit& t : batch) t = {p.head, p.tail};
  exchange(state, p, [&] {
    p.sender.send_batch(p.to, batch);
    return true;
  });
  state.SetLabel(p.sender.segments_batches() ? "segmented" : "sendmmsg");
}
BENCHMARK(BM_SendBatch);

}  // namespace

BENCHMARK_MAIN();
