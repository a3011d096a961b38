// Ranged acknowledgements between our two ends: a receiver answers two packets that may wait and
// follow each other with one ACK, and everything else (a gap, its repair, a copy, a resend, the
// FIN, a packet left alone) at once or after MAX_ACK_DELAY; a sender takes a ranged ACK for every
// number it names, and marks only what may wait. Machines driven by hand, with chosen times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "files/chunk_list.hpp"
#include "machines/paced_sender.hpp"
#include "machines/selective_repeat_receiver.hpp"
#include "support/debug_threshold.hpp"
#include "support/loopback.hpp"
#include "support/machine_feed.hpp"
#include "support/memory_sink.hpp"
#include "support/sr_machine_fixture.hpp"
#include "wire/sequence.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::Sent;

const SocketAddress kPeer{testing::LOOPBACK, 4000};

Bytes payload_of(std::uint64_t i) {
  return Bytes{std::byte(i), std::byte(i >> 8), std::byte(0x5A)};
}

// ---------------------------------------------------------------------------------------------
// What an ACK acknowledges

TEST(AcknowledgedCount, ReadsTheRangeOfOursAndNothingElse) {
  struct Case {
    const char* what;
    Bytes payload;
    std::uint16_t count;
  };
  const auto two = [](unsigned hi, unsigned lo) { return Bytes{std::byte(hi), std::byte(lo)}; };
  const Case cases[] = {
      {"any peer's bare ACK", {}, 1},
      {"a pair", two(0, 2), 2},
      {"the most one ACK names", two(0, MAX_ACK_RANGE), MAX_ACK_RANGE},
      {"beyond it", two(0, MAX_ACK_RANGE + 1), 0},
      {"zero", two(0, 0), 0},
      {"a high byte", two(1, 2), 0},
      {"one byte", Bytes{std::byte(2)}, 0},
      {"three bytes", Bytes{std::byte(0), std::byte(2), std::byte(0)}, 0},
      {"a late acceptance's text", Bytes(7, std::byte('V')), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes ack = build_packet(0, 9, FLAG_ACK, c.payload);
    EXPECT_EQ(acknowledged_count(*parse_packet_view(ack)), c.count);
  }
  EXPECT_EQ(ack_range_payload(2)[1], std::byte(2));
}

// ---------------------------------------------------------------------------------------------
// The receiver

FileClaim claim_of(const std::string& data) {
  ClaimCheck check;
  check.add(as_bytes(data));
  return check.result();
}

// One ACK the receiver handed out: its number and how many numbers it acknowledges.
struct Ack {
  std::uint16_t last;
  std::uint16_t count;
  friend bool operator==(const Ack&, const Ack&) = default;
};

std::ostream& operator<<(std::ostream& os, const Ack& a) {
  return os << "(" << a.last << " x" << a.count << ")";
}

// What happens next to the receiver: DATA (marked as able to wait or not), the FIN, or the
// clock reaching a time.
struct Step {
  enum class Kind { ranged, verified, fin, clock } kind;
  std::uint64_t seq_or_ms = 0;
};

Step ranged(std::uint64_t seq) { return {Step::Kind::ranged, seq}; }
Step verified(std::uint64_t seq) { return {Step::Kind::verified, seq}; }
Step fin() { return {Step::Kind::fin, 0}; }
Step at_ms(std::uint64_t ms) { return {Step::Kind::clock, ms}; }

class Receiver : testing::DebugThreshold {
 public:
  Receiver() : machine(engine._context(), kPeer, sink, settings(), 0.0) {
    engine._context().set_verbose(false);
  }

  // Runs `steps`; DATA arrives at the current time, and the clock only moves forward.
  std::vector<Ack> run(const std::vector<Step>& steps) {
    std::vector<Ack> acks;
    for (const Step& s : steps) {
      switch (s.kind) {
        case Step::Kind::ranged:
        case Step::Kind::verified: {
          const std::uint16_t mark =
              s.kind == Step::Kind::ranged ? RANGED_DATA_MARK : VERIFIED_DATA_MARK;
          machine.on_datagram(
              kPeer, build_packet(s.seq_or_ms, mark, FLAG_DATA, payload_of(s.seq_or_ms)), now);
          break;
        }
        case Step::Kind::fin:
          machine.on_datagram(kPeer, create_claim_fin(claim_of(sink.data)), now);
          break;
        case Step::Kind::clock:
          now = static_cast<double>(s.seq_or_ms) / 1000.0;
          if (machine.next_deadline() <= now) machine.on_timer(now);
          break;
      }
      for (const Sent& sent : testing::poll_all(machine, now)) {
        EXPECT_TRUE(sent.packet.has_value()) << "an ACK that does not decode";
        if (!sent.packet || !is_ack(*sent.packet) || is_fin(*sent.packet)) continue;
        acks.push_back({static_cast<std::uint16_t>(sent.packet->ack),
                        acknowledged_count(view_of(*sent.packet))});
      }
    }
    return acks;
  }

  testing::SrEngine engine{false};
  testing::MemorySink sink;
  SelectiveRepeatReceiver machine;
  double now = 0.0;

 private:
  static ReceiveSettings settings() {
    ReceiveSettings s;
    s.window = 1024;
    return s;
  }
  static PacketView view_of(const Packet& p) {
    return {p.seq, p.ack, p.length, p.flags, p.payload};
  }
};

struct ReceiverCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<Ack> acks;
};

