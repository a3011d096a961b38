#include "net/udp_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace upload {
namespace {

using testing::pattern_bytes;

using testing::LOOPBACK;

// A receiver bound on loopback and an unbound sender, as the command's socket is.
class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver.bind(SocketAddress{LOOPBACK, 0});
    receiver_address = receiver.local_address();
  }

  UdpSocket receiver;
  SocketAddress receiver_address;
  UdpSocket sender;
};

TEST_F(UdpSocketTest, ReceiveTimesOutAfterAboutTheTimeout) {
  const double start = monotonic_seconds();
  EXPECT_THROW(testing::receive(receiver, 0.2), ReceiveTimeout);
  const double elapsed = monotonic_seconds() - start;
  EXPECT_GE(elapsed, 0.15);
  EXPECT_LT(elapsed, 5.0);
}

TEST_F(UdpSocketTest, ZeroOrNegativeTimeoutDoesNotBlock) {
  for (double timeout : {0.0, -1.0}) {
    const double start = monotonic_seconds();
    EXPECT_THROW(testing::receive(receiver, timeout), ReceiveTimeout);
    EXPECT_LT(monotonic_seconds() - start, 5.0);
  }
}

TEST_F(UdpSocketTest, WaitWithoutLimitStillDelivers) {
  for (double timeout : {std::numeric_limits<double>::infinity(), 1e300}) {
    std::thread later([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sender.send_to(receiver_address, pattern_bytes(3));
    });
    std::size_t size = 0;
    EXPECT_NO_THROW(size = testing::receive(receiver, timeout).size) << timeout;
    later.join();
    EXPECT_EQ(size, 3u);
  }
}

TEST_F(UdpSocketTest, ReceiveTimeoutIsASocketError) {
  EXPECT_THROW(testing::receive(receiver, 0.01), SocketError);
}

TEST_F(UdpSocketTest, DeliversDatagramWithItsSource) {
  const Bytes packet = create_data_packet(1, as_bytes("abc"));
  sender.send_to(receiver_address.to_endpoint(), packet);
  const Datagram d = testing::receive(receiver, 5.0);
  EXPECT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), packet);
  // The sender was never bound: the system gave it a port at its first send.
  const SocketAddress sender_port = sender.local_address();
  EXPECT_NE(sender_port.port, 0);
  EXPECT_EQ(d.source, (SocketAddress{LOOPBACK, sender_port.port}));
  EXPECT_EQ(d.source.to_endpoint(), (Endpoint{"127.0.0.1", sender_port.port}));
}

TEST_F(UdpSocketTest, SizesAroundTheReceiveBuffer) {
  struct Case {
    std::size_t sent;
    std::size_t received;
  };
  const Case cases[] = {{0, 0},       {1, 1},       {1408, 1408}, {1409, 1409},
                        {1410, 1409}, {2000, 1409}, {9000, 1409}};
  for (const Case& c : cases) {
    const Bytes data = pattern_bytes(c.sent, static_cast<std::uint32_t>(c.sent));
    sender.send_to(receiver_address, data);
    const Datagram d = testing::receive(receiver, 5.0);
    ASSERT_EQ(d.size, c.received) << c.sent << " bytes sent";
    EXPECT_TRUE(std::equal(d.bytes().begin(), d.bytes().end(), data.begin()));
  }
  // What was cut off is lost, not left for the next receive.
  EXPECT_THROW(testing::receive(receiver, 0.05), ReceiveTimeout);
}

TEST_F(UdpSocketTest, HeadAndTailGoOutAsOneDatagram) {
  const Bytes head = pattern_bytes(9, 1);
  const Bytes tail = pattern_bytes(20, 2);
  sender.send_to(receiver_address, head, tail);
  const Datagram d = testing::receive(receiver, 5.0);
  Bytes joined = head;
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), joined);
}

TEST_F(UdpSocketTest, DatagramsKeepTheirBoundaries) {
  for (std::size_t n : {3u, 0u, 7u}) sender.send_to(receiver_address, pattern_bytes(n));
  for (std::size_t n : {3u, 0u, 7u}) EXPECT_EQ(testing::receive(receiver, 5.0).size, n);
}

