// The selective-repeat engine driven wait by wait: a scripted receive hook on a FakeClock plays
// the network, and the engine's sends land on a LoopbackPeer that the script reads back.
#include "selective_repeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "errors.hpp"
#include "file_chunks.hpp"
#include "log.hpp"
#include "packet.hpp"
#include "support/debug_threshold.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peer.hpp"
#include "support/temp_dir.hpp"

namespace upload {
namespace {

using testing::LOOPBACK;

using testing::FakeClock;
using testing::LogCapture;
using testing::LoopbackPeer;
using testing::TempDir;

std::string trace(const std::string& msg) { return "[DEBUG] SELECTIVEREPEAT - " + msg; }

// A wait that runs out returns a moment after its deadline, never before it.
constexpr double kLate = 1e-9;

const SocketAddress kOtherPort{LOOPBACK, 9};
const SocketAddress kOtherHost{0x0A000001u, 0};  // port filled in from the peer

Bytes corrupted(Bytes packet) {
  packet.back() ^= std::byte{0x40};
  return packet;
}

Bytes payload_of(std::uint64_t i) {
  return {std::byte(i >> 24), std::byte(i >> 16), std::byte(i >> 8), std::byte(i)};
}

ChunkList numbered_chunks(std::size_t n) {
  ChunkList list;
  for (std::size_t i = 0; i < n; ++i) list.push_back(i, payload_of(i));
  return list;
}

std::vector<std::uint64_t> data_seqs(const std::vector<Packet>& packets) {
  std::vector<std::uint64_t> seqs;
  for (const Packet& p : packets) {
    if (is_data(p)) seqs.push_back(p.seq);
  }
  return seqs;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::size_t fin_count(const std::vector<Packet>& packets) {
  return static_cast<std::size_t>(
      std::count_if(packets.begin(), packets.end(), [](const Packet& p) { return is_fin(p); }));
}

// ---------------------------------------------------------------------------------------------
// Window tests

struct WindowCase {
  std::uint64_t seq;
  std::uint64_t base;
  bool in_window;
  bool previous;
};

TEST(SrWindow, WindowAndPreviousWindowAcrossTheWrap) {
  const WindowCase cases[] = {
      {65530, 65530, true, true},    // base itself belongs to both
      {65535, 65530, true, false},   //
      {0, 65530, true, false},       // across the wrap
      {9, 65530, true, false},       // last of the window
      {10, 65530, false, false},     // first out of range above
      {65529, 65530, false, true},   // just below
      {65514, 65530, false, true},   // 16 below: last of the previous window
      {65513, 65530, false, false},  // 17 below
      {65535, 0, false, true},       // previous window across the wrap
      {65520, 0, false, true},       //
      {65519, 0, false, false},      //
      {15, 0, true, false},          //
      {16, 0, false, false},         //
      {65536 + 3, 0, true, false},   // an unbounded index counts by its wire number
      {3, 65536, true, false},       //
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE("seq " + std::to_string(c.seq) + " base " + std::to_string(c.base));
    EXPECT_EQ(SelectiveRepeat::_in_window(c.seq, c.base, WINDOW_SIZE), c.in_window);
    EXPECT_EQ(SelectiveRepeat::_is_previous_window(c.seq, c.base, WINDOW_SIZE), c.previous);
  }
}

// ---------------------------------------------------------------------------------------------
// Sending half

// Plays the receiver for one send_file call. Each wait of the engine runs the next scripted
// step; a step may read what the engine sent so far (collect) and answers with a datagram or
// lets the wait run out (silence). Once the script is spent, the harness either stays silent or
// acknowledges every transmission it has seen, DATA and FIN alike, in order, one per wait and
// without delay; it leaves out the numbers that the script acknowledged itself.
class SenderHarness : testing::DebugThreshold {
 public:
  using Step = std::function<Datagram(double timeout)>;

  SenderHarness() {
    engine.set_clock([this] {
      ++clock_reads;
      return clock.now;
    });
  }

  void run(const ChunkList& chunks) { run(&chunks, ""); }
  void run(const ChunkList* chunks, const std::string& filepath) {
    engine.send_file(filepath, "name", peer.endpoint(), sock, chunks, hook(), observer);
    collect();
  }

  RecvHook hook() {
    return [this](double timeout) {
      waits.push_back(timeout);
      reads_at_wait.push_back(clock_reads);
      if (!script.empty()) {
        Step step = std::move(script.front());
        script.pop_front();
        return step(timeout);
      }
      return fallback(timeout);
    };
  }

  // What the engine sent since the last call, also kept in `sent`.
  std::vector<Packet> collect(std::size_t at_least = 0) {
    std::vector<Packet> fresh = peer.drain(at_least);
    sent.insert(sent.end(), fresh.begin(), fresh.end());
    return fresh;
  }

  // An ACK from the receiver; the harness will not acknowledge that number again.
  Datagram ack(std::uint64_t n) {
    answered.insert(n);
    return peer.from_peer(create_ack_packet(n));
  }
  Datagram from_peer(const Bytes& bytes) const { return peer.from_peer(bytes); }

  [[noreturn]] void silence(double timeout) {
    clock.advance(timeout + kLate);
    throw ReceiveTimeout();
  }

  Datagram fallback(double timeout) {
    if (!answer_after_script) silence(timeout);
    collect();
    for (; seen < sent.size(); ++seen) {
      const Packet& p = sent[seen];
      if (is_fin(p)) {
        pending.push_back(0);
      } else if (is_data(p) && answered.count(p.seq) == 0) {
        pending.push_back(p.seq);
      }
    }
    if (pending.empty()) silence(timeout);
    const std::uint64_t n = pending.front();
    pending.pop_front();
    return peer.from_peer(create_ack_packet(n));
  }

  bool traced(const std::string& msg) const { return logs.contains(trace(msg)); }
  std::vector<std::string> traces_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : logs.lines()) {
      if (line.rfind(trace(prefix), 0) == 0) out.push_back(line);
    }
    return out;
  }