void PrintTo(const ReceiverCase& c, std::ostream* os) { *os << c.name; }

// The first packet has nothing before it to follow, so it is acknowledged at once in each case.
const ReceiverCase RECEIVER_CASES[] = {
    {"pairs_in_order",
     {ranged(0), ranged(1), ranged(2), ranged(3), ranged(4)},
     {{0, 1}, {2, 2}, {4, 2}}},
    {"one_left_alone_waits_its_delay",
     {ranged(0), ranged(1), at_ms(4), ranged(2), ranged(3), at_ms(8), at_ms(10)},
     {{0, 1}, {2, 2}, {3, 1}}},
    {"a_gap_is_told_at_once_and_pairs_go_on_above_it",
     {ranged(0), ranged(1), ranged(3), ranged(4), ranged(5)},
     {{0, 1}, {1, 1}, {3, 1}, {5, 2}}},
    {"its_repair_is_told_at_once",
     {ranged(0), ranged(2), ranged(3), verified(1), ranged(4), ranged(5), at_ms(5)},
     {{0, 1}, {2, 1}, {3, 1}, {1, 1}, {4, 1}, {5, 1}}},
    {"a_resend_is_acknowledged_at_once",
     {ranged(0), ranged(1), verified(2), ranged(3), ranged(4)},
     {{0, 1}, {1, 1}, {2, 1}, {4, 2}}},
    {"a_copy_is_acknowledged_at_once",
     {ranged(0), ranged(1), ranged(2), ranged(2), ranged(3), at_ms(5)},
     {{0, 1}, {2, 2}, {2, 1}, {3, 1}}},
    {"the_fin_goes_after_the_waiting_ack", {ranged(0), ranged(1), fin()}, {{0, 1}, {1, 1}}},
    {"a_sender_that_marks_nothing_as_able_to_wait_gets_every_ack_at_once",
     {verified(0), verified(1), verified(2)},
     {{0, 1}, {1, 1}, {2, 1}}},
};

class RangedReceiver : public ::testing::TestWithParam<ReceiverCase> {};

TEST_P(RangedReceiver, AcknowledgesInPairsOnlyWhatFollowsInOrder) {
  Receiver r;
  EXPECT_EQ(r.run(GetParam().steps), GetParam().acks);
}

INSTANTIATE_TEST_SUITE_P(Cases, RangedReceiver, ::testing::ValuesIn(RECEIVER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangedReceiverFin, IsAnsweredWithTheClaimOnceTheWaitingAckIsOut) {
  Receiver r;
  r.run({ranged(0), ranged(1)});
  r.machine.on_datagram(kPeer, create_claim_fin(claim_of(r.sink.data)), 0.0);
  const std::vector<Sent> sent = testing::poll_all(r.machine, 0.0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].packet && is_ack(*sent[0].packet) && sent[0].packet->ack == 1);
  EXPECT_TRUE(sent[1].packet && is_fin(*sent[1].packet) && is_ack(*sent[1].packet));
  EXPECT_EQ(r.machine.outcome(), Outcome::delivered);
}

// ---------------------------------------------------------------------------------------------
// The sender

class RangedSender : testing::DebugThreshold {
 public:
  // `rtt_hint` 0: the first window goes out at once, every packet of it sent at one instant.
  explicit RangedSender(std::uint64_t packets, bool ranged = true, double rtt_hint = 0.01) {
    engine._context().set_verbose(false);
    for (std::uint64_t i = 0; i < packets; ++i) list.push_back(i, payload_of(i));
    sender.emplace(engine._context(), kPeer, list, MAX_WINDOW, nullptr, rtt_hint, ClaimTerms{},
                   ranged);
  }

  // The numbers and marks of the next `count` DATA packets handed out, the clock running from
  // `now` to each of the sender's deadlines (its pacing) until they are all out.
  std::vector<std::pair<std::uint64_t, std::uint16_t>> sent_marks(std::size_t count, double now) {
    std::vector<std::pair<std::uint64_t, std::uint16_t>> marks;
    for (int round = 0; round < 1000 && marks.size() < count; ++round) {
      for (const Sent& s : testing::poll_all(*sender, now)) {
        if (s.packet && is_data(*s.packet)) {
          marks.emplace_back(s.packet->seq, static_cast<std::uint16_t>(s.packet->ack));
        }
      }
      if (marks.size() >= count) break;
      now = std::max(now, sender->next_deadline());
      sender->on_timer(now);
    }
    return marks;
  }

