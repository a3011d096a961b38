// The selective-repeat engine's two halves fed datagrams and times by hand, as machines: what
// they send, when they want waking, how they end, what they count and trace. A few tests run
// the engine's own send_file and receive_file, through a scripted receive hook on a FakeClock
// with the sends landing on a LoopbackPeer, for what only the driver does.
#include "engines/selective_repeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/chunk_list.hpp"
#include "machines/selective_repeat_receiver.hpp"
#include "machines/selective_repeat_sender.hpp"
#include "seal/sha256.hpp"
#include "support/debug_threshold.hpp"
#include "support/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peer.hpp"
#include "support/machine_feed.hpp"
#include "support/sr_machine_fixture.hpp"
#include "support/temp_dir.hpp"
#include "wire/packet.hpp"

namespace upload {
namespace {

using testing::LOOPBACK;

using testing::ack_numbers;
using testing::data_seqs;
using testing::FakeClock;
using testing::LogCapture;
using testing::LoopbackPeer;
using testing::MemorySink;
using testing::Sent;
using testing::SrEngine;
using testing::TempDir;

// The full text of a log line as the tests compare it. The prefix is written out once, so a prefix
// search such as trace("SR ack") matches the start of a line, while trace() of a whole message
// matches one exact line.
std::string trace(const std::string& msg) { return "[DEBUG] SELECTIVEREPEAT - " + msg; }

// A wait that runs out returns a moment after its deadline, never before it.
constexpr double kLate = 1e-9;
constexpr double kStart = 1000.0;

// The one address the machines are built to talk to. The two below each differ from it in a single
// part, the port or the host, so a source check that compared just one of the two would let one of
// them through.
const SocketAddress kPeer{LOOPBACK, 4000};
const SocketAddress kOtherPort{LOOPBACK, 9};
const SocketAddress kOtherHost{0x0A000001u, kPeer.port};

// Flips one bit in the last byte of its own copy, so the caller's packet stays intact and the
// length does not change: what notices the damage has to look at the content. The packet must not
// be empty, since there would be no last byte to flip.
Bytes corrupted(Bytes packet) {
  packet.back() ^= std::byte{0x40};
  return packet;
}

// Four big-endian bytes of the unbounded index, not of its wire number. Index 9 gives 00 00 00 09
// and index 65545 gives 00 01 00 09, though both travel as number 9, so written output shows which
// of the two went where.
Bytes payload_of(std::uint64_t i) {
  return {std::byte(i >> 24), std::byte(i >> 16), std::byte(i >> 8), std::byte(i)};
}

// Chunk number and position agree here, and each chunk holds 4 bytes, so n chunks total 4n bytes.
ChunkList numbered_chunks(std::size_t n) {
  ChunkList list;
  for (std::size_t i = 0; i < n; ++i) list.push_back(i, payload_of(i));
  return list;
}

// Half-open: range(0, 16) is 0 to 15, and range(16, 17) is the single number 16. With from equal
// to to it is empty, which is what the rows without chunks compare against.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Counts in what a machine emitted. The packet in a Sent is optional, so it is tested before
// is_fin() reads it.
std::size_t fin_count(const std::vector<Sent>& sent) {
  return static_cast<std::size_t>(std::count_if(
      sent.begin(), sent.end(), [](const Sent& s) { return s.packet && is_fin(*s.packet); }));
}

// The same count for datagrams that crossed a real socket and were decoded by the peer, where
// there is no optional to test.
std::size_t fin_count(const std::vector<Packet>& packets) {
  return static_cast<std::size_t>(
      std::count_if(packets.begin(), packets.end(), [](const Packet& p) { return is_fin(p); }));
}

// ---------------------------------------------------------------------------------------------
// Window tests

struct WindowCase {
  // Either number may be an unbounded index; the table expects it to count modulo 65536.
  std::uint64_t seq;
  std::uint64_t base;
  // True when (seq - base) mod 65536 is 0 to 15.
  bool in_window;
  // True when (base - seq) mod 65536 is 0 to 16, so base itself counts too. A caller that must
  // tell new from old has to ask about the window first.
  bool previous;
};

// The edges follow from distances modulo 65536 with a window of 16. With base 65530, number 9 is
// (9 - 65530) mod 65536 = 15 ahead and still inside, 10 is 16 ahead and out; 65514 is 16 behind
// and still counts as previous, 65513 is 17 behind and belongs to neither. Plain comparison of the
// numbers would get the rows across the wrap wrong.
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
    // Names the row in a failure message, since both expectations below are shared by the whole
    // table.
    SCOPED_TRACE("seq " + std::to_string(c.seq) + " base " + std::to_string(c.base));
    EXPECT_EQ(SelectiveRepeat::_in_window(c.seq, c.base, WINDOW_SIZE), c.in_window);
    EXPECT_EQ(SelectiveRepeat::_is_previous_window(c.seq, c.base, WINDOW_SIZE), c.previous);
  }
}

// ---------------------------------------------------------------------------------------------
// Sending half, as a machine

// Plays the receiver of a SelectiveRepeatSender: the test says what arrives and when time
// passes; every call collects what the machine then sends, also kept in `sent`.
class SenderMachine : testing::DebugThreshold {
 public:
  // Members are initialised in the order of their declaration, so logs, engine and chunks exist
  // before machine is built from them. That order matters: the machine traces the chunk count and
  // makes its first progress report while it is being constructed, and logs has to be listening by
  // then.
  explicit SenderMachine(ChunkList list, ProgressObserver* observer = nullptr,
                         bool verified = false,
                         const std::optional<FileClaim>& declared = std::nullopt)
      : chunks(std::move(list)),
        machine(engine._context(), kPeer, chunks, verified, observer, declared) {}

  // Returns just what this call produced, while sent keeps the full history. A test can therefore
  // check the effect of one event and, at the end, the whole transfer.
  std::vector<Sent> poll() {
    std::vector<Sent> fresh = testing::poll_all(machine, now);
    sent.insert(sent.end(), fresh.begin(), fresh.end());
    return fresh;
  }
  // Delivers and polls at the same instant, so one call is one turn of a driver that got a single
  // datagram. To queue several before a poll, feed the machine directly, as the burst test does.
  std::vector<Sent> arrive(const Bytes& bytes) {
    testing::from_peer(machine, bytes, now);
    return poll();
  }
  // The same turn with a source of the test's choosing, for datagrams that do not come from kPeer.
  std::vector<Sent> arrive_from(const SocketAddress& source, const Bytes& bytes) {
    machine.on_datagram(source, bytes, now);
    return poll();
  }
  // An ACK from the receiver; answer_rest() will not acknowledge that number again.
  std::vector<Sent> ack(std::uint64_t n) {
    // Recorded by wire number, so every later copy of that number, a resend included, is also left
    // alone by answer_rest().
    answered.insert(n);
    return arrive(create_ack_packet(n));
  }
  // Wakes the machine at `at`.
  std::vector<Sent> wake(double at) {
    // Moves now as well, because poll() and later arrivals read it. Time is whatever the test
    // says; nothing checks that it goes forward.
    now = at;
    machine.on_timer(now);
    return poll();
  }
  // Lets time run to the machine's next deadline.
  std::vector<Sent> expire() { return wake(machine.next_deadline()); }

  // Until the machine ends: acknowledges every transmission sent so far, DATA and FIN alike, in
  // order and at once, leaving out the numbers the test acknowledged itself.
  void answer_rest() {
    // Each pass queues ACKs for what was newly sent, then delivers one, which may slide the window
    // and add to sent for the next pass. A packet sent twice is acknowledged twice, and the spare
    // ACK may even be what ends a plain FIN close. A machine that expects a claim confirmation is
    // not closed by these ACKs.
    while (!machine.done()) {
      // seen is a member and keeps its place between calls, so no transmission is queued twice.
      for (; seen < sent.size(); ++seen) {
        const std::optional<Packet>& p = sent[seen].packet;
        if (p && is_fin(*p)) {
          // A FIN is answered with number 0, whatever else is in flight.
          pending.push_back(0);
        } else if (p && is_data(*p) && answered.count(p->seq) == 0) {
          // The wire number, which is the index modulo 65536.
          pending.push_back(p->seq);
        }
      }
      // Nothing is left to answer, yet the machine has not ended: run to its deadline, so that a
      // resend gives the loop something to acknowledge or the machine gives up.
      if (pending.empty()) {
        expire();
        continue;
      }
      // Goes through arrive() and not ack(), so the number is not added to answered and a later
      // resend of it would be answered again.
      arrive(create_ack_packet(pending.front()));
      pending.pop_front();
    }
  }

  bool traced(const std::string& msg) const { return logs.contains(trace(msg)); }
  std::vector<std::string> traces_starting(const std::string& prefix) const {
    return logs.starting_with(trace(prefix));
  }
  const TransferStats& stats() const { return engine.stats(); }

  // Declared before engine and machine, so it also catches what they log while being built.
  LogCapture logs;
  SrEngine engine{true};
  ChunkList chunks;
  SelectiveRepeatSender machine;
  // The machine reads no clock of its own: every call is handed this value.
  double now = kStart;
  std::vector<Sent> sent;
  // ACK numbers answer_rest() has queued but not delivered yet, oldest first.
  std::deque<std::uint64_t> pending;
  // Wire numbers the test acknowledged through ack().
  std::set<std::uint64_t> answered;
  // Index into sent of the first transmission answer_rest() has not looked at.
  std::size_t seen = 0;
};

// With 17 chunks and a window of 16 exactly one packet has to wait. The ACK of 0 moves base to 1,
// the window becomes 1 to 16, and index 16 fits.
TEST(SrSender, FillsTheWindowAtOnceAndSlidesOnTheAckOfBase) {
  SenderMachine m(numbered_chunks(17));
  // Checked before the first poll: the line comes from the constructor.
  EXPECT_TRUE(m.traced("Archivo dividido en 17 chunks de hasta 1409 bytes"));
  EXPECT_EQ(data_seqs(m.poll()), range(0, 16));
  EXPECT_TRUE(m.poll().empty()) << "a full window waits";
  EXPECT_EQ(data_seqs(m.ack(0)), range(16, 17)) << "index 16 only after the ACK of 0";

  const auto sends = m.traces_starting("SR send");
  // ASSERT, since the loop below indexes the vector up to 16.
  ASSERT_EQ(sends.size(), 17u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(sends[i], trace("SR send seq=" + std::to_string(i) + " base=0"));
  }
  EXPECT_EQ(sends[16], trace("SR send seq=16 base=1"));

  m.answer_rest();
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
  EXPECT_EQ(data_seqs(m.sent), range(0, 17)) << "nothing resent";
  EXPECT_EQ(fin_count(m.sent), 1u);
  EXPECT_TRUE(m.traced("FIN ACK recibido"));
}