  FakeClock clock;
  int clock_reads = 0;
  LoopbackPeer peer;
  UdpSocket sock;
  SelectiveRepeat engine{true};
  LogCapture logs;
  std::deque<Step> script;
  bool answer_after_script = true;
  std::vector<Packet> sent;
  std::vector<double> waits;
  std::vector<int> reads_at_wait;
  std::deque<std::uint64_t> pending;
  std::set<std::uint64_t> answered;
  std::size_t seen = 0;
  ProgressObserver* observer = nullptr;  // given to send_file
};

TEST(SrSender, FillsTheWindowBeforeTheFirstWaitAndSlidesOnTheAckOfBase) {
  SenderHarness h;
  h.script.push_back([&](double) {
    EXPECT_EQ(data_seqs(h.collect(16)), range(0, 16));
    return h.ack(0);
  });
  h.script.push_back([&](double t) {
    EXPECT_EQ(data_seqs(h.collect(1)), range(16, 17)) << "index 16 only after the ACK of 0";
    return h.fallback(t);
  });
  h.run(numbered_chunks(17));

  EXPECT_TRUE(h.traced("Archivo dividido en 17 chunks de hasta 1409 bytes"));
  const auto sends = h.traces_starting("SR send");
  ASSERT_EQ(sends.size(), 17u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(sends[i], trace("SR send seq=" + std::to_string(i) + " base=0"));
  }
  EXPECT_EQ(sends[16], trace("SR send seq=16 base=1"));
  EXPECT_EQ(data_seqs(h.sent), range(0, 17)) << "nothing resent";
  EXPECT_EQ(fin_count(h.sent), 1u);
  EXPECT_TRUE(h.traced("FIN ACK recibido"));
}

TEST(SrSender, AcknowledgementsOutOfOrder) {
  SenderHarness h;
  h.script.push_back([&](double) {
    EXPECT_EQ(data_seqs(h.collect(16)), range(0, 16));
    return h.ack(3);
  });
  h.script.push_back([&](double) {
    EXPECT_TRUE(h.traced("SR ack seq=3 (base=0)"));
    EXPECT_TRUE(h.collect().empty()) << "base stays at 0, so the window stays full";
    return h.ack(0);
  });
  h.script.push_back([&](double) {
    EXPECT_EQ(data_seqs(h.collect(1)), range(16, 17));
    return h.ack(1);
  });
  h.script.push_back([&](double) {
    EXPECT_EQ(data_seqs(h.collect(1)), range(17, 18));
    return h.ack(2);
  });
  h.script.push_back([&](double t) {
    EXPECT_TRUE(h.traced("SR ack seq=2 (base=2)"));
    EXPECT_EQ(data_seqs(h.collect(2)), range(18, 20)) << "the ACK of 2 slid base over 3 to 4";
    return h.fallback(t);
  });
  h.run(numbered_chunks(20));

  EXPECT_EQ(h.script.size(), 0u);
  EXPECT_TRUE(h.traced("SR send seq=16 base=1"));
  EXPECT_TRUE(h.traced("SR send seq=17 base=2"));
  EXPECT_TRUE(h.traced("SR send seq=18 base=4"));
  EXPECT_TRUE(h.traced("SR send seq=19 base=4"));
  EXPECT_EQ(h.engine.stats().acks_accepted, 20u);
}

TEST(SrSender, SecondAckOfAnIndexIsDroppedWithoutTraceOrSample) {
  SenderHarness h;
  h.script.push_back([&](double) {
    h.clock.advance(0.1);
    return h.ack(1);
  });
  h.script.push_back([&](double) { return h.ack(1); });  // above base, not yet slid past
  h.script.push_back([&](double) { return h.ack(0); });
  h.script.push_back([&](double) { return h.ack(0); });  // below base after the slide
  h.script.push_back([&](double t) {
    EXPECT_EQ(h.logs.count_prefix(trace("Nuevo RTO")), 2u);
    EXPECT_EQ(h.logs.count(trace("SR ack seq=1 (base=0)")), 1u);
    EXPECT_EQ(h.logs.count(trace("SR ack seq=0 (base=0)")), 1u);
    EXPECT_NEAR(h.engine.timeout(), 0.975, 1e-9) << "two samples of 0.1 s, no more";
    return h.fallback(t);
  });
  h.run(numbered_chunks(3));

  EXPECT_EQ(h.engine.stats().acks_accepted, 3u);
  EXPECT_EQ(h.engine.stats().dropped_unexpected, 2u);
  EXPECT_EQ(data_seqs(h.sent), range(0, 3));
}

TEST(SrSender, StaleAckDoesNotAcknowledgeThePacketNowInItsSlot) {
  SenderHarness h;
  h.script.push_back([&](double) {
    h.collect(16);
    return h.ack(0);
  });
  h.script.push_back([&](double) {
    EXPECT_EQ(data_seqs(h.collect(1)), range(16, 17));
    return h.ack(0);  // index 16 went out in the place that index 0 had
  });
  h.script.push_back([&](double t) {
    EXPECT_EQ(h.logs.count_prefix(trace("SR ack")), 1u);
    EXPECT_EQ(h.engine.stats().acks_accepted, 1u);
    return h.fallback(t);
  });
  h.run(numbered_chunks(17));
  EXPECT_EQ(h.logs.count(trace("SR ack seq=16 (base=16)")), 1u);
  EXPECT_EQ(data_seqs(h.sent), range(0, 17));
}

TEST(SrSender, AckNumbersWrapWithTheIndices) {
  constexpr std::uint64_t kTotal = 65536 + 20;
  SenderHarness h;
  h.engine.verbose = false;  // no trace for the first 65536
  for (std::uint64_t i = 0; i < 65536; ++i) {
    h.script.push_back([&](double t) { return h.fallback(t); });
  }
  h.script.push_back([&](double) {
    EXPECT_EQ(h.engine.stats().acks_accepted, 65536u);
    h.engine.verbose = true;
    // 65535 was acknowledged already; its number must not reach index 65551, in flight now.
    return h.from_peer(create_ack_packet(65535));
  });
  h.script.push_back([&](double t) {
    EXPECT_EQ(h.logs.count_prefix(trace("SR ack")), 0u);
    return h.fallback(t);  // the ACK of index 65536, numbered 0
  });
  h.script.push_back([&](double t) {
    EXPECT_TRUE(h.traced("SR ack seq=65536 (base=65536)"));
    return h.fallback(t);
  });
  h.run(numbered_chunks(kTotal));

  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 0; i < kTotal; ++i) expected.push_back(i % 65536);
  EXPECT_EQ(data_seqs(h.sent), expected);
  EXPECT_EQ(h.engine.stats().acks_accepted, kTotal);
  EXPECT_EQ(h.engine.stats().dropped_unexpected, 1u);
  EXPECT_EQ(fin_count(h.sent), 1u);
}