// Receives are taken from the system in batches: every datagram of a batch must still come
// out once, in arrival order, with its own source, bytes and cut.
TEST_F(UdpSocketTest, QueuedDatagramsComeOutOneByOneInOrderWithTheirSources) {
  UdpSocket other;
  const std::size_t sizes[] = {0, 1, 9, 700, 1409, 1410, 2000};
  constexpr int kCount = 50;                      // more than one batch
  std::vector<std::pair<int, std::size_t>> sent;  // (sender, size)
  for (int i = 0; i < kCount; ++i) {
    const std::size_t size = sizes[i % std::size(sizes)];
    Bytes bytes = pattern_bytes(size, static_cast<std::uint32_t>(i + 1));
    UdpSocket& from = (i % 3 == 0) ? other : sender;
    from.send_to(receiver_address, bytes);
    sent.emplace_back(i % 3 == 0 ? 1 : 0, size);
  }
  const SocketAddress sources[2] = {testing::bound_loopback(sender),
                                    testing::bound_loopback(other)};
  for (int i = 0; i < kCount; ++i) {
    const Datagram d = testing::receive(receiver, 2.0);
    const auto [who, size] = sent[static_cast<std::size_t>(i)];
    const Bytes expected = pattern_bytes(size, static_cast<std::uint32_t>(i + 1));
    const std::size_t kept = std::min<std::size_t>(size, MAX_PACKET_SIZE);
    ASSERT_EQ(d.size, kept) << "datagram " << i;
    EXPECT_TRUE(
        std::equal(expected.begin(), expected.begin() + static_cast<long>(kept), d.bytes().begin()))
        << "datagram " << i;
    EXPECT_EQ(d.source, sources[who]) << "datagram " << i;
  }
  EXPECT_THROW(testing::receive(receiver, 0.05), ReceiveTimeout);
}

// The dispatcher's wait: a readable wake descriptor ends it with false, left readable; a
// datagram, queued or arriving, with true.
TEST_F(UdpSocketTest, ReceiveOrWakeTellsAWakeFromADatagram) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Datagram d;
  EXPECT_THROW(receiver.receive_or_wake(d, 0.05, fds[0]), ReceiveTimeout);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  const double start = monotonic_seconds();
  EXPECT_FALSE(receiver.receive_or_wake(d, 5.0, fds[0]));
  EXPECT_FALSE(receiver.receive_or_wake(d, 5.0, fds[0])) << "the wake stays for its owner";
  EXPECT_LT(monotonic_seconds() - start, 2.5);
  sender.send_to(receiver_address, as_bytes("dato"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A datagram already waiting comes first, whatever the wake descriptor says.
  ASSERT_TRUE(receiver.receive_or_wake(d, 5.0, fds[0]));
  EXPECT_EQ(std::string(as_text(d.bytes())), "dato");
  ::close(fds[0]);
  ::close(fds[1]);
}

// Datagrams for send_batch(), each a head and a tail of its own pattern, and the bytes each must
// arrive as.
struct Outgoing {
  std::vector<Bytes> heads;
  std::vector<Bytes> tails;
  std::vector<Transmit> batch;

  explicit Outgoing(const std::vector<std::pair<std::size_t, std::size_t>>& shapes) {
    for (const auto& [head, tail] : shapes) {
      const auto seed = static_cast<std::uint32_t>(heads.size() * 2 + 1);
      heads.push_back(pattern_bytes(head, seed));
      tails.push_back(pattern_bytes(tail, seed + 1));
    }
    for (std::size_t i = 0; i < heads.size(); ++i) batch.push_back({heads[i], tails[i]});
  }
  Bytes joined(std::size_t i) const {
    Bytes all = heads[i];
    all.insert(all.end(), tails[i].begin(), tails[i].end());
    return all;
  }
};

// Full DATA packets as the engines send them: a 9-byte header and a 1400-byte payload.
std::vector<std::pair<std::size_t, std::size_t>> full_packets(std::size_t n) {
  return std::vector<std::pair<std::size_t, std::size_t>>(n, {HEADER_SIZE, MAX_PAYLOAD});
}

// Room for a few hundred queued datagrams, so that a long batch to a receiver that reads only
// afterwards loses none.
void grow_receive_buffer(UdpSocket& sock) {
  const int size = 4 << 20;
  ASSERT_EQ(::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
}

// Receives `out`'s datagrams one by one and checks each against what was sent, then that nothing
// else came.
void expect_received(UdpSocket& receiver, const Outgoing& out, const SocketAddress& source) {
  for (std::size_t i = 0; i < out.batch.size(); ++i) {
    const Datagram d = testing::receive(receiver, 5.0);
    ASSERT_EQ(d.size, out.batch[i].size()) << "datagram " << i;
    EXPECT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), out.joined(i)) << "datagram " << i;
    EXPECT_EQ(d.source, source) << "datagram " << i;
  }
  Datagram extra;
  EXPECT_FALSE(receiver.receive_ready(extra)) << "a datagram more than was sent";
}