// After ACKs 3, 0 and 1, base is 2 and indices up to 17 are out. The ACK of 2 then moves base over
// 2 and the already acknowledged 3 to 4, which opens the window up to 19 and releases 18 and 19
// together. An "SR ack" line shows base before the slide it causes, an "SR send" line the base
// after it.
TEST(SrSender, AcknowledgementsOutOfOrder) {
  SenderMachine m(numbered_chunks(20));
  EXPECT_EQ(data_seqs(m.poll()), range(0, 16));
  EXPECT_TRUE(m.ack(3).empty()) << "base stays at 0, so the window stays full";
  EXPECT_TRUE(m.traced("SR ack seq=3 (base=0)"));
  EXPECT_EQ(data_seqs(m.ack(0)), range(16, 17));
  EXPECT_EQ(data_seqs(m.ack(1)), range(17, 18));
  EXPECT_EQ(data_seqs(m.ack(2)), range(18, 20)) << "the ACK of 2 slid base over 3 to 4";
  EXPECT_TRUE(m.traced("SR ack seq=2 (base=2)"));
  m.answer_rest();

  EXPECT_TRUE(m.traced("SR send seq=16 base=1"));
  EXPECT_TRUE(m.traced("SR send seq=17 base=2"));
  EXPECT_TRUE(m.traced("SR send seq=18 base=4"));
  EXPECT_TRUE(m.traced("SR send seq=19 base=4"));
  EXPECT_EQ(m.stats().acks_accepted, 20u);
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
}

// A driver feeds everything already queued before it polls. However many ACKs one poll
// follows, each is acted on in full before the next (slide, expiry pass, fill): the trace and
// the packets on the wire are those of a loop that handles one ACK per turn.
struct BurstCase {
  // Becomes the name of the parameterised test, so it has to be a valid identifier part: letters,
  // digits and underscores, unique in the suite.
  const char* label;
  std::size_t chunks;
  // 0.01 s leaves the whole window unexpired; INITIAL_TIMEOUT puts the burst at the exact moment
  // the window expires.
  double late;  // how long after the window went out the burst arrives
  std::vector<std::uint64_t> burst;
  std::vector<std::string> sr_traces;  // the "SR …" lines the burst causes, in order
  // DATA numbers in wire order, resends and new packets mixed.
  std::vector<std::uint64_t> data_sent;
  // Whether the burst also makes the machine send its FIN, which then has to be the last datagram.
  bool fin = false;
};

class SrSenderBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(SrSenderBurst, IsActedOnOneAckAtATime) {
  const BurstCase& c = GetParam();
  SenderMachine m(numbered_chunks(c.chunks));
  m.poll();
  // The first window has already left its own "SR send" lines; their number marks where the lines
  // of the burst begin.
  const std::size_t before = m.traces_starting("SR ").size();
  m.now += c.late;
  // Handed straight to the machine with no poll in between, which is the difference from calling
  // ack() several times.
  for (const std::uint64_t n : c.burst) testing::from_peer(m.machine, create_ack_packet(n), m.now);
  const std::vector<Sent> sent = m.poll();

  std::vector<std::string> expected;
  for (const std::string& line : c.sr_traces) expected.push_back(trace(line));
  const std::vector<std::string> all = m.traces_starting("SR ");
  // Compares the complete tail in order, so an extra, missing or swapped line fails as well.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            expected);
  EXPECT_EQ(data_seqs(sent), c.data_sent);
  EXPECT_EQ(fin_count(sent), c.fin ? 1u : 0u);
  if (!sent.empty() && c.fin) {
    EXPECT_TRUE(sent.back().packet && is_fin(*sent.back().packet));
  }
}

// In the rows that arrive at INITIAL_TIMEOUT, the first ACK gives a sample of 0.5 s, equal to the
// starting estimate, so the timeout stays 0.5 s and the other packets, exactly 0.5 s old, count as
// expired: expiry is reached at the deadline, not after it. The resend stamps them anew, which is
// why the second ACK causes no further resends and index 17 simply follows 16.
INSTANTIATE_TEST_SUITE_P(
    Bursts, SrSenderBurst,
    ::testing::Values(
        BurstCase{"in_order",
                  20,
                  0.01,
                  {0, 1, 2, 3},
                  {"SR ack seq=0 (base=0)", "SR send seq=16 base=1", "SR ack seq=1 (base=1)",
                   "SR send seq=17 base=2", "SR ack seq=2 (base=2)", "SR send seq=18 base=3",
                   "SR ack seq=3 (base=3)", "SR send seq=19 base=4"},
                  {16, 17, 18, 19}},
        BurstCase{"early_ack_then_base",
                  20,
                  0.01,
                  {3, 0, 1, 2},
                  {"SR ack seq=3 (base=0)", "SR ack seq=0 (base=0)", "SR send seq=16 base=1",
                   "SR ack seq=1 (base=1)", "SR send seq=17 base=2", "SR ack seq=2 (base=2)",
                   "SR send seq=18 base=4", "SR send seq=19 base=4"},
                  {16, 17, 18, 19}},
        // The expiry pass after the first ACK resends what has expired before the fill sends
        // anything new; the second ACK finds those packets already resent.
        BurstCase{"after_the_timeout",
                  18,
                  INITIAL_TIMEOUT,
                  {0, 1},
                  {"SR ack seq=0 (base=0)", "SR timeout seq=1 -> resend (1/20)",
                   "SR timeout seq=2 -> resend (1/20)", "SR timeout seq=3 -> resend (1/20)",
                   "SR timeout seq=4 -> resend (1/20)", "SR timeout seq=5 -> resend (1/20)",
                   "SR timeout seq=6 -> resend (1/20)", "SR timeout seq=7 -> resend (1/20)",
                   "SR timeout seq=8 -> resend (1/20)", "SR timeout seq=9 -> resend (1/20)",
                   "SR timeout seq=10 -> resend (1/20)", "SR timeout seq=11 -> resend (1/20)",
                   "SR timeout seq=12 -> resend (1/20)", "SR timeout seq=13 -> resend (1/20)",
                   "SR timeout seq=14 -> resend (1/20)", "SR timeout seq=15 -> resend (1/20)",
                   "SR send seq=16 base=1", "SR ack seq=1 (base=1)", "SR send seq=17 base=2"},
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
        // The last ACK begins the close: the resend that an earlier ACK of the burst decided
        // still goes out, before the FIN.
        BurstCase{
            "close_begins_inside_the_burst",
            2,
            INITIAL_TIMEOUT,
            {0, 1},
            {"SR ack seq=0 (base=0)", "SR timeout seq=1 -> resend (1/20)", "SR ack seq=1 (base=1)"},
            {1},
            true}),
    [](const auto& info) { return std::string(info.param.label); });

// The expected 0.975 s fits an estimate starting at 0.5 with deviation 0, weights 1/8 and 1/4, and
// a timeout of estimate plus four deviations. The first sample of 0.1 gives estimate 0.45,
// deviation 0.0875, timeout 0.8; the second gives 0.40625, 0.1421875 and 0.975. A third or fourth
// sample, taken from a repeated ACK, would move the result.
TEST(SrSender, SecondAckOfAnIndexIsDroppedWithoutTraceOrSample) {
  SenderMachine m(numbered_chunks(3));
  m.poll();
  m.now += 0.1;
  m.ack(1);
  m.ack(1);  // above base, not yet slid past
  m.ack(0);
  m.ack(0);  // below base after the slide
  // One line per sample taken, so four ACKs with two lines means the repeats were not measured.
  EXPECT_EQ(m.logs.count_prefix(trace("Nuevo RTO")), 2u);
  EXPECT_EQ(m.logs.count(trace("SR ack seq=1 (base=0)")), 1u);
  EXPECT_EQ(m.logs.count(trace("SR ack seq=0 (base=0)")), 1u);
  EXPECT_NEAR(m.engine.timeout(), 0.975, 1e-9) << "two samples of 0.1 s, no more";
  m.answer_rest();

  EXPECT_EQ(m.stats().acks_accepted, 3u);
  // Both repeats are counted as dropped, the one inside the window and the one below it.
  EXPECT_EQ(m.stats().dropped_unexpected, 2u);
  EXPECT_EQ(data_seqs(m.sent), range(0, 3));
}

// With 16 places, index 16 reuses the place of index 0. The second ACK of 0 meets base 1, so it is
// 65535 ahead and outside the window; looking up the place by number alone would mark 16 as
// acknowledged though it may never have arrived.
TEST(SrSender, StaleAckDoesNotAcknowledgeThePacketNowInItsSlot) {
  SenderMachine m(numbered_chunks(17));
  m.poll();
  EXPECT_EQ(data_seqs(m.ack(0)), range(16, 17));
  m.ack(0);  // index 16 went out in the place that index 0 had
  EXPECT_EQ(m.logs.count_prefix(trace("SR ack")), 1u);
  EXPECT_EQ(m.stats().acks_accepted, 1u);
  m.answer_rest();
  // By then 1 to 15 are acknowledged in order, so base has reached 16 itself.
  EXPECT_EQ(m.logs.count(trace("SR ack seq=16 (base=16)")), 1u);
  EXPECT_EQ(data_seqs(m.sent), range(0, 17));
}

// Runs 20 packets past the 16-bit wrap. After 65536 ACKs base is 65536 and indices 65536 to 65551
// are in flight under the wire numbers 0 to 15.
TEST(SrSender, AckNumbersWrapWithTheIndices) {
  constexpr std::uint64_t kTotal = 65536 + 20;
  SenderMachine m(numbered_chunks(kTotal));
  // No trace for the first 65536: the machine traces as its context says.
  m.engine._context().set_verbose(false);
  m.poll();
  // Each ACK is of the current base, so the window slides by one every time and stays full.
  for (std::uint64_t i = 0; i < 65536; ++i) m.ack(i);
  EXPECT_EQ(m.stats().acks_accepted, 65536u);
  m.engine._context().set_verbose(true);
  // 65535 was acknowledged already; its number must not reach index 65551, in flight now.
  EXPECT_TRUE(m.ack(65535).empty());
  // The count starts from nothing because tracing was off until now. Number 65535 lies one below
  // base; its place, 65535 mod 16 = 15, is the one index 65551 uses now.
  EXPECT_EQ(m.logs.count_prefix(trace("SR ack")), 0u);
  m.ack(0);  // index 65536
  // The trace shows the unbounded index, although the ACK carried 0.
  EXPECT_TRUE(m.traced("SR ack seq=65536 (base=65536)"));
  for (std::uint64_t i = 1; i < 20; ++i) m.ack(i);
  EXPECT_EQ(fin_count(m.sent), 1u);
  // The FIN went out with the ACK of the last index, so this 0 closes the transfer rather than
  // naming a packet.
  m.ack(0);

  std::vector<std::uint64_t> expected;
  // The wire order is the index order reduced modulo 65536: ..., 65534, 65535, 0, 1, and on to 19.
  for (std::uint64_t i = 0; i < kTotal; ++i) expected.push_back(i % 65536);
  EXPECT_EQ(data_seqs(m.sent), expected);
  EXPECT_EQ(m.stats().acks_accepted, kTotal);
  EXPECT_EQ(m.stats().dropped_unexpected, 1u);
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
}

// Being within 16 of base is not enough. In the row with 3 chunks, number 3 falls inside the
// window 0 to 15 but no such packet exists, so the total bounds it too; index 16 of 20 exists but
// has not been sent. An ACK accepted in either case would count a packet nobody received.
TEST(SrSender, AckNamingNoIndexInFlightIsDropped) {
  struct Case {
    const char* what;
    std::size_t chunks;
    // The wire number of the ACK that has to be dropped, with base still at 0.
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
    SenderMachine m(numbered_chunks(c.chunks));
    m.poll();
    EXPECT_TRUE(m.arrive(create_ack_packet(c.ack)).empty());
    EXPECT_EQ(m.logs.count_prefix(trace("SR ack")), 0u);
    EXPECT_EQ(m.logs.count_prefix(trace("Nuevo RTO")), 0u);
    // Still the initial value: a dropped ACK gives no round-trip sample.
    EXPECT_DOUBLE_EQ(m.engine.timeout(), 0.5);
    EXPECT_EQ(m.stats().dropped_unexpected, 1u);
    m.answer_rest();
    EXPECT_EQ(data_seqs(m.sent), range(0, c.chunks));
    EXPECT_EQ(m.stats().acks_accepted, c.chunks);
  }
}

// The sequence field says 9 and the ack field 0, so the trace of 0 shows which field was read. The
// FIN and DATA bits change nothing for the sender.
TEST(SrSender, AckWithFurtherFlagsStillCounts) {
  SenderMachine m(numbered_chunks(2));
  m.poll();
  m.arrive(build_packet(9, 0, FLAG_ACK | FLAG_DATA | FLAG_FIN));
  EXPECT_TRUE(m.traced("SR ack seq=0 (base=0)")) << "only the ACK bit and the ack field count";
  EXPECT_EQ(m.stats().acks_accepted, 1u);
  m.answer_rest();
  EXPECT_EQ(data_seqs(m.sent), range(0, 2));
}

// The round trip is measured from the latest transmission: the ACK comes 0.501 s after the first
// copy but 0.001 s after the resend, and 0.001 is the sample. From the initial state that gives an
// estimate of 0.437625, a deviation of about 0.10916 and a timeout of 0.87425 s, traced as 0.874.
TEST(SrSender, LostAckIsResentAndTheLateAckGivesAShortSample) {
  SenderMachine m(numbered_chunks(1));
  m.poll();
  EXPECT_DOUBLE_EQ(m.machine.next_deadline(), kStart + 0.5);
  EXPECT_EQ(data_seqs(m.expire()), range(0, 1));
  EXPECT_TRUE(m.traced("SR timeout seq=0 -> resend (1/20)"));
  m.now += 0.001;  // the ACK of the first copy, just after the resend
  m.ack(0);
  m.answer_rest();

  EXPECT_TRUE(m.traced("Nuevo RTO: 0.874s (RTT=0.001s)"));
  EXPECT_TRUE(m.traced("SR ack seq=0 (base=0)"));
  EXPECT_EQ(m.stats().resends, 1u);
  // Resends are part of data_packets_sent, so one chunk sent twice counts 2 here and 1 in resends.
  EXPECT_EQ(m.stats().data_packets_sent, 2u);
  EXPECT_EQ(fin_count(m.sent), 1u);
}

// Acknowledging 0 and 2 leaves a single packet in flight, so every deadline is that packet's. Base
// is stuck at 1, and the FIN may not go out while it is.
TEST(SrSender, PacketNeverAcknowledgedGivesUpAtItsTwentyFirstExpiry) {
  SenderMachine m(numbered_chunks(3));
  m.poll();
  m.ack(0);
  m.ack(2);
  double last_sent = kStart;
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    // No back-off: each resend waits the same engine timeout again, counted from the time of the
    // last copy.
    EXPECT_DOUBLE_EQ(m.machine.next_deadline(), last_sent + m.engine.timeout());
    // An early wake must neither resend nor use up an attempt; the expire() that follows still
    // finds the deadline where it was.
    EXPECT_TRUE(m.wake(m.machine.next_deadline() - kLate).empty()) << "not before its time";
    EXPECT_EQ(data_seqs(m.expire()), range(1, 2));
    last_sent = m.now;
  }
  EXPECT_FALSE(m.machine.done());
  // The 21st expiry finds 20 resends already made. It sends nothing and ends the machine instead.
  EXPECT_TRUE(m.expire().empty());

  EXPECT_EQ(m.machine.outcome(), Outcome::gave_up);
  EXPECT_EQ(m.machine.reason(), "No se pudo entregar el paquete seq: 1 tras 20 intentos");
  // An ended machine wants no more waking, so a driver has no deadline left to wait for.
  EXPECT_EQ(m.machine.next_deadline(), NO_DEADLINE);
  std::vector<std::string> expected;
  for (int n = 1; n <= 20; ++n) {
    expected.push_back(trace("SR timeout seq=1 -> resend (" + std::to_string(n) + "/20)"));
  }
  EXPECT_EQ(m.traces_starting("SR timeout"), expected);
  auto seqs = data_seqs(m.sent);
  EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 1u), 21) << "first send and 20 resends";
  EXPECT_EQ(m.stats().resends, 20u);
  EXPECT_EQ(fin_count(m.sent), 0u);
  EXPECT_FALSE(m.traced("FIN enviado"));
}