TEST(SrSender, AckNamingNoIndexInFlightIsDropped) {
  struct Case {
    const char* what;
    std::size_t chunks;
    std::uint64_t ack;
  };
  const Case cases[] = {
      {"index not yet sent", 20, 16},
      {"number equal to total", 3, 3},
      {"far above the window", 20, 40},
      {"number just below base", 20, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SenderHarness h;
    h.script.push_back([&](double) {
      h.collect(std::min<std::size_t>(c.chunks, WINDOW_SIZE));
      return h.from_peer(create_ack_packet(c.ack));
    });
    h.script.push_back([&](double t) {
      EXPECT_EQ(h.logs.count_prefix(trace("SR ack")), 0u);
      EXPECT_EQ(h.logs.count_prefix(trace("Nuevo RTO")), 0u);
      EXPECT_DOUBLE_EQ(h.engine.timeout(), 0.5);
      EXPECT_EQ(h.engine.stats().dropped_unexpected, 1u);
      EXPECT_TRUE(h.collect().empty());
      return h.fallback(t);
    });
    h.run(numbered_chunks(c.chunks));
    EXPECT_EQ(data_seqs(h.sent), range(0, c.chunks));
    EXPECT_EQ(h.engine.stats().acks_accepted, c.chunks);
  }
}

TEST(SrSender, AckWithFurtherFlagsStillCounts) {
  SenderHarness h;
  h.script.push_back(
      [&](double) { return h.from_peer(build_packet(9, 0, FLAG_ACK | FLAG_DATA | FLAG_FIN)); });
  h.script.push_back([&](double t) {
    EXPECT_TRUE(h.traced("SR ack seq=0 (base=0)")) << "only the ACK bit and the ack field count";
    return h.fallback(t);
  });
  h.run(numbered_chunks(2));
  EXPECT_EQ(data_seqs(h.sent), range(0, 2));
}

TEST(SrSender, LostAckIsResentAndTheLateAckGivesAShortSample) {
  SenderHarness h;
  h.script.push_back([&](double t) -> Datagram { h.silence(t); });
  h.script.push_back([&](double) {
    EXPECT_EQ(data_seqs(h.collect(2)), (std::vector<std::uint64_t>{0, 0}));
    EXPECT_TRUE(h.traced("SR timeout seq=0 -> resend (1/20)"));
    h.clock.advance(0.001);  // the ACK of the first copy, just after the resend
    return h.ack(0);
  });
  h.run(numbered_chunks(1));

  EXPECT_TRUE(h.traced("Nuevo RTO: 0.874s (RTT=0.001s)"));
  EXPECT_TRUE(h.traced("SR ack seq=0 (base=0)"));
  EXPECT_EQ(h.engine.stats().resends, 1u);
  EXPECT_EQ(h.engine.stats().data_packets_sent, 2u);
  EXPECT_EQ(fin_count(h.sent), 1u);
}

TEST(SrSender, PacketNeverAcknowledgedFailsAtItsTwentyFirstExpiry) {
  SenderHarness h;
  h.answer_after_script = false;
  h.script.push_back([&](double) { return h.ack(0); });
  h.script.push_back([&](double) { return h.ack(2); });
  try {
    h.run(numbered_chunks(3));
    ADD_FAILURE() << "send_file returned";
  } catch (const DeliveryError& e) {
    EXPECT_STREQ(e.what(), "No se pudo entregar el paquete seq: 1 tras 20 intentos");
  }
  h.collect();

  std::vector<std::string> expected;
  for (int n = 1; n <= 20; ++n) {
    expected.push_back(trace("SR timeout seq=1 -> resend (" + std::to_string(n) + "/20)"));
  }
  EXPECT_EQ(h.traces_starting("SR timeout"), expected);
  auto seqs = data_seqs(h.sent);
  EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 1u), 21) << "first send and 20 resends";
  EXPECT_EQ(h.engine.stats().resends, 20u);
  EXPECT_EQ(fin_count(h.sent), 0u);
  EXPECT_FALSE(h.traced("FIN enviado"));
}

