// The stop-and-wait engine: both halves driven step by step through a scripted network and a
// stepped clock, and one transfer over real loopback UDP.
#include "stop_and_wait.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "log.hpp"
#include "packet.hpp"
#include "support/debug_threshold.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peer.hpp"
#include "support/scripted_hook.hpp"
#include "support/temp_dir.hpp"

namespace upload {
namespace {

using testing::LOOPBACK;

using testing::FakeClock;
using testing::LogCapture;
using testing::LoopbackPeer;
using testing::pattern_bytes;
using testing::read_file;
using testing::ScriptedHook;
using testing::TempDir;
using testing::write_file;

const SocketAddress kForeign{LOOPBACK, 9};

std::string trace(const std::string& msg) { return "[DEBUG] STOPANDWAIT - " + msg; }

// The wire bytes of a packet that the peer received.
Bytes wire(const Packet& p) { return build_packet(p.seq, p.ack, p.flags, p.payload); }

Bytes text(std::string_view s) { return Bytes(as_bytes(s).begin(), as_bytes(s).end()); }

// Chunks of the given sizes with distinct contents, numbered from `first_seq`.
ChunkList chunks_of(std::initializer_list<std::size_t> sizes, std::uint64_t first_seq = 0) {
  ChunkList list;
  std::uint32_t seed = 1;
  for (std::size_t size : sizes) list.push_back(first_seq++, pattern_bytes(size, seed++));
  return list;
}

Bytes corrupted(Bytes packet) {
  packet.back() ^= std::byte{0x40};
  return packet;
}

std::string what_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// =============================================================================================
// Sending half

class SnwSender : public testing::DebugLogTest {
 protected:
  SnwSender() { engine.set_clock(clock.clock()); }

  void send(const ChunkList& list) {
    engine.send_file("unused", "remote.bin", peer.endpoint(), sock, &list, net.hook());
  }
  ScriptedHook& ack(std::uint64_t n, double delay = 0.0) {
    return net.deliver(create_ack_packet(n), peer.address(), delay);
  }
  std::size_t data_count(const std::vector<Packet>& sent) const {
    std::size_t n = 0;
    for (const Packet& p : sent) n += is_data(p) ? 1 : 0;
    return n;
  }

  FakeClock clock;
  ScriptedHook net{clock};
  LoopbackPeer peer;
  UdpSocket sock;
  StopAndWait engine{true};
};

TEST_F(SnwSender, NumbersPacketsByPositionAndTracesEveryStep) {
  const ChunkList list = chunks_of({3, 1400, 1}, 7);
  ack(0, 0.1).deliver(create_ack_packet(1), peer.address(), 0.1);
  ack(0, 0.1);
  ack(0, 0.1);  // the FIN's
  send(list);

  const auto sent = peer.drain(4);
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(wire(sent[i]), create_data_packet(i % 2, list[i].payload)) << "position " << i;
  }
  EXPECT_EQ(wire(sent[3]), create_fin_packet());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              trace("Archivo dividido en 3 chunks de hasta 1409 bytes"),
                              trace("Paquete enviado seq: 0 | chunk 1/3 | size: 3 bytes"),
                              trace("ACK recibido seq: 0"),
                              trace("Nuevo RTO adaptativo: 0.800s (RTT=0.100s)"),
                              trace("Paquete enviado seq: 1 | chunk 2/3 | size: 1400 bytes"),
                              trace("ACK recibido seq: 1"),
                              trace("Nuevo RTO adaptativo: 0.975s (RTT=0.100s)"),
                              trace("Paquete enviado seq: 0 | chunk 3/3 | size: 1 bytes"),
                              trace("ACK recibido seq: 0"),
                              trace("Nuevo RTO adaptativo: 1.000s (RTT=0.100s)"),
                              trace("FIN enviado"),
                              trace("FIN ACK recibido"),
                          }));
  EXPECT_EQ(engine.stats().acks_accepted, 3u);
}