// Packets share one timeout but each carries its own send time. The timeout in force when the pass
// runs applies to packets sent before it changed: 1 to 15 went out under 0.5 s, yet are judged by
// 0.725 s. A resend is stamped with the time of the wake, 0.8, not with the deadline of 0.725 that
// had passed, so the next expiry is at 1.525.
TEST(SrSender, ExpiryPassResendsEveryExpiredPacketAtOnce) {
  SenderMachine m(numbered_chunks(17));
  m.poll();
  // Index 0 answered after 0.2 s: the timeout becomes 0.725 s and index 16 goes out then.
  m.now = kStart + 0.2;
  EXPECT_EQ(data_seqs(m.ack(0)), range(16, 17));
  EXPECT_NEAR(m.engine.timeout(), 0.725, 1e-9);
  // At 0.8 s, 1 to 15 are 0.8 s old, 16 only 0.6 s.
  EXPECT_EQ(data_seqs(m.wake(kStart + 0.8)), range(1, 16));
  EXPECT_EQ(m.logs.count_prefix(trace("SR timeout")), 15u);
  EXPECT_FALSE(m.traced("SR timeout seq=16 -> resend (1/20)"));
  // All fifteen were stamped 0.8 s: at 1.524 s none of them is due, 16 is.
  EXPECT_EQ(data_seqs(m.wake(kStart + 1.524)), range(16, 17));
  // At 1.526 s they all are, together.
  EXPECT_EQ(data_seqs(m.wake(kStart + 1.526)), range(1, 16));
  for (int i = 1; i < 16; ++i) {
    EXPECT_TRUE(m.traced("SR timeout seq=" + std::to_string(i) + " -> resend (2/20)")) << i;
  }
  m.answer_rest();
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
}

// The machine wants waking when its oldest packet in flight expires, and resends it then: not a
// whole timeout after whatever woke it last.
TEST(SrSender, DeadlineIsTheEarliestExpiryInFlight) {
  SenderMachine m(numbered_chunks(17));
  // Before the first poll the window is empty, so there is no time to wait for; the packets come
  // from polling, not from waking.
  EXPECT_EQ(m.machine.next_deadline(), NO_DEADLINE) << "nothing in flight before the first poll";
  m.poll();
  EXPECT_DOUBLE_EQ(m.machine.next_deadline(), kStart + 0.5);

  m.now = kStart + 0.1;
  EXPECT_EQ(data_seqs(m.ack(0)), range(16, 17));
  const double sixteen_sent = m.now;
  // The deadline is recomputed with the new timeout, not fixed when the packets were sent.
  EXPECT_DOUBLE_EQ(m.machine.next_deadline(), kStart + m.engine.timeout())
      << "1 to 15, sent first, expire first";

  m.now = kStart + 0.3;
  for (std::uint64_t i = 1; i < 16; ++i) m.ack(i);
  // Read after the fifteen ACKs, since each of them gave a sample and changed the timeout.
  const double timeout = m.engine.timeout();
  EXPECT_DOUBLE_EQ(m.machine.next_deadline(), sixteen_sent + timeout) << "only 16 is left";
  // Confirms that the deadline belongs to 16 alone: a moment earlier nothing is due.
  EXPECT_TRUE(m.wake(sixteen_sent + timeout - kLate).empty());
  EXPECT_EQ(data_seqs(m.expire()), range(16, 17));
  EXPECT_DOUBLE_EQ(m.now, sixteen_sent + timeout);
  EXPECT_TRUE(m.traced("SR timeout seq=16 -> resend (1/20)"));
  EXPECT_DOUBLE_EQ(m.machine.next_deadline(), m.now + timeout);

  m.ack(16);
  ASSERT_EQ(fin_count(m.sent), 1u);
  // The FIN is the only thing in flight now, timed from the ACK that released it.
  EXPECT_DOUBLE_EQ(m.machine.next_deadline(), m.now + m.engine.timeout()) << "the FIN's own wait";
}