TEST(SrSender, ExpiryPassResendsEveryExpiredPacketWithOneTimeStamp) {
  SenderHarness h;
  const Bytes junk = corrupted(create_ack_packet(5));
  // Index 0 answered after 0.2 s: the timeout becomes 0.725 s and index 16 goes out then.
  h.script.push_back([&](double) {
    h.clock.advance(0.2);
    return h.ack(0);
  });
  // At 0.8 s, 1 to 15 are 0.8 s old, 16 only 0.6 s.
  h.script.push_back([&](double) {
    EXPECT_EQ(data_seqs(h.collect(17)), range(0, 17));
    EXPECT_NEAR(h.engine.timeout(), 0.725, 1e-9);
    h.clock.advance(0.6);
    return h.from_peer(junk);
  });
  // All fifteen resent in that pass, stamped 0.8 s; at 1.524 s none of them is due.
  h.script.push_back([&](double) {
    EXPECT_EQ(data_seqs(h.collect(15)), range(1, 16));
    EXPECT_EQ(h.logs.count_prefix(trace("SR timeout")), 15u);
    EXPECT_FALSE(h.traced("SR timeout seq=16 -> resend (1/20)"));
    h.clock.advance(0.724);
    return h.from_peer(junk);
  });
  // At 1.526 s they all are, together.
  h.script.push_back([&](double) {
    EXPECT_EQ(data_seqs(h.collect(1)), range(16, 17));
    h.clock.advance(0.002);
    return h.from_peer(junk);
  });
  h.script.push_back([&](double t) {
    EXPECT_EQ(data_seqs(h.collect(15)), range(1, 16));
    for (int i = 1; i < 16; ++i) {
      EXPECT_TRUE(h.traced("SR timeout seq=" + std::to_string(i) + " -> resend (2/20)")) << i;
    }
    return h.fallback(t);
  });
  h.run(numbered_chunks(17));

  // The pass reads the clock once whether it resends fifteen packets or one.
  ASSERT_GE(h.reads_at_wait.size(), 5u);
  const int fifteen_resent = h.reads_at_wait[2] - h.reads_at_wait[1];
  const int one_resent = h.reads_at_wait[3] - h.reads_at_wait[2];
  const int fifteen_again = h.reads_at_wait[4] - h.reads_at_wait[3];
  EXPECT_EQ(fifteen_resent, one_resent);
  EXPECT_EQ(fifteen_again, one_resent);
}

TEST(SrSender, PacketsAreNumberedByPositionNotByChunkNumber) {
  SenderHarness h;
  ChunkList chunks;
  chunks.push_back(7, as_bytes("a"));
  chunks.push_back(7, as_bytes("bb"));
  chunks.push_back(3, as_bytes("ccc"));
  h.run(chunks);

  const auto seqs = data_seqs(h.sent);
  ASSERT_EQ(seqs, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(as_text(h.sent[0].payload), "a");
  EXPECT_EQ(as_text(h.sent[1].payload), "bb");
  EXPECT_EQ(as_text(h.sent[2].payload), "ccc");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(h.sent[i].ack, 0u);
}

TEST(SrSender, ReadsTheFileWhenGivenNoChunkList) {
  TempDir dir;
  const Bytes content = testing::pattern_bytes(3000);
  testing::write_file(dir.file("src"), content);
  SenderHarness h;
  h.run(nullptr, dir.file("src"));

  EXPECT_TRUE(h.traced("Archivo dividido en 3 chunks de hasta 1409 bytes"));
  Bytes joined;
  for (const Packet& p : h.sent) {
    if (is_data(p)) joined.insert(joined.end(), p.payload.begin(), p.payload.end());
  }
  EXPECT_EQ(joined, content);
}

TEST(SrSender, UnreadableFileFailsBeforeAnythingIsSent) {
  TempDir dir;
  SenderHarness h;
  EXPECT_THROW(h.run(nullptr, dir.file("missing")), FileError);
  EXPECT_TRUE(h.sent.empty());
  EXPECT_TRUE(h.waits.empty());
}

TEST(SrSender, EmptyListGoesStraightToTheFinClose) {
  SenderHarness h;
  h.run(ChunkList{});
  EXPECT_TRUE(h.traced("Archivo dividido en 0 chunks de hasta 1409 bytes"));
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_TRUE(is_fin(h.sent[0]));
  EXPECT_TRUE(h.traced("FIN ACK recibido"));
}

TEST(SrSender, LateDataAckEndsTheFinClose) {
  SenderHarness h;
  h.answer_after_script = false;
  h.script.push_back([&](double) { return h.ack(0); });
  h.script.push_back([&](double) { return h.ack(1); });
  h.script.push_back([&](double) { return h.ack(1); });  // a late second ACK, not the FIN's
  h.run(numbered_chunks(2));

  EXPECT_EQ(fin_count(h.sent), 1u);
  EXPECT_EQ(h.logs.count(trace("FIN enviado")), 1u);
  EXPECT_TRUE(h.traced("FIN ACK recibido"));
}

TEST(SrSender, StrayDatagramsCauseNoExtraSends) {
  SenderHarness h;
  const SocketAddress other_host{kOtherHost.ip, h.peer.address().port};
  const Bytes ack0 = create_ack_packet(0);
  const auto arrive = [&](Datagram d) {
    h.script.push_back([&h, d](double) {
      h.clock.advance(0.01);
      return d;
    });
  };
  arrive(Datagram::of(ack0, kOtherPort));  // foreign: as though it had not arrived
  arrive(Datagram::of(ack0, other_host));
  arrive(h.from_peer(corrupted(ack0)));  // the rest come from the peer and end the wait
  arrive(h.from_peer(Bytes(ack0.begin(), ack0.begin() + 5)));
  arrive(h.from_peer(create_data_packet(0, as_bytes("x"))));
  arrive(h.from_peer(create_error_packet("no")));
  arrive(h.from_peer(create_handshake_packet("UPLOAD", "f", "sr")));
  h.script.push_back([&](double t) {
    EXPECT_EQ(data_seqs(h.collect(3)), range(0, 3));
    EXPECT_EQ(h.logs.count_prefix(trace("SR ack")), 0u);
    return h.fallback(t);
  });
  h.run(numbered_chunks(3));

  ASSERT_GE(h.waits.size(), 8u);
  // Every wait, after a stray or an answer alike, runs to the first packet's expiry.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(h.waits[i], 0.5 - 0.01 * static_cast<double>(i), 1e-9) << "wait " << i;
  }
  EXPECT_EQ(data_seqs(h.sent), range(0, 3));
  EXPECT_EQ(h.engine.stats().resends, 0u);
  EXPECT_EQ(h.engine.stats().dropped_foreign, 2u);
  EXPECT_EQ(h.engine.stats().dropped_corrupt, 2u);
  EXPECT_EQ(h.engine.stats().dropped_unexpected, 3u);
}