TEST_F(SnwSender, LostDataIsResentWithTheSameBytesAfterTheTimeout) {
  const ChunkList list = chunks_of({100});
  net.silence();
  ack(0, 0.1);
  ack(0);
  send(list);

  const auto sent = peer.drain(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(wire(sent[0]), create_data_packet(0, list[0].payload));
  EXPECT_EQ(wire(sent[1]), wire(sent[0]));
  EXPECT_TRUE(is_fin(sent[2]));
  EXPECT_EQ(logs.lines()[1], trace("Paquete enviado seq: 0 | chunk 1/1 | size: 100 bytes"));
  EXPECT_EQ(logs.lines()[2], trace("Timeout esperando ACK seq: 0, reintentando... (intento 1/20)"));
  EXPECT_EQ(logs.lines()[3], logs.lines()[1]);
  EXPECT_EQ(logs.lines()[4], trace("ACK recibido seq: 0"));
  // No back-off: the resend waits the same timeout.
  EXPECT_DOUBLE_EQ(net.timeouts()[0], 0.5);
  EXPECT_DOUBLE_EQ(net.timeouts()[1], 0.5);
  EXPECT_EQ(engine.stats().data_packets_sent, 2u);
  EXPECT_EQ(engine.stats().resends, 1u);
}

TEST_F(SnwSender, DelayedAckCompletesThePacketAndItsDuplicateCausesNoResend) {
  const ChunkList list = chunks_of({10, 20});
  // The ACK of the first transmission is 0.7 s late: the wait runs out at 0.5 s, the packet goes
  // out again, and the ACK lands 0.2 s after the resend.
  ack(0, 0.7);
  // The ACK of the resend arrives while packet 1 waits: stale, dropped.
  ack(0, 0.05);
  ack(1, 0.1);
  ack(0);
  send(list);

  const auto sent = peer.drain(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].seq, 0);
  EXPECT_EQ(sent[1].seq, 0);
  EXPECT_EQ(sent[2].seq, 1);
  EXPECT_TRUE(is_fin(sent[3]));
  EXPECT_EQ(logs.count_prefix(trace("Timeout esperando ACK")), 1u);
  // Sampled from the latest transmission (0.2 s), not the first (0.7 s).
  EXPECT_TRUE(logs.contains(trace("Nuevo RTO adaptativo: 0.725s (RTT=0.200s)")));
  ASSERT_GE(net.timeouts().size(), 4u);
  EXPECT_NEAR(net.timeouts()[2], 0.725, 1e-9);
  EXPECT_NEAR(net.timeouts()[3], 0.675, 1e-9) << "the stale ACK must not restart the wait";
  EXPECT_EQ(engine.stats().dropped_unexpected, 1u);
  EXPECT_EQ(engine.stats().resends, 1u);
}

TEST_F(SnwSender, AnyPacketWithTheAckBitAndTheAwaitedNumberIsTheAck) {
  net.deliver(build_packet(5, 0, FLAG_ACK | FLAG_DATA | FLAG_ERROR), peer.address(), 0.1);
  ack(0);
  send(chunks_of({1}));
  EXPECT_EQ(data_count(peer.drain(2)), 1u);
  EXPECT_TRUE(logs.contains(trace("ACK recibido seq: 0")));
}

TEST_F(SnwSender, ReadsTheFileWhenNoChunkListIsGiven) {
  TempDir dir;
  const Bytes content = pattern_bytes(3000);
  write_file(dir.file("src.bin"), content);
  ack(0).deliver(create_ack_packet(1), peer.address());
  ack(0);
  ack(0);
  engine.send_file(dir.file("src.bin"), "remote.bin", peer.endpoint(), sock, nullptr, net.hook());

  const auto sent = peer.drain(4);
  ASSERT_EQ(data_count(sent), 3u);
  Bytes joined;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].seq, i % 2);
    joined.insert(joined.end(), sent[i].payload.begin(), sent[i].payload.end());
  }
  EXPECT_EQ(sent[0].payload.size(), 1400u);
  EXPECT_EQ(sent[2].payload.size(), 200u);
  EXPECT_EQ(joined, content);
  EXPECT_TRUE(logs.contains(trace("Archivo dividido en 3 chunks de hasta 1409 bytes")));
}

