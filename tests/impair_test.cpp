// The impairment relay: its fault model (pure and seeded, driven here directly), its command
// line, and the relay process between two loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

#include "fault_model.hpp"
#include "options.hpp"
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
    {"help_needs_nothing_else", {"--help"}, [](const Options& o) { return o.help; }},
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
  // Starts the relay in front of `server_` with the given fault options.
  void start(std::vector<std::string> faults) {
    std::vector<std::string> argv = {
        IMPAIR, "-l", "0", "-t", server_.address().to_string(), "--seed", "1", "--duration", "60"};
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

TEST_F(RelayProcess, AnotherSourceIsNotTheClient) {
  start({});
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

TEST(RelayCommandLine, RefusesABadOptionWithStatusTwo) {
  Subprocess relay({IMPAIR, "-t", "127.0.0.1:9", "--loss", "2"});
  EXPECT_EQ(relay.wait_or_kill(10.0), 2);
  EXPECT_NE(relay.err().find("--loss"), std::string::npos) << relay.err();
}

}  // namespace
}  // namespace impair
