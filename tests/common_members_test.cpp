// The members both engines share: the adaptive timer, the receive from one peer, the trace and
// the FIN close. Stop-and-wait serves as the concrete engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/stop_and_wait.hpp"
#include "support/debug_threshold.hpp"
#include "support/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/log.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peer.hpp"
#include "support/scripted_hook.hpp"
#include "wire/packet.hpp"

namespace upload {
namespace {

using testing::LOOPBACK;

using testing::FakeClock;
using testing::LogCapture;
using testing::LoopbackPeer;
using testing::ScriptedHook;

// Opens the shared members to the tests.
class ProbeEngine : public StopAndWait {
 public:
  using CommonMembers::_fin_close;
  using CommonMembers::_log;
  using CommonMembers::_recv;
  using StopAndWait::StopAndWait;
};

// Gives a whole expected log line, level and engine prefix included, because the tests compare
// captured lines exactly.
std::string trace(const std::string& msg) { return "[DEBUG] STOPANDWAIT - " + msg; }

// ---------------------------------------------------------------------------------------------
// Adaptive timer

using RtoTimer = testing::DebugLogTest;

TEST_F(RtoTimer, FreshEngineStartsAtInitialValues) {
  const StopAndWait engine;
  EXPECT_DOUBLE_EQ(engine.estimated_rtt(), 0.5);
  EXPECT_DOUBLE_EQ(engine.dev_rtt(), 0.0);
  EXPECT_DOUBLE_EQ(engine.timeout(), 0.5);
}

// The estimate is 0.875 * 0.5 + 0.125 * 0.1 = 0.45, the deviation 0.25 * |0.1 - 0.45| = 0.0875,
// and the timeout 0.45 + 4 * 0.0875 = 0.8.
TEST_F(RtoTimer, FirstSampleIsBlendedAndDeviationTakenAgainstNewEstimate) {
  StopAndWait engine;
  engine._update_rto(0.1);
  EXPECT_NEAR(engine.estimated_rtt(), 0.45, 1e-12);
  EXPECT_NEAR(engine.dev_rtt(), 0.0875, 1e-12);
  // Against the previous estimate the deviation would be 0.1 and the timeout 0.850.
  EXPECT_NEAR(engine.timeout(), 0.800, 1e-12);
}

// Samples well below the estimate first raise the timeout, since the deviation grows faster than
// the estimate falls: the third would give about 1.06 and is cut to 1.0. Once the deviation
// decays, the timeout sinks towards the sample itself.
TEST_F(RtoTimer, SamplesOfOneTenthClimbToTheCeilingThenFall) {
  StopAndWait engine;
  std::vector<double> timeouts;
  for (int i = 0; i < 200; ++i) {
    engine._update_rto(0.1);
    timeouts.push_back(engine.timeout());
  }
  EXPECT_NEAR(timeouts[0], 0.800, 1e-9);
  EXPECT_NEAR(timeouts[1], 0.975, 1e-9);
  for (int i = 2; i < 6; ++i) EXPECT_DOUBLE_EQ(timeouts[i], 1.0) << "sample " << i + 1;
  EXPECT_LT(timeouts[6], 1.0);
  for (std::size_t i = 7; i < timeouts.size(); ++i) {
    EXPECT_LE(timeouts[i], timeouts[i - 1]) << "sample " << i + 1;
  }
  EXPECT_NEAR(timeouts.back(), 0.1, 1e-3);
}

// Estimate and deviation settle near 0.01 and 0, so the 0.05 comes from the lower bound, not from
// the formula.
TEST_F(RtoTimer, SteadyShortSamplesEndAtTheFloor) {
  StopAndWait engine;
  for (int i = 0; i < 200; ++i) engine._update_rto(0.01);
  EXPECT_DOUBLE_EQ(engine.timeout(), 0.05);
}

// Unbounded, this one sample would give 4.1875 + 4 * 6.453125 = 30 seconds.
TEST_F(RtoTimer, HugeSampleIsCappedAtTheCeiling) {
  StopAndWait engine;
  engine._update_rto(30.0);
  EXPECT_DOUBLE_EQ(engine.timeout(), 1.0);
}

// The third line shows 1.000s, so the trace carries the timeout after the ceiling is applied.
TEST_F(RtoTimer, TracesEveryUpdateWithNewTimeoutAndSample) {
  StopAndWait engine(true);
  engine._update_rto(0.1);
  engine._update_rto(0.1);
  engine._update_rto(0.1);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              trace("Nuevo RTO adaptativo: 0.800s (RTT=0.100s)"),
                              trace("Nuevo RTO adaptativo: 0.975s (RTT=0.100s)"),
                              trace("Nuevo RTO adaptativo: 1.000s (RTT=0.100s)"),
                          }));
}