TEST_F(SnwSender, MissingFileFailsBeforeAnythingIsSent) {
  TempDir dir;
  EXPECT_THROW(
      engine.send_file(dir.file("nope.bin"), "x", peer.endpoint(), sock, nullptr, net.hook()),
      FileError);
  EXPECT_TRUE(net.timeouts().empty());
  EXPECT_TRUE(peer.drain(0, 0.05).empty());
}

TEST_F(SnwSender, EmptyListGoesStraightToTheFinClose) {
  ack(0);
  send(ChunkList{});
  const auto sent = peer.drain(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(wire(sent[0]), create_fin_packet());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              trace("Archivo dividido en 0 chunks de hasta 1409 bytes"),
                              trace("FIN enviado"),
                              trace("FIN ACK recibido"),
                          }));
}

TEST_F(SnwSender, TimerCarriesOverToTheNextTransfer) {
  ack(0, 0.1);
  ack(0);
  send(chunks_of({5}));
  const std::size_t first_call_waits = net.timeouts().size();
  ack(0, 0.1);
  ack(0);
  send(chunks_of({5}));
  ASSERT_GT(net.timeouts().size(), first_call_waits);
  EXPECT_NEAR(net.timeouts()[first_call_waits], 0.800, 1e-9);
}

TEST_F(SnwSender, FailedSendPassesToTheCaller) {
  const ChunkList list = chunks_of({5});
  // Broadcast without SO_BROADCAST is refused by the kernel.
  EXPECT_THROW(engine.send_file("", "x", Endpoint{"255.255.255.255", 9}, sock, &list, net.hook()),
               SocketError);
  EXPECT_THROW(engine.send_file("", "x", Endpoint{"127.0.0.1", 0}, sock, &list, net.hook()),
               SocketError);
  EXPECT_TRUE(net.timeouts().empty());
}

// ---------------------------------------------------------------------------------------------
// Replies that are not the awaited ACK: dropped, the wait goes on to the transmission's
// deadline, nothing is resent and no retry is counted.

struct StrayCase {
  const char* name;
  Bytes bytes;
  bool foreign;
  std::uint64_t TransferStats::*counter;
};

class SnwSenderStrays : public SnwSender, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(SnwSenderStrays, AreDroppedWithoutResendOrRetry) {
  const StrayCase& c = GetParam();
  const SocketAddress source = c.foreign ? kForeign : peer.address();
  for (int i = 0; i < 3; ++i) net.deliver(c.bytes, source, 0.1);
  ack(0, 0.1);
  ack(0);
  send(chunks_of({50}));

