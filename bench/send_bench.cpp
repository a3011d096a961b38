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

#include "udp_socket.hpp"

namespace {

constexpr unsigned kBatch = 16;
constexpr std::size_t kHead = 9;
constexpr std::size_t kTail = 1400;

struct Pair {
  int sender = -1;
  int receiver = -1;
  sockaddr_in to{};
  std::array<std::byte, kHead> head{};
  std::array<std::byte, kTail> tail{};

  Pair() {
    receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(receiver, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    socklen_t len = sizeof to;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &len);
    ::connect(sender, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ~Pair() {
    ::close(sender);
    ::close(receiver);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// Takes the batch back out; false unless exactly kBatch datagrams of the full size were queued.
bool drain(int fd) {
  static std::array<std::array<std::byte, 2048>, kBatch> buffers;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[i] = {buffers[i].data(), buffers[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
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
      state.SkipWithError(std::strerror(errno));
      break;
    }
    if (!drain(p.receiver)) {
      state.SkipWithError("batch not received whole");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
  // Nothing may be left behind: every iteration drained exactly what it sent.
  std::byte spare[16];
  if (::recv(p.receiver, spare, sizeof spare, MSG_DONTWAIT) >= 0) {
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
    for (unsigned i = 0; i < kBatch; ++i) {
      if (::sendmsg(p.sender, &msg, 0) < 0) return false;
    }
    return true;
  });
}
BENCHMARK(BM_SendmsgEach);

void BM_Sendmmsg(benchmark::State& state) {
  Pair p;
  std::array<iovec, 2 * kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[2 * i] = {p.head.data(), kHead};
    iov[2 * i + 1] = {p.tail.data(), kTail};
    msgs[i].msg_hdr.msg_iov = &iov[2 * i];
    msgs[i].msg_hdr.msg_iovlen = 2;
  }
  exchange(state, p, [&] {
    return ::sendmmsg(p.sender, msgs.data(), kBatch, 0) == static_cast<int>(kBatch);
  });
}
BENCHMARK(BM_Sendmmsg);

void BM_Segmented(benchmark::State& state) {
  Pair p;
  std::array<iovec, 2 * kBatch> iov{};
  for (unsigned i = 0; i < kBatch; ++i) {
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
  exchange(state, p, [&] { return ::sendmsg(p.sender, &msg, 0) >= 0; });
}
BENCHMARK(BM_Segmented);

// The library's own path, which should cost what the best of the above does.
void BM_SendBatch(benchmark::State& state) {
  Pair p;
  upload::UdpSocket sock;
  const upload::SocketAddress to = upload::SocketAddress::from_sockaddr(p.to);
  sock.connect(to);  // as the raw senders are
  std::array<upload::Transmit, kBatch> batch{};
  for (upload::Transmit& t : batch) t = {p.head, p.tail};
  exchange(state, p, [&] {
    sock.send_batch(to, batch);
    return true;
  });
  state.SetLabel(sock.segments_batches() ? "segmented" : "sendmmsg");
}
BENCHMARK(BM_SendBatch);

}  // namespace

BENCHMARK_MAIN();