TEST_F(RtoTimer, QuietEngineTracesNothing) {
  ProbeEngine engine(false);
  engine._update_rto(0.1);
  engine._log("FIN enviado");
  EXPECT_TRUE(logs.lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Receiving from one peer

TEST(Recv, WithoutHookReceivesFromTheSocketWithItsSource) {
  UdpSocket sock;
  sock.bind(SocketAddress{LOOPBACK, 0});
  LoopbackPeer peer;
  peer.socket().send_to(sock.local_address(), create_fin_packet());
  ProbeEngine engine;
  // An empty hook makes the engine read the socket itself; the datagram is already on its way, so
  // the two seconds are only an upper limit.
  const Datagram d = engine._recv(sock, 2.0, {});
  EXPECT_EQ(d.source, peer.address());
  EXPECT_EQ(Bytes(d.bytes().begin(), d.bytes().end()), create_fin_packet());
  EXPECT_THROW(engine._recv(sock, 0.02, {}), ReceiveTimeout);
}

// ---------------------------------------------------------------------------------------------
// FIN close

class FinClose : public testing::DebugLogTest {
 protected:
  // With the fake clock, the scripted waits pass in simulated time and the tests can check exact
  // durations.
  FinClose() { engine.set_clock(clock.clock()); }
  void close() { engine._fin_close(sock, peer.address(), net.hook()); }
  // Takes the packets off the peer's socket while counting, so call it once per check.
  std::size_t fins_sent() {
    std::size_t n = 0;
    for (const Packet& p : peer.drain()) n += is_fin(p) ? 1 : 0;
    return n;
  }
  // Must stay declared before the hook, which is constructed from it.
  FakeClock clock;
  ScriptedHook net{clock};
  LoopbackPeer peer;
  UdpSocket sock;
  ProbeEngine engine{true};
};

// The same engine closes four times; one FIN per round shows that the first ACK ends the close,
// even with a number that matches nothing sent.
TEST_F(FinClose, EndsOnAnAckWhateverItsNumber) {
  for (const std::uint64_t ack : {0u, 1u, 7u, 65535u}) {
    SCOPED_TRACE(ack);
    net.deliver(create_ack_packet(ack), peer.address(), 0.1);
    close();
    ASSERT_EQ(peer.drain(1).size(), 1u);
    EXPECT_EQ(net.steps_left(), 0u);
  }
  EXPECT_EQ(logs.count(trace("FIN enviado")), 4u);
  EXPECT_EQ(logs.count(trace("FIN ACK recibido")), 4u);
}

// The peer hands back parsed packets, so the fields are encoded again to compare whole packets.
TEST_F(FinClose, SendsTheFinPacket) {
  net.deliver(create_ack_packet(0), peer.address());
  close();
  const auto sent = peer.drain(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(build_packet(sent[0].seq, sent[0].ack, sent[0].flags, sent[0].payload),
            create_fin_packet());
}

// The stray ACK uses up 0.1 of the 0.5 seconds and the next wait asks for the remaining 0.4: the
// deadline holds and no second FIN goes out.
TEST_F(FinClose, AckFromAnotherSourceIsIgnoredAndTheWaitGoesOn) {
  net.deliver(create_ack_packet(0), SocketAddress{LOOPBACK, 9}, 0.1)
      .deliver(create_ack_packet(0), peer.address(), 0.1);
  close();
  EXPECT_EQ(fins_sent(), 1u);
  ASSERT_EQ(net.timeouts().size(), 2u);
  EXPECT_NEAR(net.timeouts()[1], 0.4, 1e-9);
  EXPECT_EQ(logs.count(trace("FIN ACK recibido")), 1u);
}

// With nothing scripted every wait expires: 20 waits of 0.5 make 10 simulated seconds, with no
// backoff between attempts.
TEST_F(FinClose, GivesUpSilentlyAfterTwentyAttempts) {
  const double start = clock.now;
  EXPECT_NO_THROW(close());
  EXPECT_EQ(fins_sent(), 20u);
  EXPECT_EQ(logs.lines(), std::vector<std::string>(20, trace("FIN enviado")));
  EXPECT_NEAR(clock.now - start, 20 * 0.5, 1e-9);
  for (double t : net.timeouts()) EXPECT_DOUBLE_EQ(t, 0.5);
}

TEST_F(FinClose, EveryAnswerButAnAckSpendsAnAttempt) {
  const Bytes corrupt = [] {
    Bytes b = create_ack_packet(0);
    // Changes the ACK number without rebuilding the packet. As the close accepts any number,
    // taking this one for intact would end it early.
    b[3] ^= std::byte{0x01};
    return b;
  }();
  // Four useless answers, five times over, match the 20 attempts one to one; unlike a stranger's
  // packet, each costs a new FIN.
  for (int i = 0; i < 5; ++i) {
    net.deliver(create_fin_packet(), peer.address())
        .deliver(build_packet(0, 0, FLAG_DATA, as_bytes("x")), peer.address())
        .deliver(corrupt, peer.address())
        .fail();
  }
  EXPECT_NO_THROW(close());
  EXPECT_EQ(fins_sent(), 20u);
  EXPECT_EQ(net.steps_left(), 0u);
  EXPECT_EQ(logs.count(trace("FIN ACK recibido")), 0u);
}

// One 0.1 sample leaves the timeout at 0.8, and the close starts from that value instead of the
// initial 0.5.
TEST_F(FinClose, TakesTheTimeoutLeftByEarlierSamples) {
  engine._update_rto(0.1);
  close();
  ASSERT_EQ(net.timeouts().size(), 20u);
  EXPECT_NEAR(net.timeouts()[0], 0.8, 1e-9);
  EXPECT_DOUBLE_EQ(engine.timeout(), 0.8) << "the close takes no samples";
}

// Two waits expire and the third is interrupted after its FIN has gone out, hence three; expired
// waits are absorbed, an interrupt is not.
TEST_F(FinClose, InterruptPassesThrough) {
  net.silence(2).interrupt();
  EXPECT_THROW(close(), Interrupted);
  EXPECT_EQ(fins_sent(), 3u);
}

}  // namespace
}  // namespace upload