// The chunk numbers 7, 7 and 3 repeat and go backwards. If they were used on the wire, the
// receiver could not put the chunks in order or tell the second from a duplicate; the position in
// the list gives 0, 1, 2.
TEST(SrSender, PacketsAreNumberedByPositionNotByChunkNumber) {
  ChunkList chunks;
  chunks.push_back(7, as_bytes("a"));
  chunks.push_back(7, as_bytes("bb"));
  chunks.push_back(3, as_bytes("ccc"));
  SenderMachine m(std::move(chunks));
  const std::vector<Sent> sent = m.poll();

  ASSERT_EQ(data_seqs(sent), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(as_text(sent[0].packet->payload), "a");
  EXPECT_EQ(as_text(sent[1].packet->payload), "bb");
  EXPECT_EQ(as_text(sent[2].packet->payload), "ccc");
  // Without verification the ack field of DATA stays 0, in contrast to VERIFIED_DATA_MARK.
  for (const Sent& s : sent) EXPECT_EQ(s.packet->ack, 0u);
}

// With nothing to acknowledge, the first poll already emits the FIN. Waiting for an ACK to begin
// the close would hang on an empty file.
TEST(SrSender, EmptyListGoesStraightToTheFinClose) {
  SenderMachine m(ChunkList{});
  EXPECT_TRUE(m.traced("Archivo dividido en 0 chunks de hasta 1409 bytes"));
  const std::vector<Sent> sent = m.poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_fin(*sent[0].packet));
  m.ack(0);
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
  EXPECT_TRUE(m.traced("FIN ACK recibido"));
}

// On a plain close the number in the ACK is not compared with anything: all the chunks are
// acknowledged before the FIN goes out, so an ACK of 1 does as well as one of 0. The FIN is not
// repeated.
TEST(SrSender, LateDataAckEndsTheFinClose) {
  SenderMachine m(numbered_chunks(2));
  m.poll();
  m.ack(0);
  EXPECT_EQ(fin_count(m.ack(1)), 1u);
  m.ack(1);  // a late second ACK, not the FIN's
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
  EXPECT_EQ(fin_count(m.sent), 1u);
  EXPECT_EQ(m.logs.count(trace("FIN enviado")), 1u);
  EXPECT_TRUE(m.traced("FIN ACK recibido"));
}

// Seven datagrams 0.01 s apart take 0.07 s, well short of the 0.5 s deadline, so any send or
// shifted deadline would come from the datagram and not from time. Each is counted under one
// reason: two foreign, two corrupt, three unexpected.
TEST(SrSender, StrayDatagramsCauseNoSendsAndLeaveTheDeadline) {
  SenderMachine m(numbered_chunks(3));
  const Bytes ack0 = create_ack_packet(0);
  EXPECT_EQ(data_seqs(m.poll()), range(0, 3));
  const auto stray = [&](const SocketAddress& source, const Bytes& bytes) {
    m.now += 0.01;
    EXPECT_TRUE(m.arrive_from(source, bytes).empty());
    EXPECT_DOUBLE_EQ(m.machine.next_deadline(), kStart + 0.5);
  };
  stray(kOtherPort, ack0);  // foreign: as though it had not arrived
  stray(kOtherHost, ack0);
  stray(kPeer, corrupted(ack0));
  // Cut to five bytes, so it cannot be decoded and counts as corrupt like the altered one.
  stray(kPeer, Bytes(ack0.begin(), ack0.begin() + 5));
  stray(kPeer, create_data_packet(0, as_bytes("x")));
  stray(kPeer, create_error_packet("no"));  // a receiver that does not verify is not believed
  stray(kPeer, create_handshake_packet("UPLOAD", "f", "sr"));
  EXPECT_EQ(m.logs.count_prefix(trace("SR ack")), 0u);
  EXPECT_FALSE(m.machine.done());
  m.answer_rest();

  EXPECT_EQ(data_seqs(m.sent), range(0, 3));
  EXPECT_EQ(m.stats().resends, 0u);
  EXPECT_EQ(m.stats().dropped_foreign, 2u);
  EXPECT_EQ(m.stats().dropped_corrupt, 2u);
  EXPECT_EQ(m.stats().dropped_unexpected, 3u);
}

// For the sender a receive error is not an end: it is treated as a wake at that time. At 0.25 s
// nothing is due; at 0.5 s both packets are resent, just as on_timer() would do.
TEST(SrSender, FailedWaitOnlyRunsTheExpiryPass) {
  SenderMachine m(numbered_chunks(2));
  m.poll();
  m.now = kStart + 0.25;
  m.machine.on_receive_error("error al recibir", m.now);
  EXPECT_TRUE(m.poll().empty());
  EXPECT_FALSE(m.machine.done());
  m.now = kStart + 0.5;
  m.machine.on_receive_error("error al recibir", m.now);
  EXPECT_EQ(data_seqs(m.poll()), range(0, 2)) << "a failed wait at the deadline is its expiry";
  m.answer_rest();
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
}

// With a receiver that verifies: every DATA marked, every copy of it too, and a FIN that claims
// the size and digest of what was sent, which only the receiver's confirmation of that claim
// closes. Its ERROR ends the send with its text.
TEST(SrSender, VerifyingReceiver) {
  // Computes the claim the way the test expects the machine to: over the payloads in index order,
  // each once.
  ClaimCheck check;
  for (std::uint64_t i = 0; i < 3; ++i) check.add(payload_of(i));
  const FileClaim claim = check.result();
  {
    SCOPED_TRACE("confirmed");
    SenderMachine m(numbered_chunks(3), nullptr, true);
    m.poll();
    // Resends all three, so the checks below cover second copies as well as first ones. The claim
    // must not count those copies twice.
    m.expire();
    for (const Sent& s : m.sent) EXPECT_EQ(s.packet->ack, VERIFIED_DATA_MARK);
    EXPECT_EQ(data_seqs(m.sent), (std::vector<std::uint64_t>{0, 1, 2, 0, 1, 2}));
    m.ack(0);
    m.ack(1);
    // The ACK of the last packet releases the FIN, and nothing else comes with it.
    const std::vector<Sent> fin = m.ack(2);
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].bytes, create_claim_fin(claim));
    EXPECT_FALSE(fin[0].after_drain) << "nothing queued can imitate the confirmation";
    m.ack(0);  // a plain ACK does not confirm
    EXPECT_FALSE(m.machine.done());
    // Only a confirmation carrying the same claim ends the close; its arrival is what sets
    // report().confirmed.
    m.arrive(create_claim_confirmation(claim));
    EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
    EXPECT_TRUE(m.machine.report().confirmed);
    EXPECT_EQ(m.machine.report().claim, claim);
  }
  {
    SCOPED_TRACE("refused");
    SenderMachine m(numbered_chunks(3), nullptr, true);
    m.poll();
    m.ack(0);
    // The ERROR ends the send at once, with packets still unacknowledged: no resend, no FIN, and
    // the receiver's text becomes the reason.
    EXPECT_TRUE(m.arrive(create_error_packet("sin espacio")).empty());
    EXPECT_EQ(m.machine.outcome(), Outcome::refused);
    EXPECT_EQ(m.machine.reason(), "sin espacio");
    EXPECT_EQ(fin_count(m.sent), 0u);
  }
}

// A continuation sends only the file's end, and its FIN claims the whole file the client
// declared, not the hash of what went out; a receiver that does not verify hears no claim.
TEST(SrSender, ADeclaredClaimIsTheOneTheFinCarries) {
  // 7003 bytes, while the rows send 12 bytes or none, so the declared claim cannot equal that of
  // the data sent. The digest is arbitrary: the machine carries it without having the whole file
  // to check it against.
  const FileClaim declared{5 * 1400 + 3, Sha256().finish()};
  struct Case {
    const char* what;
    std::size_t chunks;
    bool verified;
  };
  const Case cases[] = {
      {"the file's end to a receiver that verifies", 3, true},
      {"nothing left to send: straight to the claim", 0, true},
      {"a receiver that does not verify", 3, false},
      {"nothing left, no verification", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClaimCheck check;
    for (std::uint64_t i = 0; i < c.chunks; ++i) check.add(payload_of(i));
    const FileClaim of_sent = check.result();
    SenderMachine m(numbered_chunks(c.chunks), nullptr, c.verified, declared);
    m.poll();
    // Acknowledges the chunks by hand, so the FIN is the last thing in sent. With no chunks the
    // loop does nothing and the poll above has already sent it.
    for (std::uint64_t i = 0; i < c.chunks; ++i) m.ack(i);
    EXPECT_EQ(data_seqs(m.sent), range(0, c.chunks));
    ASSERT_EQ(fin_count(m.sent), 1u);
    EXPECT_EQ(m.sent.back().bytes, c.verified ? create_claim_fin(declared) : create_fin_packet());
    if (c.verified) {
      // Well formed but about the wrong file. The machine must compare the claim, not merely
      // recognise the kind of packet.
      m.arrive(create_claim_confirmation(of_sent));
      EXPECT_FALSE(m.machine.done()) << "the hash of the end confirms nothing";
      m.arrive(create_claim_confirmation(declared));
      EXPECT_TRUE(m.machine.report().confirmed);
    } else {
      m.ack(0);
    }
    EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
    // An unverified send reports no claim even though one was declared.
    EXPECT_EQ(m.machine.report().claim, c.verified ? std::optional(declared) : std::nullopt);
  }
}

// Progress reports: one before the first packet, one per accepted ACK, one per resend, with the
// counts of what the receiver saw.
TEST(SrSender, ProgressReportsMatchWhatThePeerReceived) {
  struct Case {
    const char* what;
    std::size_t chunks;
    // Runs between the first poll and answer_rest(), to create the losses of the row.
    std::function<void(SenderMachine&)> script;  // then the rest is acknowledged
    // Resends the script causes; answer_rest() adds none, as it answers without letting time pass.
    std::uint64_t resends;
  };
  const Case cases[] = {
      {"every ack on time", 20, [](SenderMachine&) {}, 0},
      {"one index lost once", 3,
       [](SenderMachine& m) {
         m.ack(0);
         m.ack(2);
         m.expire();
       },
       1},
      {"whole window expires", 3, [](SenderMachine& m) { m.expire(); }, 3},
      {"empty list", 0, [](SenderMachine&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A local observer that keeps a copy of every report. It is declared before the machine that
    // holds its address, so it outlives it.
    struct Log : ProgressObserver {
      void on_progress(const TransferProgress& p) override { reports.push_back(p); }
      std::vector<TransferProgress> reports;
    } progress;
    SenderMachine m(numbered_chunks(c.chunks), &progress);
    const std::uint64_t total_bytes = m.chunks.total_bytes();
    // A reference, not a copy: the vector goes on growing while the script runs.
    const auto& r = progress.reports;
    ASSERT_EQ(r.size(), 1u) << "the first report comes before any packet";
    m.poll();
    c.script(m);
    m.answer_rest();

    EXPECT_EQ(r[0].acked_bytes, 0u);
    EXPECT_EQ(r[0].packets_sent, 0u);
    EXPECT_EQ(r[0].resends, 0u);
    // Totals stay constant and the other counts never go down. Report 0 has no predecessor to
    // compare with.
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].total_bytes, total_bytes);
      if (i == 0) continue;
      EXPECT_GE(r[i].acked_bytes, r[i - 1].acked_bytes) << "report " << i;
      EXPECT_GE(r[i].packets_sent, r[i - 1].packets_sent) << "report " << i;
      EXPECT_GE(r[i].resends, r[i - 1].resends) << "report " << i;
    }
    EXPECT_EQ(r.back().acked_bytes, total_bytes);
    // For one index lost out of three: 1 first report, 3 ACKs and 1 resend make 5. For a whole
    // window of three expiring: 1 + 3 + 3 = 7. Repeated ACKs and the FIN add none.
    EXPECT_EQ(r.size(), 1 + c.chunks + c.resends) << "one per ACK and one per resend";
    // The last report must already include the sample of the ACK that caused it.
    EXPECT_DOUBLE_EQ(r.back().timeout, m.engine.timeout());

    const std::size_t data_seen = data_seqs(m.sent).size();
    EXPECT_EQ(r.back().packets_sent, data_seen);
    // Whatever was sent beyond one copy per chunk is a resend, counted here from the packets
    // themselves.
    EXPECT_EQ(r.back().resends, data_seen - c.chunks);
    EXPECT_EQ(r.back().resends, c.resends);
  }
}