// Runs of equal datagrams (which the system may send as segments of one message), a shorter
// datagram ending a run, empty heads, tails and datagrams: every one arrives whole, alone and in
// order, from an unconnected sender and from one connected to the receiver.
TEST_F(UdpSocketTest, SendBatchDeliversEveryDatagramWholeAndInOrder) {
  const Outgoing out({{9, 1400},
                      {9, 1400},
                      {9, 1400},
                      {9, 200},
                      {9, 1400},
                      {0, 0},
                      {9, 0},
                      {0, 7},
                      {9, 1400},
                      {9, 1400},
                      {1, 1},
                      {2, 0},
                      {0, 2},
                      {5, 3}});
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "unconnected");
    UdpSocket from;
    if (connected) from.connect(receiver_address);
    from.send_batch(receiver_address, out.batch);
    expect_received(receiver, out, testing::bound_loopback(from));
  }
}

// 300 datagrams: several calls' worth, with runs of full packets longer than one segmented
// message may carry, and the sizes changing at every step after them.
TEST_F(UdpSocketTest, SendBatchLongerThanItsArrayArrivesWhole) {
  grow_receive_buffer(receiver);
  auto shapes = full_packets(150);
  for (std::size_t i = 0; i < 150; ++i) shapes.emplace_back(HEADER_SIZE, (i * 37) % 1401);
  const Outgoing out(shapes);
  sender.send_batch(receiver_address, out.batch);
  expect_received(receiver, out, testing::bound_loopback(sender));
}

TEST_F(UdpSocketTest, EmptyBatchSendsNothing) {
  sender.send_batch(receiver_address, {});
  // Not even a first send, which would have bound the socket to a port.
  EXPECT_EQ(sender.local_address().port, 0);
  UdpSocket closed;
  closed.close();
  EXPECT_NO_THROW(closed.send_batch(receiver_address, {}));
}

// A datagram that asks for a drain goes out only after what the socket had received is dropped;
// the datagrams before it in the batch go out first. A socket sending to itself shows the order:
// what it sent before the drain is gone, what it sent after is there.
TEST_F(UdpSocketTest, SendBatchDrainsBeforeADatagramThatAsksForIt) {
  const SocketAddress self = testing::bound_loopback(receiver);
  struct Case {
    const char* what;
    std::size_t drain_at;  // the batch's length: no drain
    std::size_t first_kept;
  };
  const Case cases[] = {{"no drain", 6, 0}, {"drain first", 0, 0}, {"drain in the middle", 3, 3}};
  const Outgoing out(full_packets(6));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sender.send_to(self, as_bytes("antes"));
    std::vector<Transmit> batch = out.batch;
    if (c.drain_at < batch.size()) batch[c.drain_at].after_drain = true;
    receiver.send_batch(self, batch);
    Datagram d;
    if (c.drain_at == batch.size()) {
      ASSERT_TRUE(receiver.receive_ready(d));
      EXPECT_EQ(std::string(as_text(d.bytes())), "antes") << "dropped without a drain";
    }
    for (std::size_t i = c.first_kept; i < batch.size(); ++i) {
      ASSERT_TRUE(receiver.receive_ready(d)) << "datagram " << i;
      EXPECT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), out.joined(i)) << "datagram " << i;
    }
    EXPECT_FALSE(receiver.receive_ready(d));
  }
}

// On loopback the system cuts a segmented message into the datagrams it was built from: the
// receiver, which never asked for them joined, gets each one alone, the short last one included.
TEST_F(UdpSocketTest, SegmentedRunArrivesAsSeparateDatagrams) {
  auto shapes = full_packets(5);
  shapes.emplace_back(HEADER_SIZE, 300);
  const Outgoing out(shapes);
  sender.send_batch(receiver_address, out.batch);
  expect_received(receiver, out, testing::bound_loopback(sender));
  if (!sender.segments_batches()) GTEST_SKIP() << "this system does not segment UDP";
}

