// What keeps a receiving half waiting, in both engines: only the DATA it acknowledges (new or a
// copy) and the FIN restart its wait; corrupt datagrams, ACKs and out-of-range numbers from the
// sender do not, and the first DATA must come within first_data_wait.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/common_members.hpp"
#include "engines/selective_repeat.hpp"
#include "engines/stop_and_wait.hpp"
#include "files/receive_sink.hpp"
#include "support/fake_clock.hpp"
#include "support/loopback_peer.hpp"
#include "support/scripted_hook.hpp"
#include "support/temp_dir.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::FakeClock;
using testing::LoopbackPeer;
using testing::ScriptedHook;
using testing::TempDir;

Bytes corrupted(Bytes packet) {
  packet.back() ^= std::byte{0x40};
  return packet;
}

// A DATA packet of a sender that verifies: 16-bit numbers in both engines, so that a number far
// from the expected one is out of range for stop-and-wait too.
Bytes data(std::uint16_t seq, std::string_view payload) {
  return build_packet(seq, VERIFIED_DATA_MARK, FLAG_DATA, as_bytes(payload));
}

struct EngineCase {
  const char* name;
  std::function<std::unique_ptr<CommonMembers>()> make;
};

class ReceiverActivity : public ::testing::TestWithParam<EngineCase> {
 protected:
  ReceiverActivity() : engine(GetParam().make()) { engine->set_clock(clock.clock()); }

  // Runs the receiving half to its end; returns how long it waited, on the stepped clock. With
  // a first-data wait, as a server sets it; without, as receive_file runs.
  double receive_for_timeout(std::optional<double> first_data_wait = std::nullopt) {
    const double start = clock.now;
    if (first_data_wait) {
      FileSink sink(dir.file("out"));
      EXPECT_EQ(engine->receive_into(sink, sock, peer.endpoint(), net.hook(),
                                     ReceiveSettings{*first_data_wait}),
                ReceiveOutcome::timed_out);
    } else {
      EXPECT_EQ(engine->receive_file(dir.file("out"), sock, peer.endpoint(), net.hook()),
                ReceiveOutcome::timed_out);
    }
    return clock.now - start;
  }

  // `bytes` from the sender, `every` seconds apart, `times` times.
  void repeat(const Bytes& bytes, double every, int times) {
    for (int i = 0; i < times; ++i) net.deliver(bytes, peer.address(), every);
  }

  FakeClock clock;
  ScriptedHook net{clock};
  LoopbackPeer peer;
  UdpSocket sock;
  TempDir dir;
  std::unique_ptr<CommonMembers> engine;
};

TEST_P(ReceiverActivity, LibraryDefaultWaitsReceiverWaitForTheFirstData) {
  EXPECT_DOUBLE_EQ(ReceiveSettings{}.first_data_wait, RECEIVER_WAIT);
  EXPECT_DOUBLE_EQ(receive_for_timeout(), RECEIVER_WAIT);
}

TEST_P(ReceiverActivity, FirstDataWaitIsNotExtendedByWhatIsDropped) {
  // Every 1 s: corrupt DATA, an ACK, a FIN that fails its checksum.
  net.deliver(corrupted(data(0, "x")), peer.address(), 1.0)
      .deliver(create_ack_packet(0), peer.address(), 1.0)
      .deliver(corrupted(create_fin_packet()), peer.address(), 0.5);
  EXPECT_DOUBLE_EQ(receive_for_timeout(3.0), 3.0);
}

TEST_P(ReceiverActivity, FirstDataEndsTheShortWaitAndTheFullOneFollows) {
  net.deliver(data(0, "abc"), peer.address(), 2.5);
  EXPECT_DOUBLE_EQ(receive_for_timeout(3.0), 2.5 + RECEIVER_WAIT);
}

struct Stray {
  const char* name;
  Bytes bytes;
};

// After the first DATA, one of these every 8 s from the sender itself: none keeps the transfer.
TEST_P(ReceiverActivity, DroppedDatagramsEvery8sDoNotKeepTheTransferAlive) {
  const std::vector<Stray> strays = {
      {"corrupt DATA", corrupted(data(1, "y"))},
      {"corrupt FIN", corrupted(create_fin_packet())},
      {"ACK", create_ack_packet(0)},
      {"out-of-range DATA", data(1000, "z")},
  };
  for (const Stray& s : strays) {
    SCOPED_TRACE(s.name);
    engine = GetParam().make();
    engine->set_clock(clock.clock());
    ScriptedHook script(clock);
    script.deliver(data(0, "abc"), peer.address());
    for (int i = 0; i < 5; ++i) script.deliver(s.bytes, peer.address(), 8.0);
    const double start = clock.now;
    EXPECT_EQ(engine->receive_file(dir.file("out"), sock, peer.endpoint(), script.hook()),
              ReceiveOutcome::timed_out);
    EXPECT_DOUBLE_EQ(clock.now - start, RECEIVER_WAIT);
  }
}

TEST_P(ReceiverActivity, DuplicateDataEvery8sKeepsTheTransferAlive) {
  net.deliver(data(0, "abc"), peer.address());
  repeat(data(0, "abc"), 8.0, 3);  // its ACK was lost: the sender repeats it
  EXPECT_DOUBLE_EQ(receive_for_timeout(3.0), 3 * 8.0 + RECEIVER_WAIT);
  EXPECT_EQ(peer.drain(4).size(), 4u) << "the first copy and each repeat are acknowledged";
}

INSTANTIATE_TEST_SUITE_P(
    BothEngines, ReceiverActivity,
    ::testing::Values(EngineCase{"StopAndWait", [] { return std::make_unique<StopAndWait>(); }},
                      EngineCase{"SelectiveRepeat",
                                 [] { return std::make_unique<SelectiveRepeat>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upload
