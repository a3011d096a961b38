// The window a server of ours offers: how its acceptance names it, how the server shares its
// memory among transfers, a receiver that holds that many packets ahead of a gap, and the
// sender that fills it, also when it continues a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/chunk_list.hpp"
#include "files/receive_sink.hpp"
#include "machines/fin_close_machine.hpp"
#include "machines/held_budget.hpp"
#include "machines/paced_sender.hpp"
#include "machines/selective_repeat_receiver.hpp"
#include "seal/sha256.hpp"
#include "support/debug_threshold.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/machine_feed.hpp"
#include "support/memory_sink.hpp"
#include "support/sr_machine_fixture.hpp"
#include "support/temp_dir.hpp"
#include "window_budget.hpp"
#include "wire/sequence.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::MemorySink;
using testing::Sent;

// ---------------------------------------------------------------------------------------------
// The offer

PacketView view(const Packet& p) { return {p.seq, p.ack, p.length, p.flags, p.payload}; }

TEST(WindowOffer, TheAcceptanceNamesItInItsSeqAndStaysTheSameSize) {
  struct Case {
    std::optional<std::size_t> offered;
    std::uint16_t seq;
  };
  const Case cases[] = {
      {std::nullopt, 0}, {WINDOW_SIZE, 16}, {1000, 1000}, {MAX_WINDOW, 16384},
      {100000, 16384},  // more than any sender may keep: the most there is
      {3, 16},          // less than every receiver holds: the basic window
  };
  const std::size_t plain_size = create_handshake_ack(true).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered.value_or(0));
    const Bytes ack = create_handshake_ack(true, c.offered);
    EXPECT_EQ(ack.size(), plain_size) << "no larger than the acceptance a request gets";
    const auto p = parse_packet(ack);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->seq, c.seq);
    EXPECT_EQ(p->ack, HANDSHAKE_ACK_NUMBER);
    const auto offer = verify_offer(view(*p));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->window, c.offered ? std::optional<std::size_t>(c.seq) : std::nullopt);
  }
  EXPECT_EQ(parse_packet(create_handshake_ack(false, 5000))->seq, 0u)
      << "no verification, no window";
}