TEST(SrSender, FailuresOfTheWait) {
  {
    SCOPED_TRACE("a socket failure is a wait without an answer");
    SenderHarness h;
    h.script.push_back([](double) -> Datagram { throw SocketError("error al recibir"); });
    h.run(numbered_chunks(2));
    EXPECT_EQ(data_seqs(h.sent), range(0, 2));
    EXPECT_EQ(fin_count(h.sent), 1u);
  }
  {
    SCOPED_TRACE("an interrupt passes, and no FIN follows");
    SenderHarness h;
    h.script.push_back([](double) -> Datagram { throw Interrupted(); });
    EXPECT_THROW(h.run(numbered_chunks(2)), Interrupted);
    EXPECT_EQ(fin_count(h.collect()), 0u);
  }
  {
    SCOPED_TRACE("any other failure of the hook passes");
    SenderHarness h;
    h.script.push_back([](double) -> Datagram { throw std::runtime_error("hook"); });
    EXPECT_THROW(h.run(numbered_chunks(2)), std::runtime_error);
    EXPECT_EQ(fin_count(h.collect()), 0u);
  }
}

TEST(SrSender, UnusableDestinationFailsBeforeAnythingIsSent) {
  SenderHarness h;
  const ChunkList chunks = numbered_chunks(2);
  EXPECT_THROW(
      h.engine.send_file("", "name", Endpoint{"127.0.0.1", 70000}, h.sock, &chunks, h.hook()),
      SocketError);
  EXPECT_TRUE(h.collect().empty());
}

// Progress reports: one before the first packet, one per accepted ACK, one per resend, with the
// counts of what the receiver saw.
TEST(SrSender, ProgressReportsMatchWhatThePeerReceived) {
  struct Case {
    const char* what;
    std::size_t chunks;
    std::function<void(SenderHarness&)> script;  // then the harness acknowledges the rest
    std::uint64_t resends;
  };
  const Case cases[] = {
      {"every ack on time", 20, [](SenderHarness&) {}, 0},
      {"one index lost once", 3,
       [](SenderHarness& h) {
         h.script.push_back([&h](double) { return h.ack(0); });
         h.script.push_back([&h](double) { return h.ack(2); });
         h.script.push_back([&h](double t) -> Datagram { h.silence(t); });
       },
       1},
      {"whole window expires", 3,
       [](SenderHarness& h) { h.script.push_back([&h](double t) -> Datagram { h.silence(t); }); },
       3},
      {"empty list", 0, [](SenderHarness&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SenderHarness h;
    struct Log : ProgressObserver {
      explicit Log(SenderHarness& h) : h(h) {}
      void on_progress(const TransferProgress& p) override {
        if (reports.empty()) sent_before_first = h.collect().size();
        reports.push_back(p);
      }
      SenderHarness& h;
      std::vector<TransferProgress> reports;
      std::size_t sent_before_first = 0;
    } progress(h);
    h.observer = &progress;
    c.script(h);
    const ChunkList chunks = numbered_chunks(c.chunks);
    h.run(chunks);

    const auto& r = progress.reports;
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(progress.sent_before_first, 0u) << "the first report comes before any packet";
    EXPECT_EQ(r[0].acked_bytes, 0u);
    EXPECT_EQ(r[0].packets_sent, 0u);
    EXPECT_EQ(r[0].resends, 0u);
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].total_bytes, chunks.total_bytes());
      if (i == 0) continue;
      EXPECT_GE(r[i].acked_bytes, r[i - 1].acked_bytes) << "report " << i;
      EXPECT_GE(r[i].packets_sent, r[i - 1].packets_sent) << "report " << i;
      EXPECT_GE(r[i].resends, r[i - 1].resends) << "report " << i;
    }
    EXPECT_EQ(r.back().acked_bytes, chunks.total_bytes());
    EXPECT_EQ(r.size(), 1 + c.chunks + c.resends) << "one per ACK and one per resend";
    EXPECT_DOUBLE_EQ(r.back().timeout, h.engine.timeout());

    const std::size_t data_seen = data_seqs(h.sent).size();
    EXPECT_EQ(r.back().packets_sent, data_seen);
    EXPECT_EQ(r.back().resends, data_seen - c.chunks);
    EXPECT_EQ(r.back().resends, c.resends);
  }
}

// ---------------------------------------------------------------------------------------------
// Receiving half

// Plays the sender for one receive_file call: each wait of the engine takes the next scripted
// datagram, and the ACKs land on `sender`. Once the script is spent the sender is silent.
class ReceiverHarness : testing::DebugThreshold {
 public:
  using Step = std::function<Datagram(double timeout)>;

  ReceiverHarness() { engine.set_clock(clock.clock()); }