// A refused send throws with send_to()'s words, unless every datagram refused was best effort.
// A refusal of the datagrams themselves leaves segmentation in use.
TEST_F(UdpSocketTest, SendBatchRefusedThrowsUnlessBestEffort) {
  struct Case {
    const char* what;
    SocketAddress to;
  };
  const Case cases[] = {{"port 0", {LOOPBACK, 0}},
                        {"broadcast without SO_BROADCAST", {0xFFFFFFFFu, 9}}};
  Outgoing out(full_packets(4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdpSocket from;
    from.send_batch(receiver_address, out.batch);
    expect_received(receiver, out, testing::bound_loopback(from));
    const bool segmenting = from.segments_batches();
    try {
      from.send_batch(c.to, out.batch);
      ADD_FAILURE() << "no exception";
    } catch (const SocketError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("error al enviar: ", 0), 0u) << e.what();
    }
    for (Transmit& t : out.batch) t.best_effort = true;
    EXPECT_NO_THROW(from.send_batch(c.to, out.batch));
    for (Transmit& t : out.batch) t.best_effort = false;
    // What follows still goes out, by the same means as before the refusals.
    EXPECT_EQ(from.segments_batches(), segmenting);
    from.send_batch(receiver_address, out.batch);
    expect_received(receiver, out, testing::bound_loopback(from));
  }
  UdpSocket closed;
  closed.close();
  EXPECT_THROW(closed.send_batch(receiver_address, out.batch), SocketError);
}

// A datagram too long for UDP in the middle of a batch: the system sends those before it and
// stops there. The batch then throws, or, when that datagram is best effort, goes on past it.
TEST_F(UdpSocketTest, SendBatchRefusedInTheMiddle) {
  Outgoing out({{9, 1400}, {9, 1400}, {9, 70000}, {9, 1400}, {9, 100}});
  EXPECT_THROW(sender.send_batch(receiver_address, out.batch), SocketError);
  for (std::size_t i : {0u, 1u}) {
    const Datagram d = testing::receive(receiver, 5.0);
    EXPECT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), out.joined(i)) << "datagram " << i;
  }
  Datagram d;
  EXPECT_FALSE(receiver.receive_ready(d));

  out.batch[2].best_effort = true;
  EXPECT_NO_THROW(sender.send_batch(receiver_address, out.batch));
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    ASSERT_TRUE(receiver.receive_ready(d)) << "datagram " << i;
    EXPECT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), out.joined(i)) << "datagram " << i;
  }
  EXPECT_FALSE(receiver.receive_ready(d));
}

// A connected socket hears from the peer's system that nothing listens there. That news is an
// ICMP message, which anyone on the path can forge for any port: it is counted and got past,
// never a failure, on every way the socket sends and receives. `socket` is connected to
// `peer`, which is closed while the news comes back and then bound again on the same port.
class UnreachableReports : public ::testing::Test {
 protected:
  UnreachableReports() {
    peer_.bind(SocketAddress{LOOPBACK, 0});
    peer_address_ = peer_.local_address();
    socket_.bind(SocketAddress{LOOPBACK, 0});
    socket_.connect(peer_address_);
  }

  // Closes the peer, sends it `through` one datagram, and waits for the news to be pending.
  void report_pending(const std::function<void()>& through) {
    peer_.close();
    through();
    pollfd error{socket_.fd(), 0, 0};
    ASSERT_EQ(::poll(&error, 1, 5000), 1) << "no report came back";
    ASSERT_NE(error.revents & POLLERR, 0);
  }

  // The peer's port is open again, and the peer sends `text`.
  void peer_back_and_sending(std::string_view text) {
    peer_ = UdpSocket();
    peer_.bind(peer_address_);
    peer_.send_to(socket_.local_address(), as_bytes(text));
  }

  UdpSocket peer_;
  SocketAddress peer_address_;
  UdpSocket socket_;
};

TEST_F(UnreachableReports, ReceivesGoOnPastAReport) {
  report_pending([&] { socket_.send_to(peer_address_, as_bytes("a")); });
  peer_back_and_sending("sigo aqui");
  Datagram d;
  ASSERT_NO_THROW(socket_.receive_into(d, 5.0));
  EXPECT_EQ(as_text(d.bytes()), "sigo aqui");
  EXPECT_EQ(socket_.unreachable_reports(), 1u);

  // The same through the driver's way of taking what is queued, with nothing behind the news.
  report_pending([&] { socket_.send_to(peer_address_, as_bytes("b")); });
  EXPECT_FALSE(socket_.receive_ready(d));
  EXPECT_EQ(socket_.unreachable_reports(), 2u);
  peer_back_and_sending("otra vez");
  ASSERT_NO_THROW(socket_.receive_into(d, 5.0));
  EXPECT_EQ(as_text(d.bytes()), "otra vez");
}

