// One of the server's event loops in process, with a host that records how each transfer ended:
// a transfer fed through its queue (no socket of its own) answers through the shared socket,
// timers end a silent one, and stop() ends every transfer the loop holds, on either path.
#include "transfer_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engines/get_protocol.hpp"
#include "engines/protocol.hpp"
#include "net/udp_socket.hpp"
#include "storage.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "transfer.hpp"
#include "wire/packet.hpp"

namespace upload::server {
namespace {

using testing::directory_entries;
using testing::LOOPBACK;
using testing::TempDir;

struct Ended {
  std::uint64_t id;
  bool stopped;
  Outcome outcome;
  std::string failure;
};

// Ends transfers as the server does in what matters here: a partial file is removed, and the
// transfer is flagged last.
class RecordingHost : public TransferLoop::Host {
 public:
  bool screen(Transfer& /*t*/, const Datagram& /*d*/) override { return true; }

  void on_end(Transfer& t, const TransferLoop::Ending& ending) noexcept override {
    if (ending.stopped || t.machine->outcome() != Outcome::delivered) t.sink.discard();
    {
      std::lock_guard lock(mutex_);
      ended_.push_back({t.id, ending.stopped, t.machine->outcome(), ending.failure.value_or("")});
      // Last: the test may let the transfer go as soon as it sees the flag.
      t.finished.store(true, std::memory_order_release);
    }
    changed_.notify_all();
  }

  // What ended, once `count` transfers have (or after `timeout` seconds).
  std::vector<Ended> wait_for(std::size_t count, double timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(timeout),
                      [&] { return ended_.size() >= count; });
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Ended> ended_;
};

class TransferLoopTest : public ::testing::Test {
 protected:
  TransferLoopTest() : storage_(dir_.path()) {
    shared_.bind({LOOPBACK, 0});
    shared_.set_reuse_port();
    client_.bind({LOOPBACK, 0});
  }

  std::unique_ptr<Transfer> make_transfer(const std::string& name, double first_data_wait = 5.0,
                                          EngineKind engine = EngineKind::stop_and_wait,
                                          std::size_t queue_capacity = 64) {
    return std::make_unique<Transfer>(
        next_id_++, client_.local_address(),
        HandshakeRequest{
            "UPLOAD", name,
            engine == EngineKind::stop_and_wait ? "stop_and_wait" : "selective_repeat"},
        engine, /*verbose=*/false, ReceiveSettings{first_data_wait}, storage_, queue_capacity,
        monotonic_seconds());
  }

  // Hands `d` to `t` as the dispatcher does for a transfer without a socket of its own.
  void hand_over(TransferLoop& loop, Transfer& t, ByteView d) {
    ASSERT_TRUE(t.queue.push(Datagram::of(d, client_.local_address())));
    loop.notify(t);
  }

  // The next answer that reaches the client, and where it came from.
  // Hands the transfer its FIN, expects the ACK that closes it, and waits until it has ended
  // delivered.
  void finish_delivered(TransferLoop& loop, Transfer& t) {
    hand_over(loop, t, create_fin_packet());
    const auto fin_ack = answer();
    ASSERT_TRUE(fin_ack);
    EXPECT_TRUE(is_ack(*fin_ack));
    const auto ended = host_.wait_for(1, 10.0);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].outcome, Outcome::delivered);
    EXPECT_FALSE(ended[0].stopped);
  }

  std::optional<Packet> answer(SocketAddress* from = nullptr) {
    try {
      const Datagram d = testing::receive(client_, 5.0);
      if (from != nullptr) *from = d.source;
      return parse_packet(d.bytes());
    } catch (const ReceiveTimeout&) {
      return std::nullopt;
    }
  }

  TempDir dir_;
  Storage storage_;
  UdpSocket shared_;
  UdpSocket client_;
  RecordingHost host_;
  std::uint64_t next_id_ = 1;
};

TEST_F(TransferLoopTest, QueueFedTransferIsAnsweredThroughTheSharedSocketAndCompletes) {
  TransferLoop loop(host_, shared_);
  auto t = make_transfer("cola.txt");
  loop.adopt(*t);
  EXPECT_EQ(loop.load(), 1u);

  hand_over(loop, *t, create_data_packet(0, as_bytes("por la cola")));
  SocketAddress from;
  const auto ack = answer(&from);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(is_ack(*ack));
  EXPECT_EQ(ack->ack, 0);
  EXPECT_EQ(from.port, shared_.local_address().port);

  finish_delivered(loop, *t);
  EXPECT_TRUE(t->finished.load());
  EXPECT_EQ(loop.load(), 0u);
  EXPECT_EQ(directory_entries(dir_.path()), std::vector<std::string>{"cola.txt"});
}