  ReceiveOutcome run() { return engine.receive_file(out, sock, sender.endpoint(), hook()); }

  RecvHook hook() {
    return [this](double timeout) -> Datagram {
      waits.push_back(timeout);
      if (script.empty()) {
        clock.advance(timeout + kLate);
        throw ReceiveTimeout();
      }
      Step step = std::move(script.front());
      script.pop_front();
      return step(timeout);
    };
  }

  ReceiverHarness& arrive(Bytes bytes, SocketAddress source) {
    script.push_back([d = Datagram::of(bytes, source)](double) { return d; });
    return *this;
  }
  ReceiverHarness& raw(Bytes bytes) { return arrive(std::move(bytes), sender.address()); }
  ReceiverHarness& data(std::uint64_t seq, std::string_view payload) {
    return raw(create_data_packet(seq, as_bytes(payload)));
  }
  ReceiverHarness& fin(std::uint64_t seq = 0) { return raw(build_packet(seq, 0, FLAG_FIN)); }
  ReceiverHarness& silence(int waits_of_nothing) {
    for (int i = 0; i < waits_of_nothing; ++i) {
      script.push_back([this](double t) -> Datagram {
        clock.advance(t + kLate);
        throw ReceiveTimeout();
      });
    }
    return *this;
  }
  ReceiverHarness& fail_with(std::function<void()> thrower) {
    script.push_back([thrower](double) -> Datagram {
      thrower();
      throw std::logic_error("unreachable");
    });
    return *this;
  }

  // The ACK numbers that reached the sender, in order; every reply must be a bare ACK.
  std::vector<std::uint64_t> acks() {
    std::vector<std::uint64_t> numbers;
    for (const Packet& p : sender.drain()) {
      EXPECT_EQ(p.flags, FLAG_ACK);
      EXPECT_EQ(p.seq, 0u);
      EXPECT_TRUE(p.payload.empty());
      numbers.push_back(p.ack);
    }
    return numbers;
  }
  std::string written() const { return std::string(as_text(testing::read_file(out))); }
  std::vector<std::string> traces() const { return logs.lines(); }
  bool traced(const std::string& msg) const { return logs.contains(trace(msg)); }

  FakeClock clock;
  LoopbackPeer sender;
  UdpSocket sock;
  SelectiveRepeat engine{true};
  LogCapture logs;
  TempDir dir;
  std::string out = dir.file("out.bin");
  std::deque<Step> script;
  std::vector<double> waits;
};

using Acks = std::vector<std::uint64_t>;

TEST(SrReceiver, HoldsPacketsAheadOfAGapAndWritesThemInOrder) {
  ReceiverHarness h;
  h.data(2, "cc").data(1, "b").data(0, "a").fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::completed);

  EXPECT_EQ(h.written(), "abcc");
  EXPECT_EQ(h.acks(), (Acks{2, 1, 0, 0}));
  EXPECT_EQ(h.traces(), (std::vector<std::string>{
                            trace("Iniciando recepción en " + h.out),
                            trace("Paquete 2 recibido en ventana. Enviando ACK."),
                            trace("Paquete 1 recibido en ventana. Enviando ACK."),
                            trace("Paquete 0 recibido en ventana. Enviando ACK."),
                            trace("Entregando paquete 0 al archivo."),
                            trace("Entregando paquete 1 al archivo."),
                            trace("Entregando paquete 2 al archivo."),
                            trace("FIN recibido. Enviando ACK para FIN."),
                            trace("Recepción finalizada exitosamente."),
                        }));
}

TEST(SrReceiver, DuplicatesAreAcknowledgedAgainAndWrittenOnce) {
  ReceiverHarness h;
  h.data(1, "first").data(1, "second").data(0, "zero").data(0, "again").data(1, "late");
  h.data(2, "two").fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::completed);

  EXPECT_EQ(h.written(), "zerofirsttwo") << "the first buffered copy stays";
  EXPECT_EQ(h.acks(), (Acks{1, 1, 0, 0, 1, 2, 0}));
  EXPECT_EQ(h.logs.count(trace("Paquete 1 recibido en ventana. Enviando ACK.")), 2u);
  EXPECT_TRUE(h.traced("Paquete 0 antiguo (duplicado). Re-enviando ACK."));
  EXPECT_TRUE(h.traced("Paquete 1 antiguo (duplicado). Re-enviando ACK."));
  EXPECT_EQ(h.logs.count_prefix(trace("Entregando")), 3u);
}