// ---------------------------------------------------------------------------------------------
// Sending half, through send_file

// Plays the receiver for one send_file call. Each wait of the engine runs the next scripted
// step; once the script is spent, the harness either stays silent or acknowledges every
// transmission it has seen, DATA and FIN alike, in order, one per wait and without delay.
class SenderHarness : testing::DebugThreshold {
 public:
  using Step = std::function<Datagram(double timeout)>;

  // Puts the engine on the fake clock, so timeouts pass only when fallback() or a test advances
  // it.
  SenderHarness() { engine.set_clock(clock.clock()); }

  void run(const ChunkList& chunks) { run(&chunks, ""); }
  // A null chunks makes the engine read filepath; with a list the path is not used and is left
  // empty. If send_file throws, the collect() below is skipped, so tests that expect an exception
  // call it themselves.
  void run(const ChunkList* chunks, const std::string& filepath) {
    engine.send_file(filepath, "name", peer.endpoint(), sock, chunks, hook());
    collect();
  }

  RecvHook hook() {
    return [this](double timeout) {
      // Recorded before anything can throw, so waits also counts those that end in a failure.
      waits.push_back(timeout);
      if (!script.empty()) {
        // Taken off the queue before it runs. A step that throws would otherwise stay at the front
        // and run again on the next wait.
        Step step = std::move(script.front());
        script.pop_front();
        return step(timeout);
      }
      return fallback(timeout);
    };
  }

  // What the engine sent since the last call, also kept in `sent`.
  std::vector<Packet> collect(std::size_t at_least = 0) {
    // Draining removes the packets from the peer, so each is returned by one call only; sent keeps
    // them all.
    std::vector<Packet> fresh = peer.drain(at_least);
    sent.insert(sent.end(), fresh.begin(), fresh.end());
    return fresh;
  }

  Datagram fallback(double timeout) {
    collect();
    // With answer_after_script off nothing is queued, and every wait past the script runs out.
    for (; answer_after_script && seen < sent.size(); ++seen) {
      const Packet& p = sent[seen];
      if (is_fin(p)) pending.push_back(0);
      if (is_data(p)) pending.push_back(p.seq);
    }
    if (pending.empty()) {
      // The fake clock must move past the deadline, or the engine would wake to find nothing
      // expired and wait again without end.
      clock.advance(timeout + kLate);
      throw ReceiveTimeout();
    }
    // One ACK per wait, so what that ACK makes the engine send is collected on the next wait.
    const std::uint64_t n = pending.front();
    pending.pop_front();
    return peer.from_peer(create_ack_packet(n));
  }

  bool traced(const std::string& msg) const { return logs.contains(trace(msg)); }

  FakeClock clock;
  LoopbackPeer peer;
  UdpSocket sock;
  SelectiveRepeat engine{true};
  LogCapture logs;
  std::deque<Step> script;
  // Set to false for a receiver that stays silent for good.
  bool answer_after_script = true;
  std::vector<Packet> sent;
  // The timeout the engine asked for on each wait, in order.
  std::vector<double> waits;
  std::deque<std::uint64_t> pending;
  // Index into sent of the first packet not yet considered for an ACK.
  std::size_t seen = 0;
};

// The payloads can be checked by position because no packet is lost or resent: the first 20
// packets are the chunks and the FIN follows.
TEST(SrSendFile, MovesEveryChunkOverTheSocketAndCloses) {
  SenderHarness h;
  h.run(numbered_chunks(20));
  EXPECT_EQ(data_seqs(h.sent), range(0, 20));
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(h.sent[i].payload, payload_of(i)) << i;
  EXPECT_EQ(fin_count(h.sent), 1u);
  EXPECT_TRUE(h.traced("FIN ACK recibido"));
}