TEST(WindowOffer, OnlyAVerifyingAcceptanceOffersAWindow) {
  struct Case {
    const char* name;
    Bytes packet;
    bool offers;
    std::optional<std::size_t> window;
    bool continuation = false;
  };
  const ByteView offer = as_bytes(VERIFY_OFFER);
  const Case cases[] = {
      {"legacy offer", build_packet(0, 0xFFFF, FLAG_ACK, offer), true, std::nullopt},
      {"below the basic window", build_packet(15, 0xFFFF, FLAG_ACK, offer), true, std::nullopt},
      {"the basic window", build_packet(16, 0xFFFF, FLAG_ACK, offer), true, 16},
      {"above the most", build_packet(40000, 0xFFFF, FLAG_ACK, offer), true, MAX_WINDOW},
      {"plain acceptance", build_packet(4096, 0xFFFF, FLAG_ACK), false, std::nullopt},
      {"continuation offered", build_packet(4096, 0xFFFF, FLAG_ACK, as_bytes(CONTINUE_OFFER)), true,
       4096, true},
      {"sealing offered", build_packet(4096, 0xFFFF, FLAG_ACK, as_bytes(SEAL_OFFER)), true, 4096},
      {"sealing and continuation offered",
       build_packet(4096, 0xFFFF, FLAG_ACK, as_bytes(SEAL_CONTINUE_OFFER)), true, 4096, true},
      {"other payload", build_packet(4096, 0xFFFF, FLAG_ACK, as_bytes("VERIFY5")), false,
       std::nullopt},
      {"refusal", build_packet(4096, 0xFFFF, FLAG_ACK | FLAG_ERROR, offer), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = parse_packet(c.packet);
    ASSERT_TRUE(p);
    const auto got = verify_offer(view(*p));
    EXPECT_EQ(got.has_value(), c.offers);
    if (got) {
      EXPECT_EQ(got->window, c.window);
      EXPECT_EQ(got->continuation, c.continuation);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The server's budget

TEST(WindowBudget, OffersEveryTransferWhatTheWholeBudgetCouldHold) {
  struct Case {
    const char* name;
    std::size_t packets_beyond_basic;
    std::size_t offered;
  };
  const Case cases[] = {
      {"room for more than a full window", MAX_WINDOW, MAX_WINDOW},
      {"room for 100 packets", 100, WINDOW_SIZE + 100},
      {"none", 0, WINDOW_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::WindowBudget budget(c.packets_beyond_basic * MAX_PAYLOAD);
    // The offer takes nothing: the tenth transfer gets what the first got.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(budget.offer(), c.offered);
    EXPECT_EQ(budget.held().available(), c.packets_beyond_basic);
  }
}

TEST(HeldBudget, TakesOnlyWhatIsLeftAndAllOfItBack) {
  HeldBudget budget(100);
  EXPECT_TRUE(budget.take(60));
  EXPECT_FALSE(budget.take(41)) << "more than is left";
  EXPECT_EQ(budget.available(), 40u) << "a refused take takes nothing";
  EXPECT_TRUE(budget.take(40));
  EXPECT_FALSE(budget.take(1));
  budget.give(100);
  EXPECT_EQ(budget.available(), 100u);
}

// ---------------------------------------------------------------------------------------------
// A receiver with a wide window

const SocketAddress kSender{testing::LOOPBACK, 4000};

Bytes payload_of(std::uint64_t i) {
  return Bytes{std::byte(i), std::byte(i >> 8), std::byte(i >> 16), std::byte(0x5A)};
}

// A receiver offered `window`, fed marked DATA by hand; what it holds beyond the basic window
// comes out of `held`, when given.
class WideReceiver : testing::DebugThreshold {
 public:
  explicit WideReceiver(std::size_t window, HeldBudget* held = nullptr)
      : machine(engine._context(), kSender, sink, settings(window, held), 0.0) {
    engine._context().set_verbose(false);
  }

  void data(std::uint64_t index, bool marked = true) {
    machine.on_datagram(
        kSender, build_packet(index, marked ? VERIFIED_DATA_MARK : 0, FLAG_DATA, payload_of(index)),
        0.0);
    for (const Sent& s : testing::poll_all(machine, 0.0)) acks.push_back(s.packet->ack);
  }
  // The payloads of indices `from` to `to` - 1, in order.
  static std::string expected(std::uint64_t from, std::uint64_t to) {
    std::string all;
    for (std::uint64_t i = from; i < to; ++i) all += std::string(as_text(payload_of(i)));
    return all;
  }

  testing::SrEngine engine{false};
  MemorySink sink;
  SelectiveRepeatReceiver machine;
  std::vector<std::uint64_t> acks;

 private:
  static ReceiveSettings settings(std::size_t window, HeldBudget* held) {
    ReceiveSettings s;
    s.window = window;
    s.held_budget = held;
    return s;
  }
};

TEST(WideReceiverWindow, HoldsThousandsAheadOfAGapAndWritesThemInOrder) {
  // Far beyond the buffer's first size, so that it grows while it holds packets.
  constexpr std::uint64_t kAhead = 3000;
  WideReceiver r(4096);
  for (std::uint64_t i = 1; i <= kAhead; ++i) r.data(i);
  EXPECT_EQ(r.sink.data, "") << "nothing in order yet";
  EXPECT_EQ(r.acks.size(), kAhead) << "every packet in the window is acknowledged";
  r.data(0);
  EXPECT_EQ(r.sink.data, WideReceiver::expected(0, kAhead + 1));
  EXPECT_EQ(r.machine.bytes_received(), 4 * (kAhead + 1));
}

TEST(WideReceiverWindow, ItsEdgesAreTheOfferedWindowOnlyForAMarkedSender) {
  struct Case {
    const char* name;
    std::size_t offered;
    bool marked;
    std::uint64_t seq;
    bool acked;
  };
  const Case cases[] = {
      // After packet 0 the window runs from 1.
      {"last in the window", 4096, true, 4096, true},
      {"just beyond it", 4096, true, 4097, false},
      {"the previous window's first", 4096, true, 65536 - 4095, true},
      {"below the previous window", 4096, true, 65536 - 4096, false},
      {"a plain sender keeps the basic window", 4096, false, 17, false},
      {"the most a server offers", MAX_WINDOW, true, MAX_WINDOW, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WideReceiver r(c.offered);
    r.data(0, c.marked);  // fixes the window, as every transfer's first packet does
    r.acks.clear();
    r.data(c.seq, c.marked);
    EXPECT_EQ(r.acks, c.acked ? std::vector<std::uint64_t>{c.seq} : std::vector<std::uint64_t>{});
    EXPECT_EQ(r.engine.stats().dropped_unexpected, c.acked ? 0u : 1u);
  }
}

TEST(WideReceiverWindow, AGapAcrossTheWrapOfTheNumbersIsFilledInOrder) {
  // Positions stay consecutive where wire numbers wrap: what is held on both sides of 65535
  // lands in order.
  constexpr std::uint64_t kGap = 65530;
  constexpr std::uint64_t kEnd = 65536 + 5000;
  WideReceiver r(MAX_WINDOW);
  for (std::uint64_t i = 0; i < kGap; ++i) r.data(i);
  for (std::uint64_t i = kGap + 1; i < kEnd; ++i) r.data(i);
  EXPECT_EQ(r.machine.bytes_received(), 4 * kGap);
  r.data(kGap);
  EXPECT_EQ(r.machine.bytes_received(), 4 * kEnd);
  EXPECT_TRUE(r.sink.data == WideReceiver::expected(0, kEnd)) << "a payload out of place";
}

// The first buffer of packets ahead of a gap has 256 slots: 240 beyond the basic window.
constexpr std::size_t FIRST_HELD_COST = 256 - WINDOW_SIZE;

TEST(WideReceiverWindow, HoldsBeyondTheBasicWindowOnlyWhatTheSharedBudgetLets) {
  HeldBudget budget(FIRST_HELD_COST);
  auto first = std::make_unique<WideReceiver>(4096, &budget);
  for (std::uint64_t i = 1; i < 256; ++i) first->data(i);
  EXPECT_EQ(first->acks.size(), 255u);
  EXPECT_EQ(budget.available(), 0u);
  // Its buffer would have to double: the budget has nothing left, so the packet is dropped
  // unacknowledged, and its sender resends it.
  first->acks.clear();
  first->data(300);
  EXPECT_TRUE(first->acks.empty());
  EXPECT_EQ(first->engine.stats().dropped_unheld, 1u);

  // A second transfer meanwhile holds the basic window and no more.
  WideReceiver second(4096, &budget);
  for (std::uint64_t i = 1; i <= WINDOW_SIZE; ++i) second.data(i);
  EXPECT_EQ(second.acks.size(), WINDOW_SIZE - 1);
  EXPECT_EQ(second.engine.stats().dropped_unheld, 1u) << "16 ahead of the gap is beyond it";

  // What was held is written in order once the gap fills, and the resent packet follows.
  first->data(0);
  for (std::uint64_t i = 256; i <= 300; ++i) first->data(i);
  EXPECT_EQ(first->sink.data, WideReceiver::expected(0, 301));
  // The first transfer ends: what it held goes back, and the second may grow into it.
  first.reset();
  EXPECT_EQ(budget.available(), FIRST_HELD_COST);
  second.data(200);
  second.data(0);
  for (std::uint64_t i = WINDOW_SIZE; i < 200; ++i) second.data(i);
  EXPECT_EQ(second.sink.data, WideReceiver::expected(0, 201));
  EXPECT_EQ(second.engine.stats().dropped_unheld, 1u);
}

// ---------------------------------------------------------------------------------------------
// Resending from a file without disturbing what was handed out

TEST(ChunkCopy, ACopyFromAnywhereInTheFileLeavesEveryViewValid) {
  testing::TempDir dir;
  const std::string path = dir.file("big.bin");
  const Bytes content = testing::pattern_bytes(600 * MAX_PAYLOAD + 17, 3);
  testing::write_file(path, content);
  const ChunkList list = ChunkList::open_file(path);
  const ByteView newest = list[599].payload;
  const Bytes before(newest.begin(), newest.end());
  std::array<std::byte, MAX_PAYLOAD> room{};
  for (const std::size_t i :
       {std::size_t{0}, std::size_t{64}, std::size_t{300}, std::size_t{600}}) {
    SCOPED_TRACE(i);
    const std::size_t n = list.copy_payload(i, room);
    const std::size_t expected = std::min(MAX_PAYLOAD, content.size() - i * MAX_PAYLOAD);
    ASSERT_EQ(n, expected);
    EXPECT_TRUE(std::equal(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n),
                           content.begin() + static_cast<std::ptrdiff_t>(i * MAX_PAYLOAD)));
  }
  EXPECT_TRUE(std::equal(newest.begin(), newest.end(), before.begin()))
      << "the view handed out before the copies still holds its chunk";
}

// ---------------------------------------------------------------------------------------------
// Timers that back off while a receiver of ours stalls

// The times at which `machine` resends, by waking it at each deadline until `until`, with no
// answer ever arriving.
std::vector<double> resend_times(Machine& machine, double until) {
  std::vector<double> times;
  testing::poll_all(machine, 0.0);
  while (!machine.done() && machine.next_deadline() <= until) {
    const double at = testing::run_to_deadline(machine);
    if (!testing::poll_all(machine, at).empty()) times.push_back(at);
  }
  return times;
}

std::vector<double> gaps(const std::vector<double>& times) {
  std::vector<double> g;
  for (std::size_t i = 1; i < times.size(); ++i) g.push_back(times[i] - times[i - 1]);
  return g;
}

TEST(BackedOffTimer, DoublesFromTheTimeoutUpToItsCeiling) {
  struct Case {
    double timeout;
    int expiries;
    double expected;
  };
  const Case cases[] = {
      {0.05, 0, 0.05},
      {0.05, 1, 0.1},
      {0.05, 5, 1.6},
      {0.05, 6, BACKOFF_CEILING},
      {0.05, 60, BACKOFF_CEILING},  // no overflow however long the stall
      {3.0, 4, 3.0},                // a timeout above the ceiling is never shortened
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiries);
    EXPECT_DOUBLE_EQ(backed_off(c.timeout, c.expiries), c.expected);
  }
}

TEST(BackedOffTimer, AWindowedSendersLonePacketWaitsTwiceAsLongAtEachExpiryThenGivesUp) {
  testing::SrEngine engine{false};
  engine._context().timeout = MIN_TIMEOUT;
  engine._context().estimated_rtt = 0.001;
  ChunkList one;
  one.push_back(0, payload_of(0));
  PacedSender sender(engine._context(), kSender, one, MAX_WINDOW);
  const std::vector<double> times = resend_times(sender, 1000.0);
  ASSERT_EQ(times.size(), static_cast<std::size_t>(MAX_RETRIES));
  const std::vector<double> g = gaps(times);
  for (std::size_t i = 0; i < g.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(g[i], backed_off(MIN_TIMEOUT, static_cast<int>(i + 1)), 1e-9);
  }
  EXPECT_NEAR(times.front(), MIN_TIMEOUT, 1e-9) << "the first expiry at the timeout itself";
  EXPECT_EQ(sender.outcome(), Outcome::gave_up);
  EXPECT_EQ(sender.reason(), "No se pudo entregar el paquete seq: 0 tras 20 intentos");
  // 0.05 + 0.1 + ... + 1.6, then 2 s for the rest: about 31 s, within the 40 s promised.
  EXPECT_LT(times.back(), 40.0);
}

TEST(BackedOffTimer, AClaimedFinWaitsTwiceAsLongAtEachAttemptAPlainOneDoesNot) {
  for (const bool claimed : {true, false}) {
    SCOPED_TRACE(claimed);
    testing::SrEngine engine{false};
    engine._context().timeout = MIN_TIMEOUT;
    const std::optional<FileClaim> claim =
        claimed ? std::optional<FileClaim>(FileClaim{1, {}}) : std::nullopt;
    FinCloseMachine close(engine._context(), kSender, claim);
    const std::vector<double> times = resend_times(close, 1000.0);
    ASSERT_EQ(times.size(), static_cast<std::size_t>(MAX_RETRIES - 1));
    const std::vector<double> g = gaps(times);
    for (std::size_t i = 0; i < g.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(g[i], claimed ? backed_off(MIN_TIMEOUT, static_cast<int>(i + 1)) : MIN_TIMEOUT,
                  1e-9);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A windowed sender that continues a file

// Acknowledges every DATA packet the sender hands out, waking it at its deadlines, until its FIN
// goes out; returns everything it sent.
std::vector<Sent> send_until_fin(Machine& sender) {
  std::vector<Sent> sent;
  double now = 0.0;
  for (int step = 0; step < 1000 && !sender.done(); ++step) {
    const std::vector<Sent> fresh = testing::poll_all(sender, now);
    sent.insert(sent.end(), fresh.begin(), fresh.end());
    if (std::any_of(fresh.begin(), fresh.end(),
                    [](const Sent& s) { return s.packet && is_fin(*s.packet); })) {
      break;
    }
    if (fresh.empty()) now = testing::run_to_deadline(sender);
    for (const Sent& s : fresh) {
      now += 0.001;
      if (s.packet && is_data(*s.packet)) {
        testing::from_peer(sender, create_ack_packet(s.packet->seq), now);
      }
    }
  }
  return sent;
}

// A continuation sends only the file's end, and its FIN claims the whole file the client
// declared, not the hash of what went out.
TEST(ContinuingPacedSender, ADeclaredClaimIsTheOneTheFinCarries) {
  const FileClaim declared{5 * 1400 + 3, Sha256().finish()};
  struct Case {
    const char* what;
    std::size_t chunks;
    std::optional<FileClaim> declared;
  };
  const Case cases[] = {
      {"the file's end", 3, declared},
      {"nothing left to send: straight to the claim", 0, declared},
      {"no declaration: the hash of what went out", 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SrEngine engine{false};
    ChunkList list;
    ClaimCheck check;
    for (std::uint64_t i = 0; i < c.chunks; ++i) {
      list.push_back(i, payload_of(i));
      check.add(payload_of(i));
    }
    const FileClaim of_sent = check.result();
    const FileClaim claimed = c.declared.value_or(of_sent);
    PacedSender sender(engine._context(), kSender, list, MAX_WINDOW, nullptr, 0.0, c.declared);
    const std::vector<Sent> sent = send_until_fin(sender);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.size(), c.chunks + 1) << "each packet once, then the FIN";
    EXPECT_EQ(sent.back().bytes, create_claim_fin(claimed));
    if (c.declared) {
      testing::from_peer(sender, create_claim_confirmation(of_sent), 10.0);
      EXPECT_FALSE(sender.done()) << "the hash of the end confirms nothing";
    }
    testing::from_peer(sender, create_claim_confirmation(claimed), 10.0);
    EXPECT_EQ(sender.outcome(), Outcome::delivered);
    EXPECT_EQ(sender.report().claim, claimed);
    EXPECT_TRUE(sender.report().confirmed);
  }
}

}  // namespace
}  // namespace upload