TEST(SrReceiver, ClassifiesByDistanceFromExpectedBase) {
  struct Case {
    std::uint64_t seq;
    std::string trace;
    bool acked;
  };
  const Case cases[] = {
      {15, "Paquete 15 recibido en ventana. Enviando ACK.", true},
      {16, "Paquete 16 fuera de rango. Ignorado.", false},
      {65519, "Paquete 65519 fuera de rango. Ignorado.", false},
      {65520, "Paquete 65520 antiguo (duplicado). Re-enviando ACK.", true},
      {65535, "Paquete 65535 antiguo (duplicado). Re-enviando ACK.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    ReceiverHarness h;
    h.data(c.seq, "x").fin(3);
    EXPECT_EQ(h.run(), ReceiveOutcome::completed);
    EXPECT_TRUE(h.traced(c.trace));
    EXPECT_EQ(h.acks(), (c.acked ? Acks{c.seq, 3} : Acks{3}));
    EXPECT_EQ(h.written(), "") << "nothing in order, nothing written";
  }
}

TEST(SrReceiver, WindowFollowsTheNumbersAcrossTheWrap) {
  constexpr std::uint64_t kBefore = 65530;
  ReceiverHarness h;
  h.engine.verbose = false;  // 65530 packets need no trace
  std::uint64_t next = 0;
  const auto in_order = [&](double) {
    const std::uint64_t i = next++;
    return h.sender.from_peer(create_data_packet(i, payload_of(i)));
  };
  for (std::uint64_t i = 0; i < kBefore; ++i) h.script.push_back(in_order);
  h.script.push_back([&](double) {
    h.sender.drain();  // the bulk's ACKs, many of them lost to the socket's buffer
    h.engine.verbose = true;
    return h.sender.from_peer(create_data_packet(65536 + 9, payload_of(65536 + 9)));
  });
  h.raw(create_data_packet(10, as_bytes("out of range")));
  h.raw(create_data_packet(65514, as_bytes("old")));
  h.raw(create_data_packet(65513, as_bytes("out of range")));
  for (std::uint64_t i = kBefore; i < 65536 + 9; ++i) h.raw(create_data_packet(i, payload_of(i)));
  h.raw(create_data_packet(65536 + 10, payload_of(65536 + 10)));
  h.fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::completed);

  EXPECT_TRUE(h.traced("Paquete 9 recibido en ventana. Enviando ACK."));
  EXPECT_TRUE(h.traced("Paquete 10 fuera de rango. Ignorado."));
  EXPECT_TRUE(h.traced("Paquete 65514 antiguo (duplicado). Re-enviando ACK."));
  EXPECT_TRUE(h.traced("Paquete 65513 fuera de rango. Ignorado."));
  EXPECT_TRUE(h.traced("Entregando paquete 65535 al archivo."));
  EXPECT_TRUE(h.traced("Entregando paquete 0 al archivo."));
  EXPECT_TRUE(h.traced("Paquete 10 recibido en ventana. Enviando ACK."))
      << "after the wrap, 10 is in the window";
  Acks expected = {9, 65514};
  for (std::uint64_t i = kBefore; i < 65536 + 9; ++i) expected.push_back(i % 65536);
  expected.push_back(10);
  expected.push_back(0);
  EXPECT_EQ(h.acks(), expected);

  const Bytes written = testing::read_file(h.out);
  ASSERT_EQ(written.size(), 4u * (65536 + 11));
  for (std::uint64_t i = 0; i < 65536 + 11; ++i) {
    if (!std::equal(written.begin() + 4 * i, written.begin() + 4 * i + 4, payload_of(i).begin())) {
      ADD_FAILURE() << "payload of index " << i << " out of place";
      break;
    }
  }
}

TEST(SrReceiver, FinEndsTheTransferWhateverWaitsBehindAGap) {
  ReceiverHarness h;
  h.data(0, "a").data(2, "c").data(3, "d").fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::completed);
  EXPECT_EQ(h.written(), "a");
  EXPECT_EQ(h.acks(), (Acks{0, 2, 3, 0}));
}

TEST(SrReceiver, FinWithDataIsAFinAnsweredWithItsOwnNumber) {
  ReceiverHarness h;
  h.raw(build_packet(7, 0, FLAG_FIN | FLAG_DATA, as_bytes("xyz")));
  EXPECT_EQ(h.run(), ReceiveOutcome::completed);
  EXPECT_EQ(h.written(), "");
  EXPECT_EQ(h.acks(), (Acks{7}));
  EXPECT_TRUE(h.traced("FIN recibido. Enviando ACK para FIN."));
}

TEST(SrReceiver, EmptyPayloadIsDeliveredLikeAnyOther) {
  ReceiverHarness h;
  h.data(0, "").data(1, "x").fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::completed);
  EXPECT_EQ(h.written(), "x");
  EXPECT_EQ(h.acks(), (Acks{0, 1, 0}));
  EXPECT_TRUE(h.traced("Entregando paquete 0 al archivo."));
  EXPECT_TRUE(h.traced("Entregando paquete 1 al archivo."));
}

TEST(SrReceiver, UndecodableIsTracedAndOtherKindsAreDroppedSilently) {
  ReceiverHarness h;
  h.raw(corrupted(create_data_packet(0, as_bytes("bad"))));
  h.raw(Bytes(4, std::byte{1}));
  h.raw(create_ack_packet(0));
  h.raw(create_handshake_packet("UPLOAD", "f", "sr"));
  h.raw(create_error_packet("no"));
  h.raw(build_packet(0, 0, 0, as_bytes("no flags")));
  h.data(0, "ok").fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::completed);

  EXPECT_EQ(h.written(), "ok");
  EXPECT_EQ(h.acks(), (Acks{0, 0}));
  EXPECT_EQ(h.traces(), (std::vector<std::string>{
                            trace("Iniciando recepción en " + h.out),
                            trace("Paquete corrupto. Se droppeó el paquete."),
                            trace("Paquete corrupto. Se droppeó el paquete."),
                            trace("Paquete 0 recibido en ventana. Enviando ACK."),
                            trace("Entregando paquete 0 al archivo."),
                            trace("FIN recibido. Enviando ACK para FIN."),
                            trace("Recepción finalizada exitosamente."),
                        }));
}

TEST(SrReceiver, DatagramsFromOthersAreIgnored) {
  ReceiverHarness h;
  const SocketAddress other_host{kOtherHost.ip, h.sender.address().port};
  h.arrive(create_data_packet(0, as_bytes("intruder")), kOtherPort);
  h.arrive(create_data_packet(0, as_bytes("intruder")), other_host);
  h.arrive(create_fin_packet(), kOtherPort);
  h.data(0, "real").fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::completed);

  EXPECT_EQ(h.written(), "real");
  EXPECT_EQ(h.acks(), (Acks{0, 0}));
  EXPECT_EQ(h.engine.stats().dropped_foreign, 3u);
  EXPECT_EQ(h.logs.count_prefix(trace("Paquete 0")), 1u);
}