// A server's new transfer socket clears what it may have been told before it was connected.
TEST_F(UnreachableReports, ClearingTakesThePendingNewsOnce) {
  EXPECT_FALSE(socket_.clear_pending_error());
  report_pending([&] { socket_.send_to(peer_address_, as_bytes("a")); });
  EXPECT_TRUE(socket_.clear_pending_error());
  EXPECT_FALSE(socket_.clear_pending_error());
  EXPECT_EQ(socket_.unreachable_reports(), 1u);
  peer_back_and_sending("limpio");
  Datagram d;
  socket_.receive_into(d, 5.0);
  EXPECT_EQ(as_text(d.bytes()), "limpio");
  EXPECT_EQ(socket_.unreachable_reports(), 1u);
}

TEST_F(UnreachableReports, SendsGoOnPastAReport) {
  const Outgoing out(full_packets(3));
  report_pending([&] { socket_.send_batch(peer_address_, std::span(out.batch).first(1)); });
  peer_back_and_sending("");
  // The news takes the place of the first send and is cleared by it; the datagram goes again.
  EXPECT_NO_THROW(socket_.send_batch(peer_address_, out.batch));
  EXPECT_EQ(socket_.unreachable_reports(), 1u);
  for (std::size_t i = 0; i < out.batch.size(); ++i) {
    const Datagram d = testing::receive(peer_, 5.0);
    EXPECT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), out.joined(i)) << i;
  }

  report_pending([&] { socket_.send_to(peer_address_, as_bytes("c")); });
  EXPECT_NO_THROW(socket_.send_to(peer_address_, as_bytes("d")));
  EXPECT_EQ(socket_.unreachable_reports(), 2u);
}

// The driver's way of taking what one wait announced: after a blocking receive, receive_ready()
// hands out the rest, first from the receive batch and then from the system, and says false
// once nothing is left, without waiting.
TEST_F(UdpSocketTest, ReceiveReadyDrainsWhatIsQueuedAndNoMore) {
  Datagram d;
  const double start = monotonic_seconds();
  EXPECT_FALSE(receiver.receive_ready(d));
  EXPECT_LT(monotonic_seconds() - start, 2.5);

  std::vector<std::pair<std::size_t, std::size_t>> shapes;
  for (std::size_t i = 0; i < 40; ++i) shapes.emplace_back(HEADER_SIZE, i * 11);
  const Outgoing out(shapes);
  sender.send_batch(receiver_address, out.batch);
  receiver.receive_into(d, 5.0);
  ASSERT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), out.joined(0));
  for (std::size_t i = 1; i < out.batch.size(); ++i) {
    // Loopback queues a datagram within its send; should the system lag, a bounded wait lets
    // it catch up without hiding a datagram lost or repeated.
    if (!receiver.receive_ready(d)) {
      pollfd readable{receiver.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 5000), 1) << "datagram " << i << " never came";
      ASSERT_TRUE(receiver.receive_ready(d)) << "datagram " << i;
    }
    ASSERT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), out.joined(i)) << "datagram " << i;
  }
  EXPECT_FALSE(receiver.receive_ready(d));
  receiver.close();
  EXPECT_THROW(receiver.receive_ready(d), SocketError);
}

