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
#include <vector>

#include "engines/get_protocol.hpp"
#include "engines/protocol.hpp"
#include "net/udp_socket.hpp"
#include "storage.hpp"
#include "support/clock.hpp"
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

  std::unique_ptr<Transfer> make_transfer(const std::string& name, double first_data_wait = 5.0) {
    return std::make_unique<Transfer>(
        next_id_++, client_.local_address(), HandshakeRequest{"UPLOAD", name, "stop_and_wait"},
        EngineKind::stop_and_wait, /*verbose=*/false, ReceiveSettings{first_data_wait}, storage_,
        64, monotonic_seconds());
  }

  // Hands `d` to `t` as the dispatcher does for a transfer without a socket of its own.
  void hand_over(TransferLoop& loop, Transfer& t, ByteView d) {
    ASSERT_TRUE(t.queue.push(Datagram::of(d, client_.local_address())));
    loop.notify(t);
  }

  // The next answer that reaches the client, and where it came from.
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

  hand_over(loop, *t, create_fin_packet());
  const auto fin_ack = answer();
  ASSERT_TRUE(fin_ack);
  EXPECT_TRUE(is_ack(*fin_ack));

  const auto ended = host_.wait_for(1, 10.0);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].outcome, Outcome::delivered);
  EXPECT_FALSE(ended[0].stopped);
  EXPECT_TRUE(t->finished.load());
  EXPECT_EQ(loop.load(), 0u);
  EXPECT_EQ(directory_entries(dir_.path()), std::vector<std::string>{"cola.txt"});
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

}  // namespace
}  // namespace upload::server