TEST(SrReceiver, EndsAfterTenSecondsWithoutTheSender) {
  ReceiverHarness h;
  const double start = h.clock.now;
  EXPECT_EQ(h.run(), ReceiveOutcome::timed_out);

  ASSERT_EQ(h.waits.size(), 20u);
  for (double w : h.waits) EXPECT_NEAR(w, 0.5, 1e-6);
  EXPECT_NEAR(h.clock.now - start, 10.0, 1e-6);
  EXPECT_TRUE(h.traced("Timeout esperando datos del emisor"));
  EXPECT_FALSE(h.traced("Recepción finalizada exitosamente."));
  EXPECT_EQ(h.written(), "");
}

TEST(SrReceiver, EachDatagramFromTheSenderRestartsTheTenSeconds) {
  ReceiverHarness h;
  h.engine._update_rto(0.1);  // waits of 0.8 s do not divide 10 s
  h.silence(12);
  h.script.push_back([&](double) {
    h.clock.advance(0.1);
    return h.sender.from_peer(create_data_packet(0, as_bytes("a")));
  });
  const double start = h.clock.now;
  EXPECT_EQ(h.run(), ReceiveOutcome::timed_out);

  EXPECT_NEAR(h.clock.now - start, 9.7 + 10.0, 1e-6);
  ASSERT_EQ(h.waits.size(), 13u + 13u);
  for (std::size_t i = 13; i < 25; ++i) EXPECT_NEAR(h.waits[i], 0.8, 1e-9) << i;
  EXPECT_NEAR(h.waits.back(), 0.4, 1e-6) << "the last wait ends at the deadline";
  EXPECT_EQ(h.written(), "a");
}

TEST(SrReceiver, ForeignDatagramsDoNotRestartTheTenSeconds) {
  ReceiverHarness h;
  h.engine._update_rto(0.1);
  h.silence(12);
  h.script.push_back([&](double) {
    h.clock.advance(0.1);
    return Datagram::of(create_data_packet(0, as_bytes("a")), kOtherPort);
  });
  const double start = h.clock.now;
  EXPECT_EQ(h.run(), ReceiveOutcome::timed_out);
  EXPECT_NEAR(h.clock.now - start, 10.0, 1e-6);
  EXPECT_TRUE(h.acks().empty());
}

TEST(SrReceiver, OutcomeOfEveryWayOut) {
  struct Case {
    const char* what;
    std::function<void(ReceiverHarness&)> script;
    ReceiveOutcome outcome;
    std::string last_trace;
  };
  const Case cases[] = {
      {"FIN", [](ReceiverHarness& h) { h.fin(); }, ReceiveOutcome::completed,
       "Recepción finalizada exitosamente."},
      {"silent sender", [](ReceiverHarness&) {}, ReceiveOutcome::timed_out,
       "Timeout esperando datos del emisor"},
      {"socket failure",
       [](ReceiverHarness& h) { h.fail_with([] { throw SocketError("error al recibir: boom"); }); },
       ReceiveOutcome::failed, "Error de sistema: error al recibir: boom"},
      {"hook failure",
       [](ReceiverHarness& h) { h.fail_with([] { throw std::runtime_error("cola cerrada"); }); },
       ReceiveOutcome::failed, "Error durante la recepción: cola cerrada"},
      {"ACK send failure",
       [](ReceiverHarness& h) {
         h.script.push_back([&h](double) {
           h.sock.close();
           // A copy whose ACK is owed again, so that nothing new is written.
           return h.sender.from_peer(create_data_packet(0, as_bytes("kept")));
         });
       },
       ReceiveOutcome::failed, "Error de sistema: error al enviar: Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiverHarness h;
    h.data(0, "kept");
    c.script(h);
    EXPECT_EQ(h.run(), c.outcome);
    ASSERT_FALSE(h.traces().empty());
    EXPECT_EQ(h.traces().back(), trace(c.last_trace));
    EXPECT_EQ(h.written(), "kept") << "what was delivered is in the closed file";
  }
}

TEST(SrReceiver, WriteFailureShowsEvenThroughTheBuffer) {
  ReceiverHarness h;
  h.out = "/dev/full";
  h.data(0, "a").fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::failed);
  EXPECT_TRUE(
      h.traced("Error de sistema: No se puede escribir '/dev/full': No space left on device"));
  EXPECT_FALSE(h.traced("Recepción finalizada exitosamente."));
}

TEST(SrReceiver, OutputFileThatCannotBeCreatedFailsBeforeTheFirstWait) {
  ReceiverHarness h;
  h.out = h.dir.file("missing/out.bin");
  EXPECT_THROW(h.run(), FileError);
  EXPECT_TRUE(h.waits.empty());
  EXPECT_EQ(h.traces(), (std::vector<std::string>{trace("Iniciando recepción en " + h.out)}));
}

TEST(SrReceiver, ExistingOutputFileIsTruncated) {
  ReceiverHarness h;
  testing::write_file(h.out, as_bytes("old content that is longer"));
  h.data(0, "new").fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::completed);
  EXPECT_EQ(h.written(), "new");
}

TEST(SrReceiver, InterruptPassesWithTheFileClosed) {
  ReceiverHarness h;
  h.data(0, "kept").fail_with([] { throw Interrupted(); });
  EXPECT_THROW(h.run(), Interrupted);
  EXPECT_EQ(h.written(), "kept");
  EXPECT_FALSE(h.traced("Recepción finalizada exitosamente."));
  EXPECT_EQ(h.logs.count_prefix(trace("Error")), 0u);
}

}  // namespace
}  // namespace upload
