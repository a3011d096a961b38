// The impairment relay: its fault model (pure and seeded, driven here directly), its command
// line, and the relay process between loopback sockets: one client or several, and a server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include "fault_model.hpp"
#include "options.hpp"
#include "ring.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peer.hpp"
#include "support/relay_counts.hpp"
#include "support/subprocess.hpp"
#include "wire/packet.hpp"

namespace impair {
namespace {

using upload::testing::CountLine;
using upload::testing::LOOPBACK;
using upload::testing::LoopbackPeer;
using upload::testing::pattern_bytes;
using upload::testing::relay_counts;
using upload::testing::Subprocess;

const std::string IMPAIR = TOOLS_DIR "/impair/impair";

Bytes sample_datagram(std::size_t size = 200, std::uint32_t seed = 7) {
  return pattern_bytes(size, seed);
}

std::vector<Verdict> run(FaultModel& model, Direction d, std::size_t n, const Bytes& datagram) {
  std::vector<Verdict> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(model.decide(d, datagram));
  return out;
}

// Everything a verdict says, as one comparable text.
std::string describe(const Verdict& v) {
  std::ostringstream s;
  s << v.dropped << v.in_burst << v.duplicated << v.reordered << v.corrupted << v.truncated
    << v.delayed;
  for (const Copy& c : v.copies) {
    s << '|' << c.hold << ':' << c.delay << ':';
    for (std::byte b : c.data) s << std::to_integer<int>(b) << ',';
  }
  return s.str();
}

std::vector<std::string> describe_all(const std::vector<Verdict>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(describe(v));
  return out;
}

FaultSpec everything() {
  FaultSpec f;
  f.loss = 0.1;
  f.burst_prob = 0.01;
  f.burst_len = 4;
  f.duplicate = 0.1;
  f.reorder = 0.1;
  f.corrupt = 0.1;
  f.truncate = 0.1;
  f.delay_ms = 5;
  f.jitter_ms = 5;
  return f;
}

// ---------------------------------------------------------------------------------------------
// Reproducibility

TEST(FaultModelSeed, SameSeedGivesSameVerdicts) {
  FaultModel a(everything(), everything(), 42);
  FaultModel b(everything(), everything(), 42);
  const Bytes d = sample_datagram();
  EXPECT_EQ(describe_all(run(a, Direction::up, 2000, d)),
            describe_all(run(b, Direction::up, 2000, d)));
  EXPECT_EQ(describe_all(run(a, Direction::down, 2000, d)),
            describe_all(run(b, Direction::down, 2000, d)));
}

TEST(FaultModelSeed, OtherSeedGivesOtherVerdicts) {
  FaultModel a(everything(), everything(), 42);
  FaultModel b(everything(), everything(), 43);
  const Bytes d = sample_datagram();
  EXPECT_NE(describe_all(run(a, Direction::up, 500, d)),
            describe_all(run(b, Direction::up, 500, d)));
}

TEST(FaultModelSeed, DirectionsDrawIndependently) {
  // The down verdicts must not depend on how much traffic went up in between: the relay's
  // interleaving of the two directions follows timing, which a seed cannot fix.
  FaultModel quiet(everything(), everything(), 9);
  FaultModel busy(everything(), everything(), 9);
  const Bytes d = sample_datagram();
  std::vector<Verdict> from_quiet = run(quiet, Direction::down, 300, d);
  std::vector<Verdict> from_busy;
  for (int i = 0; i < 300; ++i) {
    run(busy, Direction::up, static_cast<std::size_t>(i % 5), d);
    from_busy.push_back(busy.decide(Direction::down, d));
  }
  EXPECT_EQ(describe_all(from_quiet), describe_all(from_busy));
}

TEST(FaultModelSeed, DirectionsHaveTheirOwnGenerators) {
  FaultModel m(everything(), everything(), 5);
  const Bytes d = sample_datagram();
  EXPECT_NE(describe_all(run(m, Direction::up, 300, d)),
            describe_all(run(m, Direction::down, 300, d)));
}

// ---------------------------------------------------------------------------------------------
// Rates

struct RateCase {
  const char* name;
  void (*configure)(FaultSpec&, double rate);
  bool (*observed)(const Verdict&);
  double rate;
};

const RateCase RATE_CASES[] = {
    {"loss_1", [](FaultSpec& f, double r) { f.loss = r; },
     [](const Verdict& v) { return v.dropped; }, 0.01},
    {"loss_10", [](FaultSpec& f, double r) { f.loss = r; },
     [](const Verdict& v) { return v.dropped; }, 0.10},
    {"loss_30", [](FaultSpec& f, double r) { f.loss = r; },
     [](const Verdict& v) { return v.dropped; }, 0.30},
    {"loss_all", [](FaultSpec& f, double r) { f.loss = r; },
     [](const Verdict& v) { return v.dropped; }, 1.0},
    {"duplicate_5", [](FaultSpec& f, double r) { f.duplicate = r; },
     [](const Verdict& v) { return v.duplicated && v.copies.size() == 2; }, 0.05},
    {"reorder_20", [](FaultSpec& f, double r) { f.reorder = r; },
     [](const Verdict& v) { return v.reordered && v.copies.at(0).hold; }, 0.20},
    {"corrupt_1", [](FaultSpec& f, double r) { f.corrupt = r; },
     [](const Verdict& v) { return v.corrupted; }, 0.01},
    {"corrupt_50", [](FaultSpec& f, double r) { f.corrupt = r; },
     [](const Verdict& v) { return v.corrupted; }, 0.50},
    {"truncate_5", [](FaultSpec& f, double r) { f.truncate = r; },
     [](const Verdict& v) { return v.truncated; }, 0.05},
    {"nothing", [](FaultSpec&, double) {},
     [](const Verdict& v) {
       return v.dropped || v.duplicated || v.reordered || v.corrupted || v.truncated || v.delayed ||
              v.copies.size() != 1;
     },
     0.0},
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class FaultRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(FaultRate, MatchesTheConfiguredRate) {
  const RateCase& c = GetParam();
  constexpr int N = 40000;
  FaultSpec spec;
  c.configure(spec, c.rate);
  for (Direction d : DIRECTIONS) {
    // Only the direction under test is impaired; the other one must stay clean.
    FaultModel m(d == Direction::up ? spec : FaultSpec{}, d == Direction::down ? spec : FaultSpec{},
                 1234);
    const Bytes datagram = sample_datagram();
    int hits = 0;
    int other_hits = 0;
    const Direction other = d == Direction::up ? Direction::down : Direction::up;
    for (int i = 0; i < N; ++i) {
      hits += c.observed(m.decide(d, datagram)) ? 1 : 0;
      const Verdict clean = m.decide(other, datagram);
      other_hits += clean.copies.size() == 1 && clean.copies[0].data == datagram ? 0 : 1;
    }
    // Six standard deviations of a binomial count: wide enough never to flake, narrow enough
    // to catch a rate that is off by a fraction of itself.
    const double expected = c.rate * N;
    const double slack = 6.0 * std::sqrt(N * c.rate * (1.0 - c.rate)) + 1.0;
    EXPECT_NEAR(hits, expected, slack) << direction_name(d);
    EXPECT_EQ(other_hits, 0) << direction_name(other) << " must pass untouched";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultRate, ::testing::ValuesIn(RATE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Bursts

struct ScheduledBurst {
  std::uint64_t every;
  std::uint64_t len;
};

void PrintTo(const ScheduledBurst& c, std::ostream* os) {
  *os << "every " << c.every << ", len " << c.len;
}

class BurstSchedule : public ::testing::TestWithParam<ScheduledBurst> {};

TEST_P(BurstSchedule, DropsExactlyTheBurstsAndNothingElse) {
  const auto [every, len] = GetParam();
  FaultSpec spec;
  spec.burst_every = every;
  spec.burst_len = len;
  FaultModel m(spec, spec, 1);
  const Bytes d = sample_datagram();
  for (std::uint64_t i = 1; i <= 2000; ++i) {
    const Verdict v = m.decide(Direction::up, d);
    const bool in_burst = i >= every && (i % every) < len;
    ASSERT_EQ(v.dropped, in_burst) << "datagram " << i;
    ASSERT_EQ(v.in_burst, in_burst) << "datagram " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, BurstSchedule,
                         ::testing::Values(ScheduledBurst{50, 5}, ScheduledBurst{10, 1},
                                           ScheduledBurst{7, 6}, ScheduledBurst{2, 1}),
                         [](const auto& info) {
                           return "every" + std::to_string(info.param.every) + "_len" +
                                  std::to_string(info.param.len);
                         });

TEST(BurstSchedule, AStartInsideABurstIsIgnored) {
  struct Case {
    std::uint64_t every, len;
    std::string pattern;  // x: lost, .: passed, from the first datagram on
  };
  const Case cases[] = {
      {3, 5, "..xxxxx.xxxxx.xxxxx."},
      {4, 4, "...xxxxxxxxxxxxx"},  // each start lands just as the last burst ends
      {1, 1, "xxxxxxxx"},
      {1, 3, "xxxxxxxx"},
  };
  for (const Case& c : cases) {
    FaultSpec spec;
    spec.burst_every = c.every;
    spec.burst_len = c.len;
    FaultModel m(spec, spec, 1);
    std::string got;
    for (std::size_t i = 0; i < c.pattern.size(); ++i) {
      got += m.decide(Direction::up, sample_datagram()).dropped ? 'x' : '.';
    }
    EXPECT_EQ(got, c.pattern) << "every " << c.every << ", len " << c.len;
  }
}

// Lengths of the maximal runs of lost datagrams.
std::vector<std::uint64_t> loss_runs(FaultModel& m, std::size_t n) {
  std::vector<std::uint64_t> runs;
  std::uint64_t current = 0;
  const Bytes d = sample_datagram(20);
  for (std::size_t i = 0; i < n; ++i) {
    if (m.decide(Direction::down, d).dropped) {
      ++current;
    } else if (current > 0) {
      runs.push_back(current);
      current = 0;
    }
  }
  return runs;
}

TEST(BurstProbability, RunsAreWholeBurstsOfTheConfiguredLength) {
  for (std::uint64_t len : {1u, 2u, 5u, 9u}) {
    FaultSpec spec;
    spec.burst_prob = 0.02;
    spec.burst_len = len;
    FaultModel m(FaultSpec{}, spec, 77);
    const auto runs = loss_runs(m, 50000);
    ASSERT_GT(runs.size(), 100u) << "len " << len;
    // A burst may start right after another ends, so a run is a whole number of bursts; at
    // this rate nearly all runs are one burst.
    std::size_t single = 0;
    for (auto r : runs) {
      EXPECT_EQ(r % len, 0u) << "a run of " << r << " with bursts of " << len;
      single += r == len ? 1 : 0;
    }
    EXPECT_GT(single, runs.size() * 9 / 10) << "len " << len;
  }
}

TEST(BurstProbability, BurstsAddToIndependentLoss) {
  FaultSpec spec;
  spec.burst_every = 100;
  spec.burst_len = 5;
  spec.loss = 0.1;
  FaultModel m(spec, spec, 3);
  const Bytes d = sample_datagram();
  int burst = 0;
  int plain = 0;
  // 100 whole bursts, the last one starting at datagram 10000.
  for (int i = 0; i < 10004; ++i) {
    const Verdict v = m.decide(Direction::up, d);
    burst += v.in_burst ? 1 : 0;
    plain += v.dropped && !v.in_burst ? 1 : 0;
  }
  EXPECT_EQ(burst, 500);
  EXPECT_NEAR(plain, 0.1 * 9504, 6 * std::sqrt(9504 * 0.09));
}

// ---------------------------------------------------------------------------------------------
// Damage

int bits_changed(const Bytes& a, const Bytes& b) {
  int n = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    n += std::popcount(std::to_integer<unsigned>(a[i] ^ b[i]));
  }
  return n;
}

TEST(Damage, CorruptionFlipsOneToThreeBitsInPlace) {
  FaultSpec spec;
  spec.corrupt = 1.0;
  FaultModel m(spec, spec, 11);
  std::set<int> seen;
  for (std::size_t size : {1u, 9u, 200u, 1409u}) {
    const Bytes d = sample_datagram(size, static_cast<std::uint32_t>(size));
    for (int i = 0; i < 500; ++i) {
      const Verdict v = m.decide(Direction::up, d);
      ASSERT_TRUE(v.corrupted);
      ASSERT_EQ(v.copies.size(), 1u);
      const Bytes& out = v.copies[0].data;
      ASSERT_EQ(out.size(), d.size());
      const int flipped = bits_changed(out, d);
      ASSERT_GE(flipped, 1);
      ASSERT_LE(flipped, std::min<int>(3, static_cast<int>(size) * 8));
      seen.insert(flipped);
    }
  }
  EXPECT_EQ(seen, (std::set<int>{1, 2, 3}));
}

TEST(Damage, TruncationKeepsAShorterPrefix) {
  FaultSpec spec;
  spec.truncate = 1.0;
  FaultModel m(spec, spec, 12);
  const Bytes d = sample_datagram(100);
  std::set<std::size_t> sizes;
  for (int i = 0; i < 3000; ++i) {
    const Verdict v = m.decide(Direction::down, d);
    ASSERT_TRUE(v.truncated);
    const Bytes& out = v.copies.at(0).data;
    ASSERT_LT(out.size(), d.size());
    ASSERT_TRUE(std::equal(out.begin(), out.end(), d.begin()));
    sizes.insert(out.size());
  }
  // Any length from nothing to one byte short.
  EXPECT_EQ(sizes.size(), d.size());
}

TEST(Damage, AnEmptyDatagramCannotBeDamaged) {
  FaultSpec spec;
  spec.corrupt = 1.0;
  spec.truncate = 1.0;
  FaultModel m(spec, spec, 13);
  const Verdict v = m.decide(Direction::up, Bytes{});
  EXPECT_FALSE(v.corrupted);
  EXPECT_FALSE(v.truncated);
  ASSERT_EQ(v.copies.size(), 1u);
  EXPECT_TRUE(v.copies[0].data.empty());
}

TEST(Damage, DuplicatesCarryTheSameBytes) {
  FaultSpec spec;
  spec.duplicate = 1.0;
  spec.corrupt = 0.5;
  spec.reorder = 0.5;
  FaultModel m(spec, spec, 14);
  const Bytes d = sample_datagram();
  for (int i = 0; i < 200; ++i) {
    const Verdict v = m.decide(Direction::up, d);
    ASSERT_EQ(v.copies.size(), 2u);
    EXPECT_EQ(v.copies[0].data, v.copies[1].data);
    EXPECT_FALSE(v.copies[1].hold) << "only the original is held back";
  }
}

TEST(FlipBits, FlipsDistinctBitsUpToTheSize) {
  std::mt19937_64 rng(1);
  for (unsigned bits : {1u, 2u, 3u, 8u, 9u}) {
    const Bytes original = {std::byte{0}};
    Bytes data = original;
    flip_bits(data, bits, rng);
    EXPECT_EQ(bits_changed(data, original), static_cast<int>(std::min(bits, 8u))) << bits;
  }
}

// With a guard, damage is drawn again until the protocol's checksum would catch it. A 9-byte
// ACK is the case that needs it: two flipped bits in the same column of the 16-bit sum cancel.
TEST(Damage, DetectableOnlyDamageNeverDecodes) {
  const Bytes ack = upload::create_ack_packet(1);
  FaultSpec spec;
  spec.corrupt = 0.5;
  spec.truncate = 0.5;
  auto accepted = [](ByteView b) { return upload::parse_packet_view(b).has_value(); };

  FaultModel free(spec, spec, 21);
  FaultModel guarded(spec, spec, 21);
  guarded.require_detectable(accepted);
  int undetected_free = 0;
  int damaged_guarded = 0;
  for (int i = 0; i < 20000; ++i) {
    const Verdict a = free.decide(Direction::down, ack);
    if ((a.corrupted || a.truncated) && accepted(a.copies.at(0).data)) ++undetected_free;
    const Verdict b = guarded.decide(Direction::down, ack);
    if (b.corrupted || b.truncated) {
      ++damaged_guarded;
      ASSERT_FALSE(accepted(b.copies.at(0).data)) << "datagram " << i;
    } else {
      ASSERT_EQ(b.copies.at(0).data, ack) << "undamaged means intact";
    }
  }
  EXPECT_GT(undetected_free, 0) << "the guard has nothing to do: the test lost its point";
  EXPECT_GT(damaged_guarded, 14000);
}

// ---------------------------------------------------------------------------------------------
// Delay

TEST(Delay, StaysWithinTheJitterAroundTheDelay) {
  FaultSpec spec;
  spec.delay_ms = 5;
  spec.jitter_ms = 5;
  FaultModel m(spec, spec, 31);
  const Bytes d = sample_datagram();
  double low = 1.0, high = 0.0, sum = 0.0;
  constexpr int N = 20000;
  for (int i = 0; i < N; ++i) {
    const Verdict v = m.decide(Direction::up, d);
    const double delay = v.copies.at(0).delay;
    ASSERT_GE(delay, 0.0);
    ASSERT_LE(delay, 0.010);
    low = std::min(low, delay);
    high = std::max(high, delay);
    sum += delay;
  }
  EXPECT_LT(low, 0.0005);
  EXPECT_GT(high, 0.0095);
  EXPECT_NEAR(sum / N, 0.005, 0.0002);
}

TEST(Delay, JitterNeverMakesANegativeDelay) {
  FaultSpec spec;
  spec.delay_ms = 1;
  spec.jitter_ms = 10;
  FaultModel m(spec, spec, 32);
  int zero = 0;
  for (int i = 0; i < 2000; ++i) {
    const Verdict v = m.decide(Direction::down, sample_datagram());
    ASSERT_GE(v.copies.at(0).delay, 0.0);
    zero += v.copies[0].delay == 0.0 ? 1 : 0;
  }
  EXPECT_GT(zero, 0);
}

// ---------------------------------------------------------------------------------------------
// The relay's buffers

// The relay decides into buffers that it hands round: nothing a buffer held before, longer or
// shorter, may show in the next datagram, nor change a draw.
TEST(FaultModelBuffers, DecidingIntoAReusedBufferMatchesAFreshOne) {
  FaultSpec spec = everything();
  spec.duplicate = 0.3;
  FaultModel fresh(spec, spec, 8);
  FaultModel reusing(spec, spec, 8);
  Bytes buffer = pattern_bytes(2000, 99);
  for (std::uint32_t i = 0; i < 3000; ++i) {
    const Bytes d = sample_datagram(i % 3 == 0 ? 1400 : 1 + i % 50, i);
    const Direction direction = i % 2 == 0 ? Direction::up : Direction::down;
    const Verdict expected = fresh.decide(direction, d);
    const Plan plan = reusing.decide_into(direction, d, buffer);
    Verdict got;
    static_cast<Fate&>(got) = plan;
    for (std::size_t c = 0; c < plan.copies; ++c) {
      got.copies.push_back({buffer, plan.slots[c].delay, plan.slots[c].hold});
    }
    ASSERT_EQ(describe(got), describe(expected)) << "datagram " << i;
  }
}

// The delay line grows while it may be wrapped round its array; whatever the pattern of pushes
// and pops, what comes out is what went in, in that order.
TEST(DelayLine, FirstInFirstOutThroughWrapsAndGrowth) {
  Ring<Bytes> ring;
  std::deque<std::uint32_t> expected;
  std::mt19937_64 rng(5);
  std::uint32_t next = 0;
  auto pop_and_check = [&] {
    ASSERT_EQ(ring.front(), sample_datagram(1 + expected.front() % 40, expected.front()));
    ASSERT_EQ(ring.pop_front(), sample_datagram(1 + expected.front() % 40, expected.front()));
    expected.pop_front();
  };
  for (int step = 0; step < 40000; ++step) {
    // Phases that mostly fill (growing the ring from wherever its head is) and mostly drain.
    const bool filling = (step / 700) % 2 == 0;
    const bool push = expected.empty() || ((rng() % 4 != 0) == filling);
    if (push) {
      ring.push_back(sample_datagram(1 + next % 40, next));
      expected.push_back(next++);
    } else {
      pop_and_check();
    }
    ASSERT_EQ(ring.size(), expected.size());
  }
  while (!expected.empty()) pop_and_check();
  EXPECT_TRUE(ring.empty());
}

// ---------------------------------------------------------------------------------------------
// Command line

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  bool (*check)(const Options&);
};

const OptionCase GOOD_OPTIONS[] = {
    {"both_directions",
     {"-t", "127.0.0.1:9", "--loss", "0.25"},
     [](const Options& o) { return o.up.loss == 0.25 && o.down.loss == 0.25; }},
    {"one_direction",
     {"-t", "127.0.0.1:9", "--down-loss=0.5"},
     [](const Options& o) { return o.up.loss == 0.0 && o.down.loss == 0.5; }},
    {"later_overrides",
     {"-t", "127.0.0.1:9", "--dup", "0.1", "--up-dup", "0.3"},
     [](const Options& o) { return o.up.duplicate == 0.3 && o.down.duplicate == 0.1; }},
    {"bursts",
     {"--target", "localhost:5000", "--burst-every", "20", "--burst-len", "5"},
     [](const Options& o) {
       return o.up.burst_every == 20 && o.down.burst_len == 5 && o.target.host == "localhost" &&
              o.target.port == 5000;
     }},
    {"relay",
     {"-l", "0", "-t", "h:1", "--seed", "18446744073709551615", "--idle", "2.5", "--duration=30",
      "--detectable", "--max-held", "10"},
     [](const Options& o) {
       return o.listen_port == 0 && o.seed_given && o.seed == UINT64_MAX && o.idle == 2.5 &&
              o.duration == 30 && o.detectable_only && o.max_held == 10;
     }},
    {"delay",
     {"-t", "h:1", "--delay-ms", "5", "--up-jitter-ms", "2"},
     [](const Options& o) {
       return o.up.delay_ms == 5 && o.down.delay_ms == 5 && o.up.jitter_ms == 2 &&
              o.down.jitter_ms == 0;
     }},
    {"bottleneck",
     {"-t", "h:1", "--rate", "100", "--down-queue-ms", "20"},
     [](const Options& o) {
       return o.up.rate_mbps == 100 && o.down.rate_mbps == 100 && o.up.queue_ms == 50 &&
              o.down.queue_ms == 20;
     }},
    {"clients",
     {"-t", "h:1", "--max-clients", "3"},
     [](const Options& o) { return o.max_clients == 3; }},
    {"defaults",
     {"-t", "h:1"},
     [](const Options& o) {
       return o.max_clients == 16 && o.max_held == 4096 && !o.follow_port && o.up.queue_ms == 50;
     }},
    {"help_needs_nothing_else", {"--help"}, [](const Options& o) { return o.help; }},
    {"ip_level_needs_no_target",
     {"--ip", "--name", "camino_1", "--rate", "100", "--delay-ms", "25", "--loss", "0.01"},
     [](const Options& o) {
       return o.ip_level && o.namespace_prefix == "camino_1" && o.up.rate_mbps == 100 &&
              o.down.delay_ms == 25 && o.up.loss == 0.01;
     }},
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class GoodOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(GoodOptions, Parse) {
  const Options o = parse_options(GetParam().args);
  EXPECT_TRUE(GetParam().check(o));
}

INSTANTIATE_TEST_SUITE_P(Impair, GoodOptions, ::testing::ValuesIn(GOOD_OPTIONS),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadOptionCase {
  const char* name;
  std::vector<std::string> args;
};

const BadOptionCase BAD_OPTIONS[] = {
    {"no_target", {"--loss", "0.1"}},
    {"rate_above_one", {"-t", "h:1", "--loss", "1.5"}},
    {"negative_rate", {"-t", "h:1", "--up-corrupt", "-0.1"}},
    {"not_a_number", {"-t", "h:1", "--dup", "mucho"}},
    {"trailing_garbage", {"-t", "h:1", "--delay-ms", "5ms"}},
    {"missing_value", {"-t", "h:1", "--loss"}},
    {"unknown", {"-t", "h:1", "--sideways-loss", "0.1"}},
    {"target_without_port", {"-t", "localhost"}},
    {"target_port_zero", {"-t", "localhost:0"}},
    {"listen_port_too_big", {"-t", "h:1", "-l", "65536"}},
    {"empty_burst", {"-t", "h:1", "--burst-len", "0"}},
    {"held_forever",
     {"-t", "h:1", "--reorder", "0.1", "--reorder-depth", "0", "--reorder-ms", "0"}},
    {"flag_with_value", {"-t", "h:1", "--detectable=yes"}},
    {"negative_bottleneck", {"-t", "h:1", "--rate", "-1"}},
    {"no_clients", {"-t", "h:1", "--max-clients", "0"}},
    {"more_clients_than_descriptors", {"-t", "h:1", "--max-clients", "1001"}},
    {"clients_per_direction", {"-t", "h:1", "--up-max-clients", "2"}},
    {"ip_level_with_a_target", {"--ip", "-t", "h:1"}},
    {"ip_level_with_a_listening_port", {"--ip", "-l", "4000"}},
    {"ip_level_with_reordering", {"--ip", "--reorder", "0.1"}},
    {"ip_level_following_ports", {"--ip", "--follow-port"}},
    {"name_without_ip_level", {"-t", "h:1", "--name", "x"}},
    {"name_with_a_slash", {"--ip", "--name", "../x"}},
    {"name_too_long", {"--ip", "--name", std::string(25, 'n')}},
};

void PrintTo(const BadOptionCase& c, std::ostream* os) { *os << c.name; }

class BadOptions : public ::testing::TestWithParam<BadOptionCase> {};

TEST_P(BadOptions, AreRefused) { EXPECT_THROW(parse_options(GetParam().args), UsageError); }

INSTANTIATE_TEST_SUITE_P(Impair, BadOptions, ::testing::ValuesIn(BAD_OPTIONS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The relay process, between a client socket and a server socket on loopback

// The server socket is read only after a test has sent everything, so a test sends no more than
// a default receive buffer holds (about 160 of these datagrams).
class RelayProcess : public ::testing::Test {
 protected:
  // Starts the relay in front of `target` (by default `server_`) with the given fault options.
  void start(std::vector<std::string> faults,
             std::optional<upload::SocketAddress> target = std::nullopt) {
    std::vector<std::string> argv = {
        IMPAIR,   "-l", "0",          "-t", target.value_or(server_.address()).to_string(),
        "--seed", "1",  "--duration", "60"};
    argv.insert(argv.end(), faults.begin(), faults.end());
    relay_.emplace(argv);
    const auto line = relay_->wait_for_output("impair: escuchando en 127.0.0.1:", 10.0);
    ASSERT_TRUE(line) << relay_->err();
    relay_address_ = {LOOPBACK,
                      static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)))};
  }

  void send_up(std::uint64_t seq) {
    client_.socket().send_to(relay_address_, upload::create_data_packet(seq, payload()));
  }

  // Receives what reached the server; remembers where the relay sends from.
  std::vector<std::uint16_t> server_receives(std::size_t at_least, double patience = 5.0) {
    std::vector<std::uint16_t> seqs;
    const double deadline = upload::monotonic_seconds() + patience;
    for (;;) {
      const double wait = seqs.size() < at_least ? deadline - upload::monotonic_seconds() : 0.3;
      try {
        const upload::Datagram d = upload::testing::receive(server_.socket(), std::max(wait, 0.0));
        upstream_ = d.source;
        auto p = upload::parse_packet(d.bytes());
        EXPECT_TRUE(p) << "the relay damaged a datagram it should not have";
        if (p) seqs.push_back(p->seq);
      } catch (const upload::ReceiveTimeout&) {
        return seqs;
      }
    }
  }

  std::map<std::string, CountLine> stop() {
    relay_->signal(SIGTERM);
    EXPECT_EQ(relay_->wait_or_kill(10.0), 0);
    return relay_counts(*relay_);
  }

  static upload::ByteView payload() {
    static const Bytes bytes = pattern_bytes(300);
    return bytes;
  }

  LoopbackPeer client_;
  LoopbackPeer server_;
  std::optional<Subprocess> relay_;
  upload::SocketAddress relay_address_;
  upload::SocketAddress upstream_;
};

TEST_F(RelayProcess, CleanRelayForwardsBothWaysInOrder) {
  start({});
  constexpr int N = 150;
  for (int i = 0; i < N; ++i) send_up(static_cast<std::uint64_t>(i));
  const auto seqs = server_receives(N);
  std::vector<std::uint16_t> expected(N);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seqs, expected);

  // Answers go back to the client, from the address the client sent to.
  for (int i = 0; i < N; ++i) {
    server_.socket().send_to(upstream_, upload::create_ack_packet(static_cast<std::uint64_t>(i)));
  }
  std::vector<std::uint16_t> acks;
  for (int i = 0; i < N; ++i) {
    const upload::Datagram d = upload::testing::receive(client_.socket(), 5.0);
    EXPECT_EQ(d.source, relay_address_);
    acks.push_back(upload::parse_packet(d.bytes()).value().ack);
  }
  EXPECT_EQ(acks, expected);

  auto counts = stop();
  EXPECT_EQ(counts["up"]["received"], N);
  EXPECT_EQ(counts["up"]["forwarded"], N);
  EXPECT_EQ(counts["down"]["received"], N);
  EXPECT_EQ(counts["down"]["forwarded"], N);
  EXPECT_EQ(counts["up"]["dropped"] + counts["down"]["dropped"], 0u);
}

// With room for one client, a second source is turned away: its datagrams are counted as stray.
TEST_F(RelayProcess, AnotherSourceIsNotTheClient) {
  start({"--max-clients", "1"});
  send_up(1);
  LoopbackPeer intruder;
  intruder.socket().send_to(relay_address_, upload::create_data_packet(2, payload()));
  send_up(3);
  EXPECT_EQ(server_receives(2), (std::vector<std::uint16_t>{1, 3}));
  // Nor may a third party answer in the server's name.
  intruder.socket().send_to(upstream_, upload::create_ack_packet(9));
  server_.socket().send_to(upstream_, upload::create_ack_packet(3));
  EXPECT_EQ(
      upload::parse_packet(upload::testing::receive(client_.socket(), 5.0).bytes()).value().ack, 3);
  auto counts = stop();
  EXPECT_EQ(counts["up"]["stray"], 1u);
  EXPECT_EQ(counts["down"]["stray"], 1u);
  EXPECT_EQ(counts["up"]["forwarded"], 2u);
}

TEST_F(RelayProcess, DelayWithJitterKeepsTheOrder) {
  start({"--delay-ms", "5", "--jitter-ms", "5"});
  constexpr int N = 100;
  for (int i = 0; i < N; ++i) send_up(static_cast<std::uint64_t>(i));
  const auto seqs = server_receives(N);
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(N));
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  auto counts = stop();
  EXPECT_GT(counts["up"]["delayed"], N / 2);
}

TEST_F(RelayProcess, ReorderingHoldsDatagramsBackWithoutLosingAny) {
  start({"--up-reorder", "0.2", "--reorder-depth", "3", "--reorder-ms", "200"});
  constexpr int N = 120;
  for (int i = 0; i < N; ++i) send_up(static_cast<std::uint64_t>(i));
  const auto seqs = server_receives(N);
  EXPECT_EQ(std::set<std::uint16_t>(seqs.begin(), seqs.end()).size(), static_cast<std::size_t>(N));
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(N));
  EXPECT_FALSE(std::is_sorted(seqs.begin(), seqs.end()));
  // Held behind three fresh datagrams: none comes out more than a few places late.
  for (std::size_t pos = 0; pos < seqs.size(); ++pos) {
    EXPECT_LE(static_cast<int>(pos) - seqs[pos], 3 * 8) << "seq " << seqs[pos];
  }
  auto counts = stop();
  EXPECT_GT(counts["up"]["reordered"], 8u);
  EXPECT_EQ(counts["up"]["forwarded"], static_cast<std::uint64_t>(N));
}

TEST_F(RelayProcess, AHeldDatagramLeavesAfterItsTimeWithoutTraffic) {
  start({"--reorder", "1", "--reorder-depth", "0", "--reorder-ms", "50"});
  send_up(5);
  EXPECT_EQ(server_receives(1), (std::vector<std::uint16_t>{5}));
}

TEST_F(RelayProcess, DuplicationAndLossAreCounted) {
  start({"--up-dup", "0.5", "--down-loss", "1"});
  constexpr int N = 100;
  for (int i = 0; i < N; ++i) send_up(static_cast<std::uint64_t>(i));
  const auto seqs = server_receives(N);
  for (int i = 0; i < 20; ++i) server_.socket().send_to(upstream_, upload::create_ack_packet(1));
  EXPECT_THROW(upload::testing::receive(client_.socket(), 0.3), upload::ReceiveTimeout);
  auto counts = stop();
  EXPECT_EQ(seqs.size(), N + counts["up"]["duplicated"]);
  EXPECT_EQ(counts["up"]["forwarded"], seqs.size());
  EXPECT_GT(counts["up"]["duplicated"], 20u);
  EXPECT_EQ(counts["down"]["dropped"], 20u);
  EXPECT_EQ(counts["down"]["forwarded"], 0u);
}

// A bottleneck of 0.8 Mbit/s with a queue of 50 ms: each 309-byte datagram takes about 3.1 ms
// to send, and the queue holds 16 of them. A burst of 100 keeps the first few dozen, in order
// and spread out at the rate, and the queue drops the rest, counted.
TEST_F(RelayProcess, BottleneckSpacesDatagramsAndItsFullQueueDrops) {
  start({"--up-rate", "0.8", "--up-queue-ms", "50"});
  constexpr int N = 100;
  for (int i = 0; i < N; ++i) send_up(static_cast<std::uint64_t>(i));
  std::vector<std::uint16_t> seqs;
  double first = 0;
  double last = 0;
  for (;;) {
    try {
      const upload::Datagram d = upload::testing::receive(server_.socket(), 1.0);
      last = upload::monotonic_seconds();
      if (seqs.empty()) first = last;
      if (const auto p = upload::parse_packet(d.bytes())) seqs.push_back(p->seq);
    } catch (const upload::ReceiveTimeout&) {
      break;
    }
  }
  auto counts = stop();
  ASSERT_GE(seqs.size(), 16u);
  EXPECT_LT(seqs.size(), 40u) << "a burst this long cannot fit a 50 ms queue";
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(counts["up"]["queue_dropped"], N - seqs.size());
  EXPECT_EQ(counts["up"]["forwarded"], seqs.size());
  // What passed left at the rate: the first to the last took at least most of their sending.
  EXPECT_GE(last - first, 0.8 * static_cast<double>(seqs.size() - 1) * 309 * 8 / 0.8e6);
}

TEST_F(RelayProcess, StopsByItselfWhenIdle) {
  start({"--idle", "0.3"});
  send_up(1);
  server_receives(1);
  ASSERT_EQ(relay_->wait_or_kill(10.0), 0);
  EXPECT_EQ(relay_counts(*relay_)["up"]["forwarded"], 1u);
}

// ---------------------------------------------------------------------------------------------
// Several clients through one relay

// Which client sent a datagram of these tests, and its number in that client's sequence.
struct Tag {
  std::uint32_t client = 0;
  std::uint32_t seq = 0;
  friend bool operator==(const Tag&, const Tag&) = default;
};
constexpr std::size_t TAG_SIZE = 8;

Bytes tagged(Tag tag, std::size_t size) {
  Bytes b = pattern_bytes(std::max(size, TAG_SIZE), tag.seq);
  std::memcpy(b.data(), &tag.client, 4);
  std::memcpy(b.data() + 4, &tag.seq, 4);
  return b;
}

Tag tag_of(ByteView bytes) {
  Tag t;
  if (bytes.size() >= TAG_SIZE) {
    std::memcpy(&t.client, bytes.data(), 4);
    std::memcpy(&t.seq, bytes.data() + 4, 4);
  }
  return t;
}

// Room for seconds of traffic, so that a test's own socket never loses what the relay sent it
// (the system grants at most its limit).
void enlarge_receive_buffer(upload::UdpSocket& socket) {
  int size = 4 << 20;
  ASSERT_EQ(::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
}

// The tags of every datagram that reaches `socket` until none has come for `quiet` seconds.
std::vector<Tag> tags_until_quiet(upload::UdpSocket& socket, double quiet = 0.3) {
  std::vector<Tag> tags;
  try {
    for (;;) tags.push_back(tag_of(upload::testing::receive(socket, quiet).bytes()));
  } catch (const upload::ReceiveTimeout&) {
  }
  return tags;
}

// The relay's lines for each client ("impair: client 127.0.0.1:PORT up received=…"), by the
// client's address and direction.
std::map<std::string, std::map<std::string, CountLine>> counts_by_client(const Subprocess& relay) {
  std::map<std::string, std::map<std::string, CountLine>> out;
  for (const auto& line : relay.out_lines()) {
    std::istringstream in(line);
    std::string tag, kind, address, direction, field;
    in >> tag >> kind >> address >> direction;
    if (tag != "impair:" || kind != "client") continue;
    while (in >> field) {
      const auto eq = field.find('=');
      if (eq != std::string::npos) {
        out[address][direction][field.substr(0, eq)] = std::stoull(field.substr(eq + 1));
      }
    }
  }
  return out;
}

// Everything that reaches one socket, taken on a thread of its own while the test sends, with a
// receive buffer large enough that what is measured is the relay, not this receiver. With
// `answer`, each datagram's tag goes straight back to where it came from, as a server's reply.
class Sink {
 public:
  struct Arrival {
    double at;
    std::size_t size;
    upload::SocketAddress source;
    Tag tag;
  };

  explicit Sink(bool answer) : answer_(answer) {
    enlarge_receive_buffer(peer_.socket());
    arrivals_.reserve(40000);
    thread_ = std::jthread([this](std::stop_token stop) { take(stop); });
  }

  upload::SocketAddress address() const { return peer_.address(); }

  // Waits until nothing has arrived for `quiet` seconds (`patience` at most), then stops and
  // hands over what arrived.
  std::vector<Arrival> finish(double quiet = 0.5, double patience = 20.0) {
    const double deadline = upload::monotonic_seconds() + patience;
    while (upload::monotonic_seconds() < std::min(deadline, last_.load() + quiet)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    thread_.request_stop();
    thread_.join();
    return std::move(arrivals_);
  }

 private:
  void take(const std::stop_token& stop) {
    pollfd p{peer_.socket().fd(), POLLIN, 0};
    std::array<std::byte, 2048> buffer;
    while (!stop.stop_requested()) {
      if (::poll(&p, 1, 20) <= 0) continue;
      for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0) break;
        const double now = upload::monotonic_seconds();
        const ByteView bytes{buffer.data(), static_cast<std::size_t>(n)};
        const auto source = upload::SocketAddress::from_sockaddr(sa);
        arrivals_.push_back({now, bytes.size(), source, tag_of(bytes)});
        last_ = now;
        if (answer_) {
          try {
            peer_.socket().send_to(source, bytes.first(std::min(bytes.size(), TAG_SIZE)));
          } catch (const upload::SocketError&) {
          }
        }
      }
    }
  }

  LoopbackPeer peer_;
  bool answer_;
  std::vector<Arrival> arrivals_;  // the thread's alone until it is joined
  std::atomic<double> last_{upload::monotonic_seconds()};
  std::jthread thread_;  // last: it starts once the rest exists
};

// Megabits per second from the first to the last of `arrivals`: the rate at which they came.
double rate_mbps(const std::vector<Sink::Arrival>& arrivals) {
  if (arrivals.size() < 2) return 0.0;
  std::size_t bits = 0;
  for (std::size_t i = 1; i < arrivals.size(); ++i) bits += arrivals[i].size * 8;
  return static_cast<double>(bits) / (arrivals.back().at - arrivals.front().at) / 1e6;
}

struct Offered {
  std::vector<std::size_t> sent;  // by client
  double mbps = 0.0;              // as sent, from the first datagram to the last
  std::size_t total() const { return std::accumulate(sent.begin(), sent.end(), std::size_t{0}); }
};

// Sends datagrams of `size` bytes from `clients` in turn, tagged with the client's index, paced
// at `mbps` in all for `seconds`. It sleeps between sends rather than spin on a processor that
// the relay needs; a wake-up a little late sends what is due at once, but a stall of this
// process is not made up for with a burst, which would test the relay's queue rather than its
// pace: the schedule then starts again, and the offered rate is what was really sent.
Offered send_paced(const std::vector<upload::UdpSocket*>& clients, upload::SocketAddress to,
                   std::size_t size, double mbps, double seconds) {
  using clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(static_cast<double>(size) * 8 / (mbps * 1e6)));
  constexpr auto MAX_LAG = std::chrono::milliseconds(2);
  std::vector<Bytes> datagrams;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    datagrams.push_back(tagged({static_cast<std::uint32_t>(c), 0}, size));
  }
  Offered offered;
  offered.sent.assign(clients.size(), 0);
  auto next = clock::now();
  const auto end =
      next + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  double first = 0.0;
  double last = 0.0;
  for (std::size_t i = 0; next < end; ++i) {
    std::this_thread::sleep_until(next);
    const std::size_t c = i % clients.size();
    const auto seq = static_cast<std::uint32_t>(offered.sent[c]);
    std::memcpy(datagrams[c].data() + 4, &seq, 4);
    clients[c]->send_to(to, datagrams[c]);
    ++offered.sent[c];
    last = upload::monotonic_seconds();
    if (i == 0) first = last;
    next += interval;
    if (const auto now = clock::now(); now - next > MAX_LAG) next = now;
  }
  offered.mbps = static_cast<double>((offered.total() - 1) * size * 8) / (last - first) / 1e6;
  return offered;
}

// Each client is told apart by the server (a relay socket of its own), and each gets the answers
// to its own datagrams, in order, through the shared delay line; a source beyond --max-clients
// reaches nobody and is counted.
TEST_F(RelayProcess, EachClientHasItsOwnWayToTheServerAndBack) {
  start({"--max-clients", "3", "--delay-ms", "5"});
  std::array<LoopbackPeer, 3> clients;
  LoopbackPeer turned_away;
  constexpr std::uint32_t N = 40;
  constexpr std::uint32_t REFUSED = 5;
  for (std::uint32_t seq = 0; seq < N; ++seq) {
    for (std::uint32_t c = 0; c < clients.size(); ++c) {
      clients[c].socket().send_to(relay_address_, tagged({c, seq}, 200));
    }
    // After the three have been heard, so that it is the fourth source.
    if (seq < REFUSED) turned_away.socket().send_to(relay_address_, tagged({9, seq}, 200));
  }

  // By the relay socket that each came from, as the server tells its peers apart.
  std::map<std::string, std::pair<upload::SocketAddress, std::vector<Tag>>> by_source;
  for (std::size_t i = 0; i < clients.size() * N; ++i) {
    const upload::Datagram d = upload::testing::receive(server_.socket(), 5.0);
    auto& [source, tags] = by_source[d.source.to_string()];
    source = d.source;
    tags.push_back(tag_of(d.bytes()));
  }
  EXPECT_EQ(tags_until_quiet(server_.socket(), 0.2).size(), 0u) << "the fourth got through";
  ASSERT_EQ(by_source.size(), clients.size()) << "the server must see one source per client";
  std::set<std::uint32_t> senders;
  for (const auto& [name, seen] : by_source) {
    const auto& [source, tags] = seen;
    const std::uint32_t c = tags.front().client;
    senders.insert(c);
    for (std::uint32_t seq = 0; seq < N; ++seq) {
      ASSERT_EQ(tags.at(seq), (Tag{c, seq})) << "from " << name;
    }
    // The server answers every datagram to where it came from.
    for (const Tag& t : tags) server_.socket().send_to(source, tagged(t, TAG_SIZE));
  }
  EXPECT_EQ(senders, (std::set<std::uint32_t>{0, 1, 2}));

  for (std::uint32_t c = 0; c < clients.size(); ++c) {
    const std::vector<Tag> answers = tags_until_quiet(clients[c].socket());
    ASSERT_EQ(answers.size(), N) << "client " << c;
    for (std::uint32_t seq = 0; seq < N; ++seq) EXPECT_EQ(answers[seq], (Tag{c, seq}));
  }
  EXPECT_EQ(tags_until_quiet(turned_away.socket(), 0.1).size(), 0u);

  auto counts = stop();
  EXPECT_EQ(counts["up"]["stray"], REFUSED);
  EXPECT_EQ(counts["up"]["forwarded"], clients.size() * N);
  EXPECT_EQ(counts["down"]["forwarded"], clients.size() * N);
  const auto by_client = counts_by_client(*relay_);
  ASSERT_EQ(by_client.size(), clients.size()) << relay_->out();
  for (const LoopbackPeer& c : clients) {
    auto mine = by_client.at(c.address().to_string());
    EXPECT_EQ(mine["up"]["received"], N);
    EXPECT_EQ(mine["up"]["forwarded"], N);
    EXPECT_EQ(mine["down"]["received"], N);
    EXPECT_EQ(mine["down"]["forwarded"], N);
  }
}

// A server that answers each client from a port of its own (as TFTP does): each client's later
// datagrams go on to the port that answered that client, not to the one that answered last.
TEST_F(RelayProcess, FollowPortFollowsEachClientOnItsOwn) {
  start({"--follow-port"});
  std::array<LoopbackPeer, 2> clients;
  std::array<LoopbackPeer, 2> answering;  // the server's port for each client's transfer
  for (std::uint32_t c = 0; c < 2; ++c) {
    clients[c].socket().send_to(relay_address_, tagged({c, 0}, 100));
  }
  std::array<upload::SocketAddress, 2> upstream;
  for (int i = 0; i < 2; ++i) {
    const upload::Datagram d = upload::testing::receive(server_.socket(), 5.0);
    upstream.at(tag_of(d.bytes()).client) = d.source;
  }
  ASSERT_NE(upstream[0], upstream[1]);
  for (std::uint32_t c = 0; c < 2; ++c) {
    answering[c].socket().send_to(upstream[c], tagged({c, 0}, TAG_SIZE));
  }
  for (std::uint32_t c = 0; c < 2; ++c) {
    EXPECT_EQ(tag_of(upload::testing::receive(clients[c].socket(), 5.0).bytes()), (Tag{c, 0}));
    clients[c].socket().send_to(relay_address_, tagged({c, 1}, 100));
  }
  for (std::uint32_t c = 0; c < 2; ++c) {
    const upload::Datagram d = upload::testing::receive(answering[c].socket(), 5.0);
    EXPECT_EQ(tag_of(d.bytes()), (Tag{c, 1}));
    EXPECT_EQ(d.source, upstream[c]);
  }
  EXPECT_EQ(tags_until_quiet(server_.socket(), 0.2).size(), 0u);
}

// Two clients, each offering 3 Mbit/s, share one 4 Mbit/s bottleneck: alone each would pass
// whole, together the one queue drops the excess. Both get through, each gets its own answers,
// and what reaches the server together comes at no more than the bottleneck's rate.
TEST_F(RelayProcess, ClientsShareOneBottleneck) {
  Sink server(true);
  start({"--rate", "4"}, server.address());
  LoopbackPeer second;
  enlarge_receive_buffer(client_.socket());
  enlarge_receive_buffer(second.socket());
  const std::vector<upload::UdpSocket*> clients = {&client_.socket(), &second.socket()};
  const Offered offered = send_paced(clients, relay_address_, 1000, 6.0, 1.5);
  const auto arrivals = server.finish();
  std::array<std::vector<Tag>, 2> answers;
  for (std::size_t c = 0; c < 2; ++c) answers[c] = tags_until_quiet(*clients[c]);
  auto counts = stop();

  std::array<std::size_t, 2> through{};
  std::map<std::uint32_t, std::set<std::uint32_t>> clients_by_port;
  for (const Sink::Arrival& a : arrivals) {
    ASSERT_LT(a.tag.client, 2u);
    ++through[a.tag.client];
    clients_by_port[a.source.port].insert(a.tag.client);
  }
  EXPECT_EQ(clients_by_port.size(), 2u);
  for (const auto& [port, senders] : clients_by_port) EXPECT_EQ(senders.size(), 1u) << port;
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_GE(through[c], offered.sent[c] / 4) << "client " << c << " is starved";
    EXPECT_EQ(answers[c].size(), through[c]) << "client " << c;
    for (const Tag& t : answers[c]) ASSERT_EQ(t.client, c) << "another client's answer";
  }
  const double together = rate_mbps(arrivals);
  std::printf(
      "[ shared   ] offered %.2f Mbit/s by 2 clients, %.2f Mbit/s through a 4 Mbit/s "
      "bottleneck, %zu of %zu datagrams\n",
      offered.mbps, together, arrivals.size(), offered.total());
  EXPECT_LE(together, 4.0 * 1.1);
  EXPECT_GE(counts["up"]["queue_dropped"], offered.total() / 10)
      << "one queue for both must overflow, as two separate ones would not";
  EXPECT_EQ(counts["up"]["forwarded"], arrivals.size());
  EXPECT_EQ(counts["up"]["forwarded"] + counts["up"]["queue_dropped"], counts["up"]["received"]);
}