// 3000 bytes at 1409 per chunk give 1409 + 1409 + 182, hence three chunks. Joining the payloads in
// order of arrival gives the file back, as nothing is resent.
TEST(SrSendFile, ReadsTheFileWhenGivenNoChunkList) {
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

// The file is read before the send loop starts: the hook is not called even once.
TEST(SrSendFile, UnreadableFileFailsBeforeAnythingIsSent) {
  TempDir dir;
  SenderHarness h;
  EXPECT_THROW(h.run(nullptr, dir.file("missing")), FileError);
  EXPECT_TRUE(h.sent.empty());
  EXPECT_TRUE(h.waits.empty());
}

// The machine ends with an outcome and a reason; turning that into an exception is the driver's
// part. Each silent wait moves the clock past one deadline: the first 20 produce a resend and the
// 21st ends the send.
TEST(SrSendFile, GivingUpThrowsDeliveryErrorWithTheMachinesReason) {
  SenderHarness h;
  h.answer_after_script = false;
  try {
    h.run(numbered_chunks(1));
    // Reached only if no exception came; without it the test would pass silently.
    ADD_FAILURE() << "send_file returned";
  } catch (const DeliveryError& e) {
    EXPECT_STREQ(e.what(), "No se pudo entregar el paquete seq: 0 tras 20 intentos");
  }
  h.collect();
  EXPECT_EQ(h.sent.size(), 21u) << "first send and 20 resends";
  EXPECT_EQ(fin_count(h.sent), 0u);
  EXPECT_EQ(h.waits.size(), 21u) << "one wait per expiry";
}

TEST(SrSendFile, FailuresOfTheWait) {
  {
    SCOPED_TRACE("a socket failure is a wait without an answer");
    SenderHarness h;
    // The clock does not move, so the wait ends with nothing expired and nothing is resent. After
    // this one step the harness answers as usual and the transfer completes.
    h.script.emplace_back([](double) -> Datagram { throw SocketError("error al recibir"); });
    h.run(numbered_chunks(2));
    EXPECT_EQ(data_seqs(h.sent), range(0, 2));
    EXPECT_EQ(fin_count(h.sent), 1u);
  }
  {
    SCOPED_TRACE("an interrupt passes, and no FIN follows");
    SenderHarness h;
    h.script.emplace_back([](double) -> Datagram { throw Interrupted(); });
    // run() left by exception before its own collect(), so the check below drains the peer. It
    // looks for a FIN because one would tell the receiver that the file is complete.
    EXPECT_THROW(h.run(numbered_chunks(2)), Interrupted);
    EXPECT_EQ(fin_count(h.collect()), 0u);
  }
  {
    SCOPED_TRACE("any other failure of the hook passes");
    SenderHarness h;
    // Contrast with receive_file, which turns such a failure into an outcome instead of letting it
    // through.
    h.script.emplace_back([](double) -> Datagram { throw std::runtime_error("hook"); });
    EXPECT_THROW(h.run(numbered_chunks(2)), std::runtime_error);
    EXPECT_EQ(fin_count(h.collect()), 0u);
  }
}

// Over a real socket with receive coalescing on, as upload runs it: a receiver that withholds
// its ACKs, then sends ACK 3 alone and, 0.3 s later, ACK 0. Both count, in that order, each
// traced with the base it found.
TEST(SrSendFile, EarlyAckIsActedOnBeforeTheAckOfBase) {
  const testing::DebugThreshold debug;
  LogCapture logs;
  LoopbackPeer peer;
  UdpSocket sock;
  // Several datagrams may then be handed over by one receive, which is when the order of handling
  // could get lost.
  sock.set_receive_coalescing();
  SelectiveRepeat engine{true};
  const ChunkList chunks = numbered_chunks(20);
  // send_file blocks until the transfer ends, so it needs its own thread while the test plays the
  // receiver. An exception leaving a thread function would end the whole process, hence the catch
  // that turns it into a test failure.
  std::thread sender([&] {
    try {
      engine.send_file("", "name", peer.endpoint(), sock, &chunks);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  ASSERT_EQ(data_seqs(peer.drain(16)), range(0, 16));
  // Taken once the first window has arrived, when the socket is certain to have a port.
  const SocketAddress client{LOOPBACK, sock.local_address().port};
  peer.socket().send_to(client, create_ack_packet(3));
  // Shorter than the initial 0.5 s timeout, so under normal scheduling ACK 0 comes before anything
  // in the window expires.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer.socket().send_to(client, create_ack_packet(0));
  // Then an ordinary receiver: the rest of the first window, then every DATA and the FIN as
  // they come.
  for (std::uint64_t n = 1; n < 16; ++n) {
    // Number 3 was acknowledged at the start and is not sent a second time.
    if (n != 3) peer.socket().send_to(client, create_ack_packet(n));
  }
  bool closed = false;
  // Real time is involved, so the loop is bounded instead of trusting the FIN to arrive.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    for (const Packet& p : peer.drain(1, 0.1)) {
      // Resends are acknowledged too, since a slow machine may let some packets expire.
      if (is_data(p)) peer.socket().send_to(client, create_ack_packet(p.seq));
      if (is_fin(p)) {
        peer.socket().send_to(client, create_ack_packet(0));
        closed = true;
      }
    }
  }
  // The log is read only after the sender has finished writing to it.
  sender.join();
  EXPECT_TRUE(closed);
  const std::vector<std::string> acks = logs.starting_with(trace("SR ack seq="));
  ASSERT_GE(acks.size(), 2u);
  EXPECT_EQ(acks[0], trace("SR ack seq=3 (base=0)"));
  EXPECT_EQ(acks[1], trace("SR ack seq=0 (base=0)"));
  EXPECT_EQ(logs.count_prefix(trace("SR ack seq=3 ")), 1u);
}

// Port 70000 does not fit in 16 bits. The destination is rejected as a SocketError before the
// first DATA goes out.
TEST(SrSendFile, UnusableDestinationFailsBeforeAnythingIsSent) {
  SenderHarness h;
  const ChunkList chunks = numbered_chunks(2);
  EXPECT_THROW(
      h.engine.send_file("", "name", Endpoint{"127.0.0.1", 70000}, h.sock, &chunks, h.hook()),
      SocketError);
  EXPECT_TRUE(h.collect().empty());
}

// ---------------------------------------------------------------------------------------------
// Receiving half, as a machine

// Plays the sender of a SelectiveRepeatReceiver that writes to a MemorySink: each datagram
// arrives at `now`, and what the machine sends in answer is collected in `sent`.
class ReceiverMachine : testing::DebugThreshold {
 public:
  // `timeout`: the engine's retransmission timeout, which paces the receiver's wake-ups.
  explicit ReceiverMachine(double first_data_wait = RECEIVER_WAIT, double timeout = INITIAL_TIMEOUT,
                           bool accepts_cancel = false)
      : machine(with_timeout(engine, timeout), kPeer, sink,
                ReceiveSettings{first_data_wait, accepts_cancel}, now) {}

  // Returns itself so that a test can write a whole arrival order as one chain. The poll follows
  // at once, so the replies in sent keep the order of the arrivals.
  ReceiverMachine& arrive(const Bytes& bytes, const SocketAddress& source = kPeer) {
    machine.on_datagram(source, bytes, now);
    poll();
    return *this;
  }
  ReceiverMachine& data(std::uint64_t seq, std::string_view payload) {
    return arrive(create_data_packet(seq, as_bytes(payload)));
  }
  // The number matters to the receiver, which answers a FIN with the FIN's own number.
  ReceiverMachine& fin(std::uint64_t seq = 0) { return arrive(build_packet(seq, 0, FLAG_FIN)); }
  void poll() {
    std::vector<Sent> fresh = testing::poll_all(machine, now);
    sent.insert(sent.end(), fresh.begin(), fresh.end());
  }
  // Lets time run to the machine's next deadline, wakes it there, and returns how long that was.
  double wait() {
    // run_to_deadline() yields the new time, and the difference is the wait the machine had asked
    // for.
    const double from = now;
    now = testing::run_to_deadline(machine);
    poll();
    return now - from;
  }

  std::vector<std::uint64_t> acks() const { return ack_numbers(sent); }
  std::vector<std::string> traces() const { return logs.lines(); }
  bool traced(const std::string& msg) const { return logs.contains(trace(msg)); }

  LogCapture logs;
  SrEngine engine{true};
  MemorySink sink;
  // Declared before machine, whose constructor reads it as the start of the wait for the first
  // packet.
  double now = kStart;
  SelectiveRepeatReceiver machine;
  std::vector<Sent> sent;

 private:
  // Called from the initialiser of machine, so the timeout is in place before the receiver is
  // built from the context.
  static Context& with_timeout(SrEngine& engine, double timeout) {
    engine._context().timeout = timeout;
    return engine._context();
  }
};

using Acks = std::vector<std::uint64_t>;

// Each packet is acknowledged on arrival, in the order 2, 1, 0, while writing waits for 0 and then
// runs through 1 and 2. The last ACK 0 answers the FIN. The sink gets no claim because a plain FIN
// carries none.
TEST(SrReceiver, HoldsPacketsAheadOfAGapAndWritesThemInOrder) {
  ReceiverMachine m;
  m.data(2, "cc").data(1, "b").data(0, "a").fin();
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);

  EXPECT_EQ(m.sink.data, "abcc");
  EXPECT_TRUE(m.sink.finished);
  EXPECT_FALSE(m.sink.claim.has_value());
  EXPECT_EQ(m.acks(), (Acks{2, 1, 0, 0}));
  EXPECT_EQ(m.traces(), (std::vector<std::string>{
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

// The copies of 1 take two paths: the second arrives while 1 is held in the window, "late" after
// it was written. Both are acknowledged, because the sender may be repeating 1 for want of an ACK,
// and neither changes the file.
TEST(SrReceiver, DuplicatesAreAcknowledgedAgainAndWrittenOnce) {
  ReceiverMachine m;
  m.data(1, "first").data(1, "second").data(0, "zero").data(0, "again").data(1, "late");
  m.data(2, "two").fin();
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);

  EXPECT_EQ(m.sink.data, "zerofirsttwo") << "the first buffered copy stays";
  EXPECT_EQ(m.acks(), (Acks{1, 1, 0, 0, 1, 2, 0}));
  EXPECT_EQ(m.logs.count(trace("Paquete 1 recibido en ventana. Enviando ACK.")), 2u);
  EXPECT_TRUE(m.traced("Paquete 0 antiguo (duplicado). Re-enviando ACK."));
  EXPECT_TRUE(m.traced("Paquete 1 antiguo (duplicado). Re-enviando ACK."));
  EXPECT_EQ(m.logs.count_prefix(trace("Entregando")), 3u);
}

// With base 0, 15 is the last number in the window and 65520 is 16 behind, the oldest still taken
// for a duplicate; 16 and 65519 fall outside both and get no answer.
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
    ReceiverMachine m;
    // The FIN has number 3, so its ACK cannot be mistaken for that of a packet.
    m.data(c.seq, "x").fin(3);
    EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
    EXPECT_TRUE(m.traced(c.trace));
    EXPECT_EQ(m.acks(), (c.acked ? Acks{c.seq, 3} : Acks{3}));
    EXPECT_EQ(m.sink.data, "") << "nothing in order, nothing written";
    EXPECT_EQ(m.engine.stats().dropped_unexpected, c.acked ? 0u : 1u);
  }
}

// With base at 65530, index 65545 travels as 9, is 15 ahead and is held as the last of the window;
// 10 is 16 ahead and refused. Once 65530 to 65544 arrive, the held packet follows them into the
// file and base becomes 65546, wire number 10, so the same number that was refused before is now
// accepted.
TEST(SrReceiver, WindowFollowsTheNumbersAcrossTheWrap) {
  constexpr std::uint64_t kBefore = 65530;
  ReceiverMachine m;
  m.engine._context().set_verbose(false);  // 65530 packets need no trace
  for (std::uint64_t i = 0; i < kBefore; ++i) m.arrive(create_data_packet(i, payload_of(i)));
  EXPECT_EQ(m.acks(), range(0, kBefore));
  // Leaves just the ACKs from the wrap onwards to compare below.
  m.sent.clear();
  m.engine._context().set_verbose(true);
  m.arrive(create_data_packet(65536 + 9, payload_of(65536 + 9)));
  m.arrive(create_data_packet(10, as_bytes("out of range")));
  m.arrive(create_data_packet(65514, as_bytes("old")));
  m.arrive(create_data_packet(65513, as_bytes("out of range")));
  for (std::uint64_t i = kBefore; i < 65536 + 9; ++i)
    m.arrive(create_data_packet(i, payload_of(i)));
  m.arrive(create_data_packet(65536 + 10, payload_of(65536 + 10)));
  m.fin();
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);

  EXPECT_TRUE(m.traced("Paquete 9 recibido en ventana. Enviando ACK."));
  EXPECT_TRUE(m.traced("Paquete 10 fuera de rango. Ignorado."));
  EXPECT_TRUE(m.traced("Paquete 65514 antiguo (duplicado). Re-enviando ACK."));
  EXPECT_TRUE(m.traced("Paquete 65513 fuera de rango. Ignorado."));
  EXPECT_TRUE(m.traced("Entregando paquete 65535 al archivo."));
  EXPECT_TRUE(m.traced("Entregando paquete 0 al archivo."));
  EXPECT_TRUE(m.traced("Paquete 10 recibido en ventana. Enviando ACK."))
      << "after the wrap, 10 is in the window";
  // The early 9 and the old 65514 are answered first; the two numbers out of range leave no ACK.
  // Then come the 15 that fill the gap, 10, and 0 for the FIN.
  Acks expected = {9, 65514};
  for (std::uint64_t i = kBefore; i < 65536 + 9; ++i) expected.push_back(i % 65536);
  expected.push_back(10);
  expected.push_back(0);
  EXPECT_EQ(m.acks(), expected);

  const ByteView written = as_bytes(m.sink.data);
  // Indices 0 to 65546 at 4 bytes each. ASSERT, because the loop reads up to that length.
  ASSERT_EQ(written.size(), 4u * (65536 + 11));
  for (std::uint64_t i = 0; i < 65536 + 11; ++i) {
    const auto at = written.begin() + static_cast<std::ptrdiff_t>(4 * i);
    if (!std::equal(at, at + 4, payload_of(i).begin())) {
      ADD_FAILURE() << "payload of index " << i << " out of place";
      // One misplaced payload usually shifts those after it, so the first is reported and the rest
      // are not.
      break;
    }
  }
}

// A FIN is taken as the sender's word that all was acknowledged. Packets 2 and 3 were acknowledged
// but sit behind the missing 1, so they are not written, and the outcome is still delivered.
TEST(SrReceiver, FinEndsTheTransferWhateverWaitsBehindAGap) {
  ReceiverMachine m;
  m.data(0, "a").data(2, "c").data(3, "d").fin();
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
  EXPECT_EQ(m.sink.data, "a");
  EXPECT_EQ(m.acks(), (Acks{0, 2, 3, 0}));
}

// The FIN bit is looked at before the DATA bit: the payload does not reach the sink, and the
// single ACK carries 7.
TEST(SrReceiver, FinWithDataIsAFinAnsweredWithItsOwnNumber) {
  ReceiverMachine m;
  m.arrive(build_packet(7, 0, FLAG_FIN | FLAG_DATA, as_bytes("xyz")));
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);
  EXPECT_EQ(m.sink.data, "");
  EXPECT_EQ(m.acks(), (Acks{7}));
  EXPECT_TRUE(m.traced("FIN recibido. Enviando ACK para FIN."));
}