// After a wait that took fewer datagrams than its batch holds, the system was found empty:
// receive_buffered() hands out the rest of that batch and asks the system nothing more, so
// that one packet in flight costs no extra call; after a full batch it goes on asking.
TEST_F(UdpSocketTest, ReceiveBufferedAsksTheSystemOnlyAfterAFullBatch) {
  Datagram d;
  sender.send_to(receiver_address, pattern_bytes(20));
  receiver.receive_into(d, 5.0);
  sender.send_to(receiver_address, pattern_bytes(21));
  pollfd readable{receiver.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  EXPECT_FALSE(receiver.receive_buffered(d)) << "arrived after the system was found empty";
  ASSERT_TRUE(receiver.receive_ready(d));
  EXPECT_EQ(d.size, 21u);

  constexpr std::size_t kMany = 40;  // more than one receive batch
  for (std::size_t i = 0; i < kMany; ++i) sender.send_to(receiver_address, pattern_bytes(i + 1));
  receiver.receive_into(d, 5.0);
  std::size_t taken = 1;
  while (taken < kMany && receiver.receive_buffered(d)) {
    EXPECT_EQ(d.size, taken + 1) << "in order, none lost or repeated";
    ++taken;
  }
  EXPECT_GT(taken, 16u) << "a full batch goes on to the system";
}

// A busy wait takes what arrives while it polls, and never outlasts the wait's own timeout.
TEST_F(UdpSocketTest, BusyWaitTakesTheReplyAndKeepsTheTimeout) {
  receiver.set_busy_wait(5.0);
  std::thread reply([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.send_to(receiver_address, pattern_bytes(7));
  });
  Datagram d;
  receiver.receive_into(d, 30.0);
  reply.join();
  EXPECT_EQ(d.size, 7u);

  const double start = monotonic_seconds();
  EXPECT_THROW(testing::receive(receiver, 0.05), ReceiveTimeout);
  EXPECT_LT(monotonic_seconds() - start, 2.5) << "the busy wait outlasted the timeout";
}

// A coalescing receiver may be handed a segmented burst as one buffer: it still hands out the
// datagrams one by one, whole and in order, the short last one included, with their sender; and
// a drain counts the datagrams inside such a buffer, not the buffers.
TEST_F(UdpSocketTest, CoalescingReceiverHandsOutEachDatagramOfABurst) {
  if (!receiver.set_receive_coalescing()) GTEST_SKIP() << "no UDP_GRO here";
  grow_receive_buffer(receiver);
  auto shapes = full_packets(20);
  shapes.emplace_back(HEADER_SIZE, 77);  // a short last one
  const Outgoing burst(shapes);
  const Outgoing ack_burst(std::vector<std::pair<std::size_t, std::size_t>>(40, {HEADER_SIZE, 0}));
  sender.bind(SocketAddress{LOOPBACK, 0});
  for (const Outgoing* out : {&burst, &ack_burst}) {
    sender.send_batch(receiver_address, out->batch);
    Datagram d;
    for (std::size_t i = 0; i < out->batch.size(); ++i) {
      if (i == 0) {
        receiver.receive_into(d, 5.0);
      } else if (!receiver.receive_ready(d)) {
        pollfd readable{receiver.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 5000), 1) << "datagram " << i << " never came";
        ASSERT_TRUE(receiver.receive_ready(d)) << "datagram " << i;
      }
      ASSERT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), out->joined(i)) << "datagram " << i;
      EXPECT_EQ(d.source, sender.local_address());
    }
    EXPECT_FALSE(receiver.receive_ready(d)) << "a datagram more than was sent";
  }

  sender.send_batch(receiver_address, burst.batch);
  Datagram first;
  receiver.receive_into(first, 5.0);
  std::size_t dropped = 0;
  for (int tries = 0; tries < 100 && dropped < burst.batch.size() - 1; ++tries) {
    dropped += receiver.discard_pending();
    if (dropped < burst.batch.size() - 1) {
      pollfd readable{receiver.fd(), POLLIN, 0};
      ::poll(&readable, 1, 50);
    }
  }
  EXPECT_EQ(dropped, burst.batch.size() - 1) << "counted by datagram";
}

// Coalescing changes nothing for a plain datagram: one longer than a packet is still cut to
// MAX_PACKET_SIZE bytes.
TEST_F(UdpSocketTest, CoalescingReceiverStillCutsAnOversizedDatagram) {
  if (!receiver.set_receive_coalescing()) GTEST_SKIP() << "no UDP_GRO here";
  const Bytes big = pattern_bytes(3000);
  sender.send_to(receiver_address, big);
  const Datagram d = testing::receive(receiver, 5.0);
  ASSERT_EQ(d.size, MAX_PACKET_SIZE);
  EXPECT_EQ(Bytes(d.bytes().begin(), d.bytes().end()),
            Bytes(big.begin(), big.begin() + MAX_PACKET_SIZE));
}

TEST_F(UdpSocketTest, PortOutsideTheRangeIsRefusedNotWrapped) {
  // A port 65536 above the receiver's would reach it if it were cut to 16 bits.
  const std::int64_t wrapped = std::int64_t{receiver_address.port} + 65536;
  for (std::int64_t port : {wrapped, std::int64_t{70000}, std::int64_t{0}, std::int64_t{-1},
                            std::int64_t{65536}, -(std::int64_t{65536}) + receiver_address.port}) {
    const Endpoint target{"127.0.0.1", port};
    EXPECT_THROW(resolve(target), SocketError) << port;
    EXPECT_THROW(sender.send_to(target, pattern_bytes(4)), SocketError) << port;
  }
  EXPECT_THROW(testing::receive(receiver, 0.1), ReceiveTimeout);
}