  EXPECT_EQ(data_count(peer.drain(2)), 1u);
  EXPECT_EQ(logs.count_prefix(trace("Timeout esperando ACK")), 0u);
  ASSERT_GE(net.timeouts().size(), 4u);
  EXPECT_DOUBLE_EQ(net.timeouts()[0], 0.5);
  EXPECT_NEAR(net.timeouts()[3], 0.2, 1e-9);
  EXPECT_TRUE(logs.any_containing("(RTT=0.400s)"));
  EXPECT_EQ(engine.stats().*c.counter, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SnwSenderStrays,
    ::testing::Values(StrayCase{"too_short", text("junk"), false, &TransferStats::dropped_corrupt},
                      StrayCase{"bad_checksum", corrupted(create_ack_packet(0)), false,
                                &TransferStats::dropped_corrupt},
                      StrayCase{"error_packet", create_error_packet("ocupado"), false,
                                &TransferStats::dropped_unexpected},
                      StrayCase{"data_packet", create_data_packet(0, as_bytes("x")), false,
                                &TransferStats::dropped_unexpected},
                      StrayCase{"fin_packet", create_fin_packet(), false,
                                &TransferStats::dropped_unexpected},
                      StrayCase{"ack_of_the_other_number", create_ack_packet(1), false,
                                &TransferStats::dropped_unexpected},
                      StrayCase{"ack_of_an_unrelated_number", create_ack_packet(2), false,
                                &TransferStats::dropped_unexpected},
                      StrayCase{"awaited_ack_from_another_source", create_ack_packet(0), true,
                                &TransferStats::dropped_foreign}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Giving up

struct GiveUpCase {
  const char* name;
  bool first_packet_acked;
  bool socket_errors;  // the waits fail with socket errors rather than running out
  const char* message;
};

class SnwSenderGivesUp : public SnwSender, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(SnwSenderGivesUp, AfterTwentyFailedWaitsWithoutFin) {
  const GiveUpCase& c = GetParam();
  if (c.first_packet_acked) ack(0, 0.1);
  if (c.socket_errors) net.fail(20);
  const std::size_t earlier_waits = c.first_packet_acked ? 1 : 0;

  EXPECT_EQ(what_of([&] { send(chunks_of({10, 10})); }), c.message);

  const auto sent = peer.drain(earlier_waits + 20);
  EXPECT_EQ(sent.size(), earlier_waits + 20);
  for (const Packet& p : sent) EXPECT_FALSE(is_fin(p));
  const int seq = c.first_packet_acked ? 1 : 0;
  std::vector<std::string> expected;
  for (int i = 1; i <= 20; ++i) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "Timeout esperando ACK seq: %d, reintentando... (intento %d/20)", seq, i);
    expected.push_back(trace(line));
  }
  EXPECT_EQ(logs.starting_with(trace("Timeout esperando ACK")), expected);
  EXPECT_EQ(logs.lines().back(), expected.back());
  ASSERT_EQ(net.timeouts().size(), earlier_waits + 20);
  for (std::size_t i = earlier_waits; i < net.timeouts().size(); ++i) {
    EXPECT_DOUBLE_EQ(net.timeouts()[i], net.timeouts()[earlier_waits]) << "every wait the same";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Silence, SnwSenderGivesUp,
    ::testing::Values(GiveUpCase{"first_packet_silent", false, false,
                                 "No se pudo entregar el paquete seq: 0 tras 20 intentos"},
                      GiveUpCase{"first_packet_socket_errors", false, true,
                                 "No se pudo entregar el paquete seq: 0 tras 20 intentos"},
                      GiveUpCase{"second_packet_silent", true, false,
                                 "No se pudo entregar el paquete seq: 1 tras 20 intentos"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SnwSender, SilentPeerCostsTwentyTimeouts) {
  const double start = clock.now;
  EXPECT_THROW(send(chunks_of({10})), DeliveryError);
  EXPECT_NEAR(clock.now - start, 20 * 0.5, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Interrupts are no failed waits: they leave the call at once.

TEST_F(SnwSender, InterruptWhileWaitingForAnAckPassesOut) {
  net.silence().interrupt();
  EXPECT_THROW(send(chunks_of({10, 10})), Interrupted);
  EXPECT_EQ(peer.drain(2).size(), 2u);
  EXPECT_EQ(logs.count_prefix(trace("Timeout esperando ACK")), 1u);
}

TEST_F(SnwSender, InterruptDuringTheFinClosePassesOut) {
  ack(0);
  net.interrupt();
  EXPECT_THROW(send(chunks_of({10})), Interrupted);
  const auto sent = peer.drain(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(is_fin(sent[1]));
}

// ---------------------------------------------------------------------------------------------
// Progress reports: one before the first packet, one per accepted ACK, one per resend.

// Keeps every report; at the first one it takes whatever the peer had received by then.
class ProgressLog : public ProgressObserver {
 public:
  explicit ProgressLog(LoopbackPeer& peer) : peer_(peer) {}
  void on_progress(const TransferProgress& p) override {
    if (reports.empty()) before_first = peer_.drain(0, 0.0);
    reports.push_back(p);
  }
  std::vector<TransferProgress> reports;
  std::vector<Packet> before_first;

 private:
  LoopbackPeer& peer_;
};

struct SnwProgressCase {
  const char* name;
  std::vector<std::size_t> sizes;
  void (*script)(ScriptedHook& net, const SocketAddress& peer);  // the FIN's ACK included
  std::uint64_t resends;
};

class SnwSenderProgress : public SnwSender,
                          public ::testing::WithParamInterface<SnwProgressCase> {};

TEST_P(SnwSenderProgress, ReportsMatchWhatThePeerReceived) {
  const SnwProgressCase& c = GetParam();
  ChunkList list;
  std::uint64_t total = 0;
  for (std::size_t size : c.sizes) {
    list.push_back(list.size(), pattern_bytes(size, static_cast<std::uint32_t>(size)));
    total += size;
  }
  c.script(net, peer.address());
  ProgressLog progress(peer);
  engine.send_file("unused", "remote.bin", peer.endpoint(), sock, &list, net.hook(), &progress);

  const auto& r = progress.reports;
  ASSERT_FALSE(r.empty());
  EXPECT_TRUE(progress.before_first.empty()) << "the first report comes before any packet";
  EXPECT_EQ(r[0].acked_bytes, 0u);
  EXPECT_EQ(r[0].packets_sent, 0u);
  EXPECT_EQ(r[0].resends, 0u);
  EXPECT_DOUBLE_EQ(r[0].timeout, INITIAL_TIMEOUT);
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    EXPECT_EQ(r[i].total_bytes, total);
    if (i == 0) continue;
    EXPECT_GE(r[i].acked_bytes, r[i - 1].acked_bytes);
    EXPECT_GE(r[i].packets_sent, r[i - 1].packets_sent);
    EXPECT_GE(r[i].resends, r[i - 1].resends);
  }
  EXPECT_EQ(r.back().acked_bytes, total);
  EXPECT_EQ(r.size(), 1 + list.size() + c.resends) << "one per ACK and one per resend";
  EXPECT_DOUBLE_EQ(r.back().timeout, engine.timeout());

  const std::size_t data_seen = data_count(peer.drain(list.size() + c.resends + 1));
  EXPECT_EQ(r.back().packets_sent, data_seen);
  EXPECT_EQ(r.back().resends, data_seen - list.size());
  EXPECT_EQ(r.back().resends, c.resends);
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, SnwSenderProgress,
    ::testing::Values(SnwProgressCase{"every_ack_on_time",
                                      {100, 1400, 7},
                                      [](ScriptedHook& net, const SocketAddress& peer) {
                                        for (std::uint64_t n : {0, 1, 0, 0}) {
                                          net.deliver(create_ack_packet(n), peer, 0.1);
                                        }
                                      },
                                      0},
                      SnwProgressCase{"lost_data_packet",
                                      {100, 1400, 7},
                                      [](ScriptedHook& net, const SocketAddress& peer) {
                                        net.deliver(create_ack_packet(0), peer, 0.1).silence();
                                        for (std::uint64_t n : {1, 0, 0}) {
                                          net.deliver(create_ack_packet(n), peer, 0.1);
                                        }
                                      },
                                      1},
                      SnwProgressCase{"late_ack_and_its_stale_copy",
                                      {10, 20},
                                      [](ScriptedHook& net, const SocketAddress& peer) {
                                        net.deliver(create_ack_packet(0), peer, 0.7);
                                        net.deliver(create_ack_packet(0), peer, 0.05);
                                        net.deliver(create_ack_packet(1), peer, 0.1);
                                        net.deliver(create_ack_packet(0), peer);
                                      },
                                      1},
                      SnwProgressCase{"three_resends_of_one_packet",
                                      {5},
                                      [](ScriptedHook& net, const SocketAddress& peer) {
                                        net.silence(3).deliver(create_ack_packet(0), peer, 0.1);
                                        net.deliver(create_ack_packet(0), peer);
                                      },
                                      3},
                      SnwProgressCase{"empty_file",
                                      {},
                                      [](ScriptedHook& net, const SocketAddress& peer) {
                                        net.deliver(create_ack_packet(0), peer);
                                      },
                                      0}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine's counters run over its whole life; a report counts from the start of its call.
TEST_F(SnwSender, EachCallReportsFromZero) {
  net.silence();
  ack(0, 0.1);
  ack(0);
  send(chunks_of({10}));
  ASSERT_EQ(engine.stats().resends, 1u);

  ack(0, 0.1);
  ack(0);
  ProgressLog progress(peer);
  const ChunkList list = chunks_of({10});
  engine.send_file("unused", "remote.bin", peer.endpoint(), sock, &list, net.hook(), &progress);
  ASSERT_EQ(progress.reports.size(), 2u);
  EXPECT_EQ(progress.reports[0].packets_sent, 0u);
  EXPECT_EQ(progress.reports[1].packets_sent, 1u);
  EXPECT_EQ(progress.reports[1].resends, 0u);
  EXPECT_EQ(progress.reports[1].acked_bytes, 10u);
}

// =============================================================================================
// Receiving half

class SnwReceiver : public testing::DebugLogTest {
 protected:
  SnwReceiver() { engine.set_clock(clock.clock()); }

  ReceiveOutcome receive() { return engine.receive_file(out, sock, peer.endpoint(), net.hook()); }
  ScriptedHook& from_sender(ByteView bytes, double delay = 0.0) {
    return net.deliver(bytes, peer.address(), delay);
  }
  ScriptedHook& data(std::uint64_t seq, std::string_view payload) {
    return from_sender(create_data_packet(seq, as_bytes(payload)));
  }
  // The numbers acknowledged to the sender, in order; every reply must be a plain ACK.
  std::vector<int> acks_sent(std::size_t expected) {
    std::vector<int> numbers;
    for (const Packet& p : peer.drain(expected, 1.0)) {
      EXPECT_EQ(wire(p), create_ack_packet(p.ack));
      numbers.push_back(p.ack);
    }
    return numbers;
  }
  std::string written() const {
    const Bytes b = read_file(out);
    return std::string(as_text(b));
  }

  FakeClock clock;
  ScriptedHook net{clock};
  LoopbackPeer peer;  // plays the sender
  UdpSocket sock;
  StopAndWait engine{true};
  TempDir dir;
  std::string out = dir.file("out.bin");
  const std::string timeout_line = "[ERROR] STOPANDWAIT - Timeout esperando datos del emisor";
};

TEST_F(SnwReceiver, AppendsInOrderAndReAcksADuplicate) {
  data(0, "abc");
  data(1, "de");
  data(1, "de");  // our ACK 1 was lost
  data(0, "fg");
  from_sender(create_fin_packet());

  EXPECT_EQ(receive(), ReceiveOutcome::completed);
  EXPECT_EQ(written(), "abcdefg");
  EXPECT_EQ(acks_sent(5), (std::vector<int>{0, 1, 1, 0, 0}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              trace("Datos recibidos seq: 0 | size: 3 bytes"),
                              trace("Datos recibidos seq: 1 | size: 2 bytes"),
                              trace("Paquete duplicado seq: 1 (esperado: 0) - re-ACK"),
                              trace("Datos recibidos seq: 0 | size: 2 bytes"),
                              trace("FIN recibido - transferencia completa"),
                          }));
  for (double t : net.timeouts()) EXPECT_DOUBLE_EQ(t, 10.0);
}

TEST_F(SnwReceiver, FirstDataNumberedOneIsADuplicate) {
  data(1, "zz");
  EXPECT_EQ(receive(), ReceiveOutcome::timed_out);
  EXPECT_EQ(written(), "");
  EXPECT_EQ(acks_sent(1), std::vector<int>{1});
  EXPECT_TRUE(logs.contains(trace("Paquete duplicado seq: 1 (esperado: 0) - re-ACK")));
}

TEST_F(SnwReceiver, FinCarryingDataIsAFinAndItsPayloadIsDropped) {
  data(0, "ab");
  from_sender(build_packet(0, 0, FLAG_FIN | FLAG_DATA, as_bytes("cd")));
  EXPECT_EQ(receive(), ReceiveOutcome::completed);
  EXPECT_EQ(written(), "ab");
  EXPECT_EQ(acks_sent(2), (std::vector<int>{0, 0}));
  EXPECT_EQ(logs.count_prefix(trace("Datos recibidos")), 1u);
}

TEST_F(SnwReceiver, PacketsOfOtherKindsAreIgnoredSilently) {
  const std::vector<Bytes> others = {
      create_handshake_packet("UPLOAD", "a.txt", "snw"),
      create_ack_packet(0),
      create_ack_packet(1),
      create_error_packet("ocupado"),
      build_packet(0, 0, 0x00, as_bytes("x")),
      build_packet(0, 0, 0x20),
  };
  for (const Bytes& p : others) from_sender(p);
  data(0, "ok");
  from_sender(create_fin_packet());

  EXPECT_EQ(receive(), ReceiveOutcome::completed);
  EXPECT_EQ(written(), "ok");
  EXPECT_EQ(acks_sent(2), (std::vector<int>{0, 0}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              trace("Datos recibidos seq: 0 | size: 2 bytes"),
                              trace("FIN recibido - transferencia completa"),
                          }));
  EXPECT_EQ(engine.stats().dropped_unexpected, others.size());
}

TEST_F(SnwReceiver, UndecodableDatagramsAreTracedAndDropped) {
  const std::vector<Bytes> broken = {
      Bytes{},
      text("12345678"),
      corrupted(create_data_packet(0, as_bytes("abc"))),
      corrupted(create_fin_packet()),
  };
  for (const Bytes& b : broken) from_sender(b);
  data(0, "abc");
  from_sender(create_fin_packet());

  EXPECT_EQ(receive(), ReceiveOutcome::completed);
  EXPECT_EQ(written(), "abc");
  EXPECT_EQ(acks_sent(2), (std::vector<int>{0, 0}));
  EXPECT_EQ(logs.count(trace("Paquete corrupto descartado")), broken.size());
}

TEST_F(SnwReceiver, EmptyTransferLeavesAnEmptyFile) {
  from_sender(create_fin_packet());
  EXPECT_EQ(receive(), ReceiveOutcome::completed);
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(written(), "");
  EXPECT_EQ(acks_sent(1), std::vector<int>{0});
}

TEST_F(SnwReceiver, SilentSenderEndsWithTimeoutAndKeepsWhatWasAccepted) {
  StopAndWait quiet;  // the ERROR line does not depend on the trace
  quiet.set_clock(clock.clock());
  data(0, "abc");
  data(1, "d");
  const double start = clock.now;
  EXPECT_EQ(quiet.receive_file(out, sock, peer.endpoint(), net.hook()), ReceiveOutcome::timed_out);
  EXPECT_EQ(written(), "abcd");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{timeout_line});
  EXPECT_EQ(net.timeouts(), (std::vector<double>{10.0, 10.0, 10.0}));
  EXPECT_DOUBLE_EQ(clock.now - start, 10.0);
}

TEST_F(SnwReceiver, SilenceBeforeTheFirstDatagramLeavesAnEmptyFile) {
  EXPECT_EQ(receive(), ReceiveOutcome::timed_out);
  EXPECT_EQ(written(), "");
  EXPECT_TRUE(logs.contains(timeout_line));
}

TEST_F(SnwReceiver, SocketFailureEndsAsFailed) {
  data(0, "abc");
  net.fail();
  EXPECT_EQ(receive(), ReceiveOutcome::failed);
  EXPECT_EQ(written(), "abc");
  EXPECT_TRUE(logs.contains(timeout_line));
}

TEST_F(SnwReceiver, OtherSourcesAreIgnoredAndDoNotExtendTheWait) {
  net.deliver(create_data_packet(0, as_bytes("intruso")), kForeign, 4.0);
  net.deliver(create_fin_packet(), kForeign, 1.0);
  data(0, "real");

  EXPECT_EQ(receive(), ReceiveOutcome::timed_out);
  EXPECT_EQ(written(), "real");
  EXPECT_EQ(acks_sent(1), std::vector<int>{0});
  ASSERT_EQ(net.timeouts().size(), 4u);
  EXPECT_DOUBLE_EQ(net.timeouts()[0], 10.0);
  EXPECT_NEAR(net.timeouts()[1], 6.0, 1e-9);
  EXPECT_NEAR(net.timeouts()[2], 5.0, 1e-9);
  EXPECT_DOUBLE_EQ(net.timeouts()[3], 10.0);
  EXPECT_EQ(engine.stats().dropped_foreign, 2u);
}

TEST_F(SnwReceiver, TruncatesTheOutputFileBeforeTheFirstWait) {
  write_file(out, as_bytes("contenido anterior"));
  bool checked = false;
  const RecvHook hook = [&](double) -> Datagram {
    EXPECT_EQ(std::filesystem::file_size(out), 0u);
    checked = true;
    throw ReceiveTimeout();
  };
  EXPECT_EQ(engine.receive_file(out, sock, peer.endpoint(), hook), ReceiveOutcome::timed_out);
  EXPECT_TRUE(checked);
}

TEST_F(SnwReceiver, UncreatableOutputFileFailsBeforeAnyWait) {
  EXPECT_THROW(
      engine.receive_file(dir.file("no/such/dir/out.bin"), sock, peer.endpoint(), net.hook()),
      FileError);
  EXPECT_TRUE(net.timeouts().empty());
}

TEST_F(SnwReceiver, WriteFailurePassesOutTellsTheSenderAndTheFinIsNotAcknowledged) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  out = "/dev/full";
  from_sender(create_data_packet(0, pattern_bytes(1000)));
  from_sender(create_fin_packet());
  EXPECT_THROW(receive(), FileError);
  const auto sent = peer.drain(2, 1.0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(wire(sent[0]), create_ack_packet(0));
  ASSERT_TRUE(is_error(sent[1]));
  EXPECT_NE(as_text(sent[1].payload).find("No space left on device"), std::string::npos);
}

TEST_F(SnwReceiver, FailedAckSendPassesOutWithTheDataKept) {
  const Endpoint broadcast{"255.255.255.255", 9};
  net.deliver(create_data_packet(0, as_bytes("abc")), resolve(broadcast));
  EXPECT_THROW(engine.receive_file(out, sock, broadcast, net.hook()), SocketError);
  EXPECT_EQ(written(), "abc");
}

TEST_F(SnwReceiver, InterruptPassesOutWithTheDataKept) {
  data(0, "abc");
  net.interrupt();
  EXPECT_THROW(receive(), Interrupted);
  EXPECT_EQ(written(), "abc");
  EXPECT_FALSE(logs.contains(timeout_line));
}

// =============================================================================================
// Both halves over real UDP

TEST(SnwRoundTrip, CarriesAFileIntactOverLoopback) {
  TempDir dir;
  const Bytes content = pattern_bytes(300 * 1024 + 123, 42);
  write_file(dir.file("src.bin"), content);

  UdpSocket receiver_sock;
  receiver_sock.bind(SocketAddress{LOOPBACK, 0});
  UdpSocket sender_sock;
  sender_sock.bind(SocketAddress{LOOPBACK, 0});
  const Endpoint receiver_at = receiver_sock.local_address().to_endpoint();
  const Endpoint sender_at = sender_sock.local_address().to_endpoint();

  StopAndWait receiver;
  StopAndWait sender;
  ReceiveOutcome outcome = ReceiveOutcome::failed;
  std::exception_ptr receiver_error;
  std::thread receiving([&] {
    try {
      outcome = receiver.receive_file(dir.file("dst.bin"), receiver_sock, sender_at);
    } catch (...) {
      receiver_error = std::current_exception();
    }
  });
  std::exception_ptr sender_error;
  try {
    sender.send_file(dir.file("src.bin"), "dst.bin", receiver_at, sender_sock);
  } catch (...) {
    sender_error = std::current_exception();
  }
  receiving.join();

  ASSERT_FALSE(sender_error);
  ASSERT_FALSE(receiver_error);
  EXPECT_EQ(outcome, ReceiveOutcome::completed);
  EXPECT_EQ(read_file(dir.file("dst.bin")), content);
  EXPECT_EQ(sender.stats().acks_accepted, (content.size() + MAX_PAYLOAD - 1) / MAX_PAYLOAD);
}

}  // namespace
}  // namespace upload