// A packet of zero bytes still occupies its number. If it were skipped, base would stay at 0 and
// "x" would never be written.
TEST(SrReceiver, EmptyPayloadIsDeliveredLikeAnyOther) {
  ReceiverMachine m;
  m.data(0, "").data(1, "x").fin();
  EXPECT_EQ(m.sink.data, "x");
  EXPECT_EQ(m.acks(), (Acks{0, 1, 0}));
  EXPECT_TRUE(m.traced("Entregando paquete 0 al archivo."));
  EXPECT_TRUE(m.traced("Entregando paquete 1 al archivo."));
}

// Two packets fail to decode, one by content and one by its length of 4 bytes, and each leaves a
// trace. The four that decode but are neither DATA nor FIN are only counted. The ERROR is among
// them, since this receiver was built without accepts_cancel.
TEST(SrReceiver, UndecodableIsTracedAndOtherKindsAreDroppedSilently) {
  ReceiverMachine m;
  m.arrive(corrupted(create_data_packet(0, as_bytes("bad"))));
  m.arrive(Bytes(4, std::byte{1}));
  m.arrive(create_ack_packet(0));
  m.arrive(create_handshake_packet("UPLOAD", "f", "sr"));
  m.arrive(create_error_packet("no"));
  m.arrive(build_packet(0, 0, 0, as_bytes("no flags")));
  m.data(0, "ok").fin();
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);

  EXPECT_EQ(m.sink.data, "ok");
  EXPECT_EQ(m.acks(), (Acks{0, 0}));
  EXPECT_EQ(m.traces(), (std::vector<std::string>{
                            trace("Paquete corrupto. Se droppeó el paquete."),
                            trace("Paquete corrupto. Se droppeó el paquete."),
                            trace("Paquete 0 recibido en ventana. Enviando ACK."),
                            trace("Entregando paquete 0 al archivo."),
                            trace("FIN recibido. Enviando ACK para FIN."),
                            trace("Recepción finalizada exitosamente."),
                        }));
  EXPECT_EQ(m.engine.stats().dropped_corrupt, 2u);
  EXPECT_EQ(m.engine.stats().dropped_unexpected, 4u);
}

// The packets 0 and 2 are acknowledged, but 2 waits behind the missing 1, so bytes_received()
// counts the 3 bytes of "abc" and not those of "held".
TEST(SrReceiver, SendersErrorEndsTheTransferWhenTheHostAcceptsCancels) {
  ReceiverMachine m(RECEIVER_WAIT, INITIAL_TIMEOUT, /*accepts_cancel=*/true);
  m.data(0, "abc").data(2, "held");
  m.arrive(create_error_packet("Upload interrumpido"));
  EXPECT_EQ(m.machine.outcome(), Outcome::cancelled);
  EXPECT_EQ(m.machine.reason(), "Upload interrumpido");
  EXPECT_EQ(m.machine.bytes_received(), 3u) << "only what was written in order";
  // An interrupted sender learns from the answer that nothing was stored.
  ASSERT_EQ(m.sent.size(), 3u);
  EXPECT_EQ(m.sent.back().bytes, create_error_packet(CANCELLED_TEXT));
  // Takes the ERROR away, so that what is left to compare is the ACKs.
  m.sent.pop_back();
  EXPECT_EQ(m.acks(), (Acks{0, 2}));
  EXPECT_EQ(m.machine.next_deadline(), NO_DEADLINE);
  EXPECT_TRUE(m.traced("El emisor canceló la transferencia: Upload interrumpido"));
}

// The foreign FIN matters most: acting on it would end the transfer with an empty file. The real
// packet 0 is then accepted as the first of its number, which shows the intruders were not stored.
TEST(SrReceiver, DatagramsFromOthersAreIgnored) {
  ReceiverMachine m;
  m.arrive(create_data_packet(0, as_bytes("intruder")), kOtherPort);
  m.arrive(create_data_packet(0, as_bytes("intruder")), kOtherHost);
  m.arrive(create_fin_packet(), kOtherPort);
  EXPECT_FALSE(m.machine.done());
  m.data(0, "real").fin();
  EXPECT_EQ(m.machine.outcome(), Outcome::delivered);

  EXPECT_EQ(m.sink.data, "real");
  EXPECT_EQ(m.acks(), (Acks{0, 0}));
  EXPECT_EQ(m.engine.stats().dropped_foreign, 3u);
  EXPECT_EQ(m.logs.count_prefix(trace("Paquete 0")), 1u);
}

// The 10 s are covered in 20 wakes of 0.5 s, the engine's timeout. The wakes before the limit
// change nothing, and even the last one sends nothing to the silent sender.
TEST(SrReceiver, EndsAfterTenSecondsWithoutTheSender) {
  ReceiverMachine m;
  std::vector<double> waits;
  while (!m.machine.done()) waits.push_back(m.wait());

  ASSERT_EQ(waits.size(), 20u) << "it looks up every timeout";
  for (double w : waits) EXPECT_NEAR(w, 0.5, 1e-6);
  EXPECT_DOUBLE_EQ(m.now, kStart + RECEIVER_WAIT);
  EXPECT_EQ(m.machine.outcome(), Outcome::timed_out);
  EXPECT_EQ(m.machine.reason(), "el emisor dejó de enviar datos");
  EXPECT_EQ(m.traces(), (std::vector<std::string>{trace("Timeout esperando datos del emisor")}));
  EXPECT_TRUE(m.sent.empty());
}

// Once a packet has been accepted the shorter limit no longer applies: arriving at 1.9 s, just
// inside the 2 s, it gives the sender the full RECEIVER_WAIT from then on, to 11.9 s.
TEST(SrReceiver, FirstDataWaitBoundsOnlyTheWaitForTheFirstPacket) {
  {
    SCOPED_TRACE("silent sender");
    ReceiverMachine m(2.0);
    while (!m.machine.done()) m.wait();
    EXPECT_DOUBLE_EQ(m.now, kStart + 2.0);
    EXPECT_EQ(m.machine.outcome(), Outcome::timed_out);
  }
  {
    SCOPED_TRACE("a first packet in time");
    ReceiverMachine m(2.0);
    m.now = kStart + 1.9;
    m.data(0, "a");
    while (!m.machine.done()) m.wait();
    EXPECT_NEAR(m.now, kStart + 1.9 + RECEIVER_WAIT, 1e-9);
    EXPECT_EQ(m.machine.outcome(), Outcome::timed_out);
  }
}