TEST(Resolve, AcceptsPortsOneTo65535AndZeroOnlyWhenAsked) {
  EXPECT_EQ(resolve({"127.0.0.1", 1}).port, 1);
  EXPECT_EQ(resolve({"127.0.0.1", 65535}).port, 65535);
  EXPECT_EQ(resolve({"127.0.0.1", 0}, true).port, 0);
  EXPECT_THROW(resolve({"127.0.0.1", 65536}, true), SocketError);
}

TEST(Resolve, DottedQuadAndLocalhost) {
  EXPECT_EQ(resolve({"10.1.2.3", 9000}), (SocketAddress{0x0A010203u, 9000}));
  const SocketAddress local = resolve({"localhost", 8080});
  EXPECT_EQ(local, (SocketAddress{LOOPBACK, 8080}));
  EXPECT_EQ(local.host_text(), "127.0.0.1");
  EXPECT_EQ(local.to_string(), "127.0.0.1:8080");
}

TEST(Resolve, UnresolvableNameThrowsSocketError) {
  for (const char* host : {"no-such-host.invalid", "", "300.1.2.3"}) {
    EXPECT_THROW(resolve({host, 9000}), SocketError) << host;
  }
}

TEST(DatagramOf, CutsToTheReceiveBuffer) {
  const Bytes data = pattern_bytes(MAX_PACKET_SIZE + 10);
  const Datagram d = Datagram::of(data, SocketAddress{LOOPBACK, 5});
  EXPECT_EQ(d.size, MAX_PACKET_SIZE);
  EXPECT_TRUE(std::equal(d.bytes().begin(), d.bytes().end(), data.begin()));
  EXPECT_EQ(d.source, (SocketAddress{LOOPBACK, 5}));
}

TEST(UdpSocketLifetime, CloseTwiceIsSafeAndAClosedSocketFailsCleanly) {
  UdpSocket sock;
  EXPECT_TRUE(sock.is_open());
  sock.close();
  EXPECT_FALSE(sock.is_open());
  sock.close();
  EXPECT_FALSE(sock.is_open());
  EXPECT_THROW(testing::receive(sock, 0.01), SocketError);
  EXPECT_THROW(sock.send_to(SocketAddress{LOOPBACK, 9}, pattern_bytes(1)), SocketError);
}

TEST(UdpSocketLifetime, MoveLeavesTheSourceClosed) {
  UdpSocket receiver;
  receiver.bind(SocketAddress{LOOPBACK, 0});
  const SocketAddress address = receiver.local_address();
  const int fd = receiver.fd();

  UdpSocket moved(std::move(receiver));
  EXPECT_FALSE(receiver.is_open());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(moved.fd(), fd);

  UdpSocket assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.is_open());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.fd(), fd);

  UdpSocket sender;
  sender.send_to(address, pattern_bytes(5));
  EXPECT_EQ(testing::receive(assigned, 5.0).size, 5u);

  // Closing the moved-from sockets must not close the descriptor that moved on.
  receiver.close();
  moved.close();
  sender.send_to(address, pattern_bytes(6));
  EXPECT_EQ(testing::receive(assigned, 5.0).size, 6u);
}

// A socket moved into another, by construction or by assignment over an open socket of its own.
enum class MoveKind { construct, assign };

void PrintTo(MoveKind kind, std::ostream* os) {
  *os << (kind == MoveKind::construct ? "move construction" : "move assignment");
}

// Held on the heap, so that returning it moves nothing more than the one operation under test.
std::unique_ptr<UdpSocket> moved_on(UdpSocket& from, MoveKind kind) {
  if (kind == MoveKind::construct) return std::make_unique<UdpSocket>(std::move(from));
  auto to = std::make_unique<UdpSocket>();
  to->set_busy_wait(0.5);
  to->bind(SocketAddress{LOOPBACK, 0});
  *to = std::move(from);
  return to;
}

class UdpSocketMove : public ::testing::TestWithParam<MoveKind> {
 protected:
  // Sends a segmented burst of full packets and a short last one to `to`, from `sender`.
  static Outgoing send_burst(UdpSocket& sender, const SocketAddress& to) {
    auto shapes = full_packets(12);
    shapes.emplace_back(HEADER_SIZE, 77);
    Outgoing burst(shapes);
    sender.send_batch(to, burst.batch);
    return burst;
  }