// What this shows: the relay keeps up with a 100 Mbit/s path of 1400-byte datagrams (about
// 8,900 a second) on this 2-core machine, so that a measure through it is of the path it models,
// not of the relay. 80 Mbit/s offered to a 100 Mbit/s bottleneck with 25 ms of delay must come
// out nearly whole and at nearly the offered rate: a relay that fell behind would fill its queue
// and drop, or lose in its socket, and deliver more slowly than it was sent to. The bounds are
// loose because the machine is shared; the rates are printed for the record, and the benchmarks
// are where speed is judged.
TEST_F(RelayProcess, KeepsUpWithOneHundredMegabits) {
  Sink receiver(false);
  start({"--rate", "100", "--delay-ms", "25"}, receiver.address());
  const Offered offered = send_paced({&client_.socket()}, relay_address_, 1400, 80.0, 1.5);
  const auto arrivals = receiver.finish();
  auto counts = stop();
  const double received = rate_mbps(arrivals);
  std::printf(
      "[ relay    ] offered %.2f Mbit/s (%zu datagrams), received %.2f Mbit/s (%zu), "
      "relay received %llu, queue dropped %llu\n",
      offered.mbps, offered.total(), received, arrivals.size(),
      static_cast<unsigned long long>(counts["up"]["received"]),
      static_cast<unsigned long long>(counts["up"]["queue_dropped"]));
  EXPECT_GE(arrivals.size(), offered.total() * 98 / 100);
  EXPECT_LT(counts["up"]["queue_dropped"], offered.total() / 100);
  EXPECT_GE(received, 0.7 * offered.mbps);
}

TEST(RelayCommandLine, RefusesABadOptionWithStatusTwo) {
  Subprocess relay({IMPAIR, "-t", "127.0.0.1:9", "--loss", "2"});
  EXPECT_EQ(relay.wait_or_kill(10.0), 2);
  EXPECT_NE(relay.err().find("--loss"), std::string::npos) << relay.err();
}

}  // namespace
}  // namespace impair