TEST(SrReceiver, EachDatagramItAcknowledgesRestartsTheTenSeconds) {
  ReceiverMachine m(RECEIVER_WAIT, 0.8);  // waits of 0.8 s do not divide 10 s
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(m.wait(), 0.8, 1e-9);
  m.now += 0.1;
  m.data(0, "a");
  std::vector<double> waits;
  while (!m.machine.done()) waits.push_back(m.wait());

  EXPECT_NEAR(m.now - kStart, 9.7 + 10.0, 1e-6);
  ASSERT_EQ(waits.size(), 13u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(waits[i], 0.8, 1e-9) << i;
  EXPECT_NEAR(waits.back(), 0.4, 1e-6) << "the last wait ends at the deadline";
  EXPECT_EQ(m.sink.data, "a");
  EXPECT_EQ(m.machine.outcome(), Outcome::timed_out);
}

// Same timing as the test before, but the datagram at 9.7 s gets no answer, so the end stays at
// 10.0 s. Otherwise stray traffic could keep an abandoned transfer open.
TEST(SrReceiver, WhatItDoesNotAcknowledgeDoesNotRestartTheTenSeconds) {
  struct Case {
    const char* what;
    Bytes bytes;
    SocketAddress source;
  };
  const Case cases[] = {
      {"foreign", create_data_packet(0, as_bytes("a")), kOtherPort},
      {"corrupt", corrupted(create_data_packet(0, as_bytes("a"))), kPeer},
      {"out of range", create_data_packet(16, as_bytes("a")), kPeer},
      {"an ACK", create_ack_packet(0), kPeer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiverMachine m(RECEIVER_WAIT, 0.8);
    for (int i = 0; i < 12; ++i) m.wait();
    m.now += 0.1;
    m.arrive(c.bytes, c.source);
    while (!m.machine.done()) m.wait();
    EXPECT_NEAR(m.now - kStart, 10.0, 1e-6);
    EXPECT_EQ(m.machine.outcome(), Outcome::timed_out);
    EXPECT_TRUE(m.sent.empty());
  }
}

// Unlike the sender, the receiver ends on a failed wait. The FIN that comes afterwards is neither
// acknowledged nor passed to the sink, which therefore never sees its finish.
TEST(SrReceiver, FailedWaitEndsTheTransfer) {
  ReceiverMachine m;
  m.data(0, "kept");
  m.machine.on_receive_error("error al recibir: boom", m.now);
  EXPECT_EQ(m.machine.outcome(), Outcome::failed);
  EXPECT_EQ(m.machine.reason(), "error al recibir: boom");
  EXPECT_EQ(m.traces().back(), trace("Error de sistema: error al recibir: boom"));
  m.fin();
  EXPECT_EQ(m.acks(), (Acks{0})) << "an ended machine takes nothing more";
  EXPECT_FALSE(m.sink.finished);
}

// The sink's refusals and failures end the transfer, and the sender hears why in an ERROR sent
// after the ACKs already owed.
TEST(SrReceiver, SinkFailuresEndTheTransferWithAnErrorToTheSender) {
  struct Case {
    const char* what;
    // Makes the sink throw at the step the row is about, before anything arrives.
    std::function<void(MemorySink&)> arm;
    bool verified_data;
    Outcome outcome;
    std::string reason;
    std::string last_trace;
  };
  // Builds a thrower that owns its text by value, because it runs later, when the argument is
  // gone. TransferRejected leads to Outcome::refused, FileError below to Outcome::file_error.
  const auto rejected = [](const std::string& why) {
    return [why] { throw TransferRejected(why); };
  };
  const auto file_error = [](const std::string& why) { return [why] { throw FileError(why); }; };
  const Case cases[] = {
      {"write refused", [&](MemorySink& s) { s.on_write = rejected("demasiado grande"); }, false,
       Outcome::refused, "demasiado grande", "Error durante la recepción: demasiado grande"},
      {"write failed", [&](MemorySink& s) { s.on_write = file_error("disco lleno"); }, false,
       Outcome::file_error, "disco lleno", "Error de sistema: disco lleno"},
      {"finish refused", [&](MemorySink& s) { s.on_finish = rejected("no cuadra"); }, false,
       Outcome::refused, "no cuadra", "Error durante la recepción: no cuadra"},
      {"finish failed", [&](MemorySink& s) { s.on_finish = file_error("sin espacio"); }, false,
       Outcome::file_error, "sin espacio", "Error de sistema: sin espacio"},
      {"marked DATA, FIN without a claim", [](MemorySink&) {}, true, Outcome::refused,
       "el FIN no trae el tamaño y el SHA-256 del archivo",
       "Error durante la recepción: el FIN no trae el tamaño y el SHA-256 del archivo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiverMachine m;
    c.arm(m.sink);
    // The mark travels in the ack field of DATA and announces a claim in the FIN. In the last row
    // the plain FIN that follows breaks that announcement, and the transfer is refused.
    m.arrive(build_packet(0, c.verified_data ? VERIFIED_DATA_MARK : 0, FLAG_DATA, as_bytes("a")));
    m.fin();
    EXPECT_EQ(m.machine.outcome(), c.outcome);
    EXPECT_EQ(m.machine.reason(), c.reason);
    EXPECT_EQ(m.traces().back(), trace(c.last_trace));
    // The ACK of packet 0 and the ERROR, nothing more. When finishing fails, the FIN gets no ACK,
    // so the sender is not told that a file was stored when it was not.
    ASSERT_EQ(m.sent.size(), 2u);
    EXPECT_EQ(m.sent[0].packet->ack, 0u) << "the ACK owed goes first";
    ASSERT_TRUE(m.sent[1].packet && is_error(*m.sent[1].packet));
    EXPECT_EQ(as_text(m.sent[1].packet->payload), c.reason);
    EXPECT_TRUE(m.sent[1].best_effort);
  }
}

// ---------------------------------------------------------------------------------------------
// Receiving half, through receive_file

// Plays the sender for one receive_file call: each wait of the engine takes the next scripted
// datagram, and the ACKs land on `sender`. Once the script is spent the sender is silent.
class ReceiverHarness : testing::DebugThreshold {
 public:
  using Step = std::function<Datagram(double timeout)>;

  // Silence then costs no real time: the hook moves the fake clock instead.
  ReceiverHarness() { engine.set_clock(clock.clock()); }

  ReceiveOutcome run() { return engine.receive_file(out, sock, sender.endpoint(), hook()); }

  RecvHook hook() {
    return [this](double timeout) -> Datagram {
      waits.push_back(timeout);
      if (script.empty()) {
        // Goes just past the requested wait, so the machine finds its deadline reached.
        clock.advance(timeout + kLate);
        throw ReceiveTimeout();
      }
      // Removed before it runs, so a throwing step is used up as well.
      Step step = std::move(script.front());
      script.pop_front();
      return step(timeout);
    };
  }

  ReceiverHarness& arrive(Bytes bytes, SocketAddress source) {
    // The datagram is built now and kept in the step, so nothing depends on the caller's bytes by
    // the time the engine waits.
    script.emplace_back([d = Datagram::of(bytes, source)](double) { return d; });
    return *this;
  }
  ReceiverHarness& raw(Bytes bytes) { return arrive(std::move(bytes), sender.address()); }
  ReceiverHarness& data(std::uint64_t seq, std::string_view payload) {
    return raw(create_data_packet(seq, as_bytes(payload)));
  }
  ReceiverHarness& fin(std::uint64_t seq = 0) { return raw(build_packet(seq, 0, FLAG_FIN)); }
  // The given function must throw. The exception after it satisfies the return type and shows up
  // as a different failure if the function returns.
  ReceiverHarness& fail_with(const std::function<void()>& thrower) {
    script.emplace_back([thrower](double) -> Datagram {
      thrower();
      throw std::logic_error("unreachable");
    });
    return *this;
  }

  // The ACK numbers that reached the sender, in order; every reply must be a bare ACK.
  std::vector<std::uint64_t> acks() {
    // Draining takes the packets away, so a second call would return only what arrived since. The
    // engine's ERROR packets would fail the flag check.
    std::vector<std::uint64_t> numbers;
    for (const Packet& p : sender.drain()) {
      EXPECT_EQ(p.flags, FLAG_ACK);
      EXPECT_EQ(p.seq, 0u);
      EXPECT_TRUE(p.payload.empty());
      numbers.push_back(p.ack);
    }
    return numbers;
  }
  // Reads the file from disk, so it shows just what the engine has flushed or closed.
  std::string written() const { return std::string(as_text(testing::read_file(out))); }
  std::vector<std::string> traces() const { return logs.lines(); }
  bool traced(const std::string& msg) const { return logs.contains(trace(msg)); }

  FakeClock clock;
  LoopbackPeer sender;
  UdpSocket sock;
  SelectiveRepeat engine{true};
  LogCapture logs;
  TempDir dir;
  // Initialised from dir, which therefore has to be declared before it. Tests may point it
  // elsewhere before run().
  std::string out = dir.file("out.bin");
  std::deque<Step> script;
  std::vector<double> waits;
};

// The intruder's datagram takes up a wait like any other but leaves neither an ACK nor a byte in
// the file.
TEST(SrReceiveFile, MovesBytesOverTheSocket) {
  ReceiverHarness h;
  h.arrive(create_data_packet(0, as_bytes("intruder")), kOtherPort);
  h.data(1, "b").data(0, "a").fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::completed);
  EXPECT_EQ(h.written(), "ab");
  EXPECT_EQ(h.acks(), (std::vector<std::uint64_t>{1, 0, 0}));
  EXPECT_EQ(h.engine.stats().dropped_foreign, 1u) << "the driver passes each datagram's source";
  EXPECT_TRUE(h.engine.failure_reason().empty());
}

// Errors of the socket, of the hook and of sending an ACK all end as ReceiveOutcome::failed with
// their text in failure_reason(), not as exceptions. They differ in the trace: a SocketError is
// logged as a system error, anything else as an error during reception.
TEST(SrReceiveFile, OutcomeOfEveryWayOut) {
  struct Case {
    const char* what;
    std::function<void(ReceiverHarness&)> script;
    ReceiveOutcome outcome;
    std::string reason;  // failure_reason()
    std::string last_trace;
  };
  const Case cases[] = {
      {"FIN", [](ReceiverHarness& h) { h.fin(); }, ReceiveOutcome::completed, "",
       "Recepción finalizada exitosamente."},
      {"silent sender", [](ReceiverHarness&) {}, ReceiveOutcome::timed_out,
       "el emisor dejó de enviar datos", "Timeout esperando datos del emisor"},
      {"socket failure",
       [](ReceiverHarness& h) { h.fail_with([] { throw SocketError("error al recibir: boom"); }); },
       ReceiveOutcome::failed, "error al recibir: boom",
       "Error de sistema: error al recibir: boom"},
      {"hook failure",
       [](ReceiverHarness& h) { h.fail_with([] { throw std::runtime_error("cola cerrada"); }); },
       ReceiveOutcome::failed, "cola cerrada", "Error durante la recepción: cola cerrada"},
      {"ACK send failure",
       [](ReceiverHarness& h) {
         h.script.emplace_back([&h](double) {
           // Closed inside the wait, so the receive itself succeeds and the next use of the
           // socket, sending the ACK, is what fails.
           h.sock.close();
           // A copy whose ACK is owed again, so that nothing new is written.
           return h.sender.from_peer(create_data_packet(0, as_bytes("kept")));
         });
       },
       ReceiveOutcome::failed, "error al enviar: Bad file descriptor",
       "Error de sistema: error al enviar: Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiverHarness h;
    // Comes before the row's own script, so each way out happens with 4 bytes already delivered.
    h.data(0, "kept");
    c.script(h);
    EXPECT_EQ(h.run(), c.outcome);
    EXPECT_EQ(h.engine.failure_reason(), c.reason);
    ASSERT_FALSE(h.traces().empty());
    EXPECT_EQ(h.traces().back(), trace(c.last_trace));
    EXPECT_EQ(h.written(), "kept") << "what was delivered is in the closed file";
  }
}

// On Linux /dev/full can be opened but fails writes with "No space left on device". One buffered
// byte may not reach the device until the flush, so the engine has to check that step before it
// reports success.
TEST(SrReceiveFile, WriteFailureShowsEvenThroughTheBuffer) {
  ReceiverHarness h;
  h.out = "/dev/full";
  h.data(0, "a").fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::failed);
  EXPECT_TRUE(
      h.traced("Error de sistema: No se puede escribir '/dev/full': No space left on device"));
  EXPECT_FALSE(h.traced("Recepción finalizada exitosamente."));
}

// The parent directory does not exist. This failure is thrown rather than returned as an outcome,
// and the only trace is the one announcing the start.
TEST(SrReceiveFile, OutputFileThatCannotBeCreatedFailsBeforeTheFirstWait) {
  ReceiverHarness h;
  h.out = h.dir.file("missing/out.bin");
  EXPECT_THROW(h.run(), FileError);
  EXPECT_TRUE(h.waits.empty());
  EXPECT_EQ(h.traces(), (std::vector<std::string>{trace("Iniciando recepción en " + h.out)}));
}

TEST(SrReceiveFile, ExistingOutputFileIsTruncated) {
  ReceiverHarness h;
  // Longer than what is received, so leftover bytes at the end would show.
  testing::write_file(h.out, as_bytes("old content that is longer"));
  h.data(0, "new").fin();
  EXPECT_EQ(h.run(), ReceiveOutcome::completed);
  EXPECT_EQ(h.written(), "new");
}

// An interrupt is not turned into an outcome as other failures are, and logs no error. The file is
// closed on the way out, which is why its content can be read right after the throw.
TEST(SrReceiveFile, InterruptPassesWithTheFileClosed) {
  ReceiverHarness h;
  h.data(0, "kept").fail_with([] { throw Interrupted(); });
  EXPECT_THROW(h.run(), Interrupted);
  EXPECT_EQ(h.written(), "kept");
  EXPECT_FALSE(h.traced("Recepción finalizada exitosamente."));
  EXPECT_EQ(h.logs.count_prefix(trace("Error")), 0u);
}

}  // namespace
}  // namespace upload