// The loop feeds a machine a round of datagrams before it sends what the machine owes: a long
// run of DATA queued at once, each acknowledged on its own, gets every one of its ACKs, in order,
// however the rounds cut it.
TEST_F(TransferLoopTest, EveryDataOfALongRunQueuedAtOnceIsAcknowledged) {
  constexpr std::uint16_t COUNT = 300;
  // 300 ACKs leave faster than a busy machine may schedule this reader: the default buffer
  // (about 200 such datagrams, by their kernel size) would drop some of them here.
  ASSERT_TRUE(client_.set_receive_buffer(4 << 20));
  TransferLoop loop(host_, shared_);
  auto t = make_transfer("tanda.bin", 5.0, EngineKind::selective_repeat, COUNT);
  loop.adopt(*t);
  for (std::uint16_t seq = 0; seq < COUNT; ++seq) {
    ASSERT_TRUE(t->queue.push(
        Datagram::of(create_data_packet(seq, as_bytes("x")), client_.local_address())));
  }
  loop.notify(*t);
  std::vector<std::uint16_t> acked;
  while (acked.size() < COUNT) {
    const auto ack = answer();
    if (!ack) break;
    ASSERT_TRUE(is_ack(*ack));
    acked.push_back(ack->ack);
  }
  ASSERT_EQ(acked.size(), std::size_t{COUNT});
  for (std::uint16_t seq = 0; seq < COUNT; ++seq) EXPECT_EQ(acked[seq], seq);
  finish_delivered(loop, *t);
  EXPECT_EQ(testing::read_file(dir_.file("tanda.bin")), Bytes(COUNT, std::byte{'x'}));
}

TEST_F(TransferLoopTest, SilentTransferEndsOnItsTimer) {
  TransferLoop loop(host_, shared_);
  auto t = make_transfer("mudo.txt", /*first_data_wait=*/0.2);
  loop.adopt(*t);
  const auto ended = host_.wait_for(1, 10.0);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].outcome, Outcome::timed_out);
}

TEST_F(TransferLoopTest, StopEndsEveryTransferOnEitherPathAndRemovesTheirFiles) {
  TransferLoop loop(host_, shared_);
  auto queued = make_transfer("cola.bin");
  auto own = make_transfer("propio.bin");
  own->channel = std::make_unique<ClientChannel>(shared_.local_address(), client_.local_address());
  loop.adopt(*queued);
  loop.adopt(*own);

  // Each has a temporary file once its first DATA is written and acknowledged.
  hand_over(loop, *queued, create_data_packet(0, as_bytes("a medias")));
  ASSERT_TRUE(answer());
  client_.send_to(own->channel->socket().local_address(), create_data_packet(0, as_bytes("x")));
  ASSERT_TRUE(answer());

  loop.stop();
  const auto ended = host_.wait_for(2, 0.0);
  ASSERT_EQ(ended.size(), 2u);
  for (const Ended& e : ended) EXPECT_TRUE(e.stopped) << e.id;
  EXPECT_TRUE(queued->finished.load());
  EXPECT_TRUE(own->finished.load());
  EXPECT_TRUE(directory_entries(dir_.path()).empty());

  // A loop that has stopped ends nothing more, and is stopped again at no cost.
  loop.stop();
  EXPECT_EQ(host_.wait_for(3, 0.0).size(), 2u);
}

// News that a client's port is closed (an ICMP message, which anyone on the path can forge)
// reaches the socket of one transfer while two others run. It ends nothing: the others complete
// intact, and that transfer ends only as its own client makes it end: by completing, by its
// cancel, or by falling silent.
enum class AfterTheNews { completes, cancels, falls_silent };