  // Takes `out`'s datagrams from `receiver` from the `first`-th on, one by one, waiting for
  // each, and checks that nothing else came.
  static void expect_burst(UdpSocket& receiver, const Outgoing& out, std::size_t first = 0) {
    Datagram d;
    for (std::size_t i = first; i < out.batch.size(); ++i) {
      ASSERT_NO_THROW(receiver.receive_into(d, 5.0)) << "datagram " << i << " never came";
      ASSERT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), out.joined(i)) << "datagram " << i;
    }
    EXPECT_FALSE(receiver.receive_ready(d)) << "a datagram more than was sent";
  }
};

// Coalescing, once asked for, is in the socket: the moved socket must still cut a coalesced
// burst back into its datagrams, and keep the busy wait it was given.
TEST_P(UdpSocketMove, KeepsCoalescingAndBusyWait) {
  UdpSocket receiver;
  receiver.bind(SocketAddress{LOOPBACK, 0});
  const SocketAddress address = receiver.local_address();
  if (!receiver.set_receive_coalescing()) GTEST_SKIP() << "no UDP_GRO here";
  grow_receive_buffer(receiver);
  receiver.set_busy_wait(0.25);

  const std::unique_ptr<UdpSocket> moved = moved_on(receiver, GetParam());
  EXPECT_EQ(moved->busy_wait(), 0.25);
  UdpSocket sender;
  const Outgoing burst = send_burst(sender, address);
  expect_burst(*moved, burst);
}

// Datagrams already taken from the system and not yet handed out move with the socket.
TEST_P(UdpSocketMove, CarriesAPartlyHandedOutBatch) {
  UdpSocket receiver;
  receiver.bind(SocketAddress{LOOPBACK, 0});
  const SocketAddress address = receiver.local_address();
  const bool coalescing = receiver.set_receive_coalescing();
  grow_receive_buffer(receiver);
  UdpSocket sender;
  const Outgoing burst = send_burst(sender, address);
  Datagram d;
  receiver.receive_into(d, 5.0);
  ASSERT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), burst.joined(0));

  const std::unique_ptr<UdpSocket> moved = moved_on(receiver, GetParam());
  expect_burst(*moved, burst, 1);
  // And the batch goes on serving later bursts with the same slots.
  if (coalescing) expect_burst(*moved, send_burst(sender, address));
}

// The moved-from socket is closed and back to a new socket's settings, while the one it moved
// into sends and receives as the source did, connection and segmentation included.
TEST_P(UdpSocketMove, LeavesTheSourceClosedAndReset) {
  UdpSocket peer;
  peer.bind(SocketAddress{LOOPBACK, 0});
  const SocketAddress peer_address = peer.local_address();
  UdpSocket source;
  source.bind(SocketAddress{LOOPBACK, 0});
  const SocketAddress source_address = source.local_address();
  source.set_receive_coalescing();
  source.set_busy_wait(0.25);
  source.connect(peer_address);
  const Outgoing out(full_packets(3));
  source.send_batch(peer_address, out.batch);
  expect_received(peer, out, source_address);
  const bool segmenting = source.segments_batches();
  const int fd = source.fd();

  const std::unique_ptr<UdpSocket> moved = moved_on(source, GetParam());
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_FALSE(source.is_open());
  EXPECT_EQ(source.fd(), -1);
  EXPECT_EQ(source.busy_wait(), 0.0);
  EXPECT_FALSE(source.segments_batches());
  Datagram d;
  EXPECT_THROW(source.receive_ready(d), SocketError);
  EXPECT_THROW(testing::receive(source, 0.01), SocketError);
  EXPECT_EQ(source.discard_pending(), 0u);
  source.close();
  // NOLINTEND(bugprone-use-after-move)

  EXPECT_EQ(moved->fd(), fd);
  EXPECT_EQ(moved->segments_batches(), segmenting);
  moved->send_batch(peer_address, out.batch);
  expect_received(peer, out, source_address);
  peer.send_to(source_address, pattern_bytes(9));
  EXPECT_EQ(testing::receive(*moved, 5.0).size, 9u);
}

INSTANTIATE_TEST_SUITE_P(ByConstructionAndAssignment, UdpSocketMove,
                         ::testing::Values(MoveKind::construct, MoveKind::assign),
                         [](const ::testing::TestParamInfo<MoveKind>& info) {
                           return info.param == MoveKind::construct ? "Construction" : "Assignment";
                         });

}  // namespace
}  // namespace upload