  // The DATA packets resent at `now`, after the sender's timer at `now`.
  std::vector<std::uint16_t> resent_at(double now) {
    sender->on_timer(now);
    std::vector<std::uint16_t> seqs;
    for (const Sent& s : testing::poll_all(*sender, now)) {
      if (s.packet && is_data(*s.packet)) seqs.push_back(s.packet->seq);
    }
    return seqs;
  }

  testing::SrEngine engine{false};
  ChunkList list;
  std::optional<PacedSender> sender;
};

TEST(RangedSenderMarks, EveryFirstTransmissionButTheLastMayWait) {
  RangedSender s(4);
  const auto marks = s.sent_marks(4, 0.0);
  ASSERT_EQ(marks.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(marks[i].second, RANGED_DATA_MARK) << i;
  EXPECT_EQ(marks[3].second, VERIFIED_DATA_MARK) << "nothing follows the last to pair with";

  RangedSender plain(3, /*ranged=*/false);
  const auto plain_marks = plain.sent_marks(3, 0.0);
  ASSERT_EQ(plain_marks.size(), 3u);
  for (const auto& [seq, mark] : plain_marks) EXPECT_EQ(mark, VERIFIED_DATA_MARK);
}

TEST(RangedSenderAcks, ARangeAcknowledgesEachNumberItNamesAndABadCountNothing) {
  RangedSender s(6);
  ASSERT_EQ(s.sent_marks(6, 0.0).size(), 6u);
  const auto acked = [&] { return s.engine.stats().acks_accepted; };
  const auto range = [](std::uint16_t last, std::uint16_t count) {
    return build_packet(0, last, FLAG_ACK, ack_range_payload(count));
  };
  testing::from_peer(*s.sender, range(1, 2), 0.001);
  EXPECT_EQ(acked(), 2u) << "0 and 1";
  testing::from_peer(*s.sender, range(1, 2), 0.001);
  EXPECT_EQ(acked(), 2u) << "a copy acknowledges nothing new";
  testing::from_peer(*s.sender, build_packet(0, 3, FLAG_ACK, Bytes{std::byte(0)}), 0.001);
  testing::from_peer(*s.sender, range(3, 0), 0.001);
  EXPECT_EQ(acked(), 2u) << "malformed counts acknowledge nothing";
  testing::from_peer(*s.sender, range(3, 2), 0.002);
  testing::from_peer(*s.sender, create_ack_packet(4), 0.002);
  EXPECT_EQ(acked(), 5u);
  testing::from_peer(*s.sender, create_ack_packet(5), 0.002);
  EXPECT_EQ(acked(), 6u);
  // Everything acknowledged: the close begins with the claim.
  const std::vector<Sent> fin = testing::poll_all(*s.sender, 0.002);
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_TRUE(fin[0].packet && is_fin(*fin[0].packet));
}

TEST(RangedSenderAcks, AResendIsMarkedToBeAcknowledgedAtOnce) {
  RangedSender s(6);
  ASSERT_EQ(s.sent_marks(6, 0.0).size(), 6u);
  // 1 to 4 acknowledged, 0 not: three later ones make it lost, and it goes again.
  testing::from_peer(*s.sender, build_packet(0, 4, FLAG_ACK, ack_range_payload(4)), 0.001);
  const auto resent = s.sent_marks(1, 0.001);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].first, 0u);
  EXPECT_EQ(resent[0].second, VERIFIED_DATA_MARK);
}

// Packets sent in one burst share their send time, and the receiver keeps the ACK of the burst's
// last packet for the next one to pair with: the ACK of one of them says nothing of those sent
// after it. One sent before it, at the same instant, is lost once its time has passed.
TEST(RangedSenderLosses, AnAckOfABurstFindsLostOnlyWhatWasSentBeforeIt) {
  struct Case {
    const char* what;
    std::uint16_t last;   // the ACK: the numbers up to `last`...
    std::uint16_t count;  // ...`count` of them
    std::vector<std::uint16_t> resent;
  };
  const Case cases[] = {
      {"the first two of three, the last waiting for its pair", 1, 2, {}},
      {"the second alone, the first missing", 1, 1, {0}},
      {"the last alone, the first two missing", 2, 1, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RangedSender s(3, /*ranged=*/true, /*rtt_hint=*/0.0);
    s.engine._context().estimated_rtt = 0.001;
    s.engine._context().timeout = 0.05;
    ASSERT_EQ(testing::poll_all(*s.sender, 0.0).size(), 3u) << "the first window at once";
    testing::from_peer(*s.sender, build_packet(0, c.last, FLAG_ACK, ack_range_payload(c.count)),
                       0.001);
    // Past 9/8 of the round trip and the floor; the retransmission timer has not run out.
    EXPECT_EQ(s.resent_at(0.003), c.resent);
    EXPECT_EQ(s.engine.stats().resends, c.resent.size());
  }
}

}  // namespace
}  // namespace upload