class NewsOfAClosedPort : public TransferLoopTest,
                          public ::testing::WithParamInterface<AfterTheNews> {
 protected:
  // A transfer with a socket of its own, and its client.
  struct Party {
    UdpSocket client;
    SocketAddress address;
    std::unique_ptr<Transfer> transfer;
    std::string name;
    std::string sent;
  };

  std::unique_ptr<Party> party(const std::string& name, double first_data_wait = 5.0) {
    auto p = std::make_unique<Party>();
    p->client.bind({LOOPBACK, 0});
    p->address = p->client.local_address();
    p->name = name;
    p->transfer = std::make_unique<Transfer>(
        next_id_++, p->address, HandshakeRequest{"UPLOAD", name, "stop_and_wait"},
        EngineKind::stop_and_wait, /*verbose=*/false,
        ReceiveSettings{first_data_wait, /*accepts_cancel=*/true}, storage_, 64,
        monotonic_seconds());
    p->transfer->channel = std::make_unique<ClientChannel>(shared_.local_address(), p->address);
    return p;
  }

  // Sends `packet` from the party's client and waits for the transfer's answer.
  static std::optional<Packet> exchange(Party& p, ByteView packet) {
    p.client.send_to(p.transfer->channel->socket().local_address(), packet);
    try {
      return parse_packet(testing::receive(p.client, 5.0).bytes());
    } catch (const ReceiveTimeout&) {
      return std::nullopt;
    }
  }

  static void send_chunk(Party& p, std::uint16_t seq, const std::string& text) {
    const auto ack = exchange(p, create_data_packet(seq, as_bytes(text)));
    ASSERT_TRUE(ack && is_ack(*ack) && ack->ack == seq) << p.name << " chunk " << seq;
    p.sent += text;
  }

  // The client's port closes, the transfer's socket sends to it and hears that nobody listens
  // there, then the port opens again with the same number. Returns once the transfer's loop has
  // read past the news.
  static void news_of_a_closed_port(Party& p) {
    UdpSocket& sock = p.transfer->channel->socket();
    const std::uint64_t before = sock.unreachable_reports();
    p.client.close();
    sock.send_to(p.address, as_bytes("?"));
    const double deadline = monotonic_seconds() + 10.0;
    while (sock.unreachable_reports() == before && monotonic_seconds() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(sock.unreachable_reports(), before) << "the news never reached the transfer";
    p.client = UdpSocket();
    p.client.bind(p.address);
  }
};

TEST_P(NewsOfAClosedPort, EndsNothingAndLeavesTheOthersWhole) {
  const AfterTheNews after = GetParam();
  TransferLoop loop(host_, shared_);
  auto a = party("a.txt");
  auto b = party("b.txt");
  // The silent one hears the news before its first DATA, so that its wait is short.
  auto victim = party("victima.txt", after == AfterTheNews::falls_silent ? 0.5 : 5.0);
  for (Party* p : {a.get(), b.get(), victim.get()}) loop.adopt(*p->transfer);

  send_chunk(*a, 0, "uno de a ");
  send_chunk(*b, 0, "uno de b ");
  if (after != AfterTheNews::falls_silent) send_chunk(*victim, 0, "uno de la victima ");
  news_of_a_closed_port(*victim);
  send_chunk(*a, 1, "dos de a");
  send_chunk(*b, 1, "dos de b");

  switch (after) {
    case AfterTheNews::completes: {
      send_chunk(*victim, 1, "dos de la victima");
      const auto fin_ack = exchange(*victim, create_fin_packet());
      ASSERT_TRUE(fin_ack && is_ack(*fin_ack));
      break;
    }
    case AfterTheNews::cancels:
      victim->client.send_to(victim->transfer->channel->socket().local_address(),
                             create_error_packet("Upload interrumpido"));
      break;
    case AfterTheNews::falls_silent:
      break;
  }
  for (Party* p : {a.get(), b.get()}) {
    const auto fin_ack = exchange(*p, create_fin_packet());
    ASSERT_TRUE(fin_ack && is_ack(*fin_ack)) << p->name;
  }

  const auto ended = host_.wait_for(3, 15.0);
  ASSERT_EQ(ended.size(), 3u);
  for (const Ended& e : ended) {
    EXPECT_EQ(e.failure, "") << e.id;
    const Outcome expected = e.id != victim->transfer->id       ? Outcome::delivered
                             : after == AfterTheNews::completes ? Outcome::delivered
                             : after == AfterTheNews::cancels   ? Outcome::cancelled
                                                                : Outcome::timed_out;
    EXPECT_STREQ(outcome_text(e.outcome), outcome_text(expected)) << e.id;
  }
  for (Party* p : {a.get(), b.get(), victim.get()}) {
    if (p == victim.get() && after != AfterTheNews::completes) continue;
    EXPECT_EQ(as_text(testing::read_file(dir_.file(p->name))), p->sent) << p->name;
  }
  if (after != AfterTheNews::completes) {
    EXPECT_EQ(directory_entries(dir_.path()), (std::vector<std::string>{"a.txt", "b.txt"}));
  }
}

INSTANTIATE_TEST_SUITE_P(After, NewsOfAClosedPort,
                         ::testing::Values(AfterTheNews::completes, AfterTheNews::cancels,
                                           AfterTheNews::falls_silent),
                         [](const auto& info) {
                           switch (info.param) {
                             case AfterTheNews::completes:
                               return "Completes";
                             case AfterTheNews::cancels:
                               return "Cancels";
                             case AfterTheNews::falls_silent:
                               return "FallsSilent";
                           }
                           return "";
                         });

}  // namespace
}  // namespace upload::server
