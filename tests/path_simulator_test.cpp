// The path simulator's link model, and selective repeat's two machines run against each other
// through modelled paths in virtual time.
#include "support/path_simulator.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "machines/selective_repeat_receiver.hpp"
#include "machines/selective_repeat_sender.hpp"
#include "support/case_name.hpp"
#include "support/files.hpp"
#include "support/path_checks.hpp"
#include "wire/sequence.hpp"

namespace upload {
namespace {

using testing::ContentSink;
using testing::FlowConfig;
using testing::FlowResult;
using testing::Link;
using testing::LinkConfig;
using testing::PathConfig;
using testing::PathSimulator;
using testing::receiver_of;
using testing::RunResult;
using testing::sender_of;
using testing::StopReason;

constexpr double MBIT = 1e6;

FlowConfig selective_repeat_flow(Bytes content, double start = 0.0) {
  FlowConfig flow;
  flow.content = std::move(content);
  flow.sender = sender_of<SelectiveRepeatSender>(/*verified=*/true);
  flow.receiver = receiver_of<SelectiveRepeatReceiver>();
  flow.start = start;
  return flow;
}

// A path whose links are `up` and `down`, with the loss drawn from `seed`.
RunResult run_one(const LinkConfig& up, const LinkConfig& down, FlowConfig flow,
                  std::uint64_t seed = 1) {
  PathConfig config;
  config.up = up;
  config.down = down;
  config.seed = seed;
  PathSimulator sim(config);
  sim.add_flow(std::move(flow));
  return sim.run();
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------------------------
// The link model

struct Offer {
  double at;
  std::size_t size;
};

struct LinkCase {
  const char* name;
  LinkConfig link;
  std::vector<Offer> offers;
  std::vector<std::optional<double>> arrivals;  // nothing: dropped or lost
  std::uint64_t queue_dropped;
  std::uint64_t lost;
  // The bytes still at the bottleneck at the last offer's time.
  double queued_at_end;
};

// 8000 bit/s: 1000 bytes take one second, which keeps the expected times readable.
constexpr double SLOW = 8000.0;
constexpr auto DROPPED = std::nullopt;

const LinkCase LINK_CASES[] = {
    {"an unlimited link only adds the delay",
     {.delay = 0.25},
     {{0, 1000}, {0, 1000}, {1, 50}},
     {0.25, 0.25, 1.25},
     0,
     0,
     0},
    {"datagrams leave the bottleneck one after another at the rate",
     {.rate_bps = SLOW},
     {{0, 1000}, {0, 500}, {0, 250}},
     {1.0, 1.5, 1.75},
     0,
     0,
     1750},
    {"the delay comes after the serialisation",
     {.rate_bps = SLOW, .delay = 0.5},
     {{0, 1000}, {0, 1000}},
     {1.5, 2.5},
     0,
     0,
     2000},
    {"a datagram waits only for what is still queued",
     {.rate_bps = SLOW},
     {{0, 1000}, {0.5, 1000}, {5, 1000}},
     {1.0, 2.0, 6.0},
     0,
     0,
     1000},
    {"the queue in seconds drops what finds more than the bound ahead of it",
     {.rate_bps = SLOW, .queue_seconds = 1.0},
     {{0, 1000}, {0, 1000}, {0, 1000}, {1.0, 1000}},
     {1.0, 2.0, DROPPED, 3.0},
     1,
     0,
     2000},
    {"the queue in bytes likewise",
     {.rate_bps = SLOW, .queue_bytes = 1500},
     {{0, 1000}, {0, 400}, {0, 400}, {0, 100}},
     {1.0, 1.4, 1.8, DROPPED},
     1,
     0,
     1800},
    {"a queue of zero takes only what finds the bottleneck idle",
     {.rate_bps = SLOW, .queue_seconds = 0.0},
     {{0, 1000}, {0.5, 1000}, {1.0, 1000}},
     {1.0, DROPPED, 2.0},
     1,
     0,
     1000},
    {"a lost datagram has still used the bottleneck's time",
     {.rate_bps = SLOW, .loss = 1.0},
     {{0, 1000}, {0, 1000}},
     {DROPPED, DROPPED},
     0,
     2,
     2000},
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkModel : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkModel, DeliversAtTheModelledTimes) {
  const LinkCase& c = GetParam();
  Link link(c.link, 1);
  std::vector<std::optional<double>> arrivals;
  for (const Offer& o : c.offers) arrivals.push_back(link.offer(o.size, o.at));
  ASSERT_EQ(arrivals.size(), c.arrivals.size());
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    ASSERT_EQ(arrivals[i].has_value(), c.arrivals[i].has_value()) << "datagram " << i;
    if (arrivals[i]) {
      EXPECT_DOUBLE_EQ(*arrivals[i], *c.arrivals[i]) << "datagram " << i;
    }
  }
  EXPECT_EQ(link.counters().queue_dropped, c.queue_dropped);
  EXPECT_EQ(link.counters().lost, c.lost);
  const std::uint64_t passed = c.offers.size() - c.queue_dropped - c.lost;
  EXPECT_EQ(link.counters().delivered, passed);
  EXPECT_NEAR(link.queued_bytes(c.offers.back().at), c.queued_at_end, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkModel, ::testing::ValuesIn(LINK_CASES),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                           return testing::camel_case_name(info.param.name);
                         });

std::vector<bool> loss_pattern(std::uint64_t seed, std::size_t count, double loss) {
  Link link({.loss = loss}, seed);
  std::vector<bool> lost;
  for (std::size_t i = 0; i < count; ++i) lost.push_back(!link.offer(100, 0.0).has_value());
  return lost;
}

TEST(LinkLoss, IsDrawnFromTheSeedAtTheGivenRate) {
  constexpr std::size_t N = 100000;
  constexpr double P = 0.01;
  const std::vector<bool> a = loss_pattern(7, N, P);
  EXPECT_EQ(loss_pattern(7, N, P), a);
  const std::vector<bool> b = loss_pattern(8, N, P);
  EXPECT_NE(b, a);
  // N * P = 1000 losses expected, with a standard deviation of sqrt(N * P * (1 - P)) = 31.5:
  // five deviations either side leave a correct model one failing seed in millions.
  for (const auto& pattern : {a, b}) {
    const auto losses = std::count(pattern.begin(), pattern.end(), true);
    EXPECT_GT(losses, 840);
    EXPECT_LT(losses, 1160);
  }
}

// ---------------------------------------------------------------------------------------------
// ContentSink

TEST(ContentSink, FindsTheFirstByteThatDiffersOrOverruns) {
  const Bytes content = testing::pattern_bytes(10, 3);
  Bytes changed = content;
  changed[6] ^= std::byte{1};
  struct Case {
    const char* name;
    std::vector<ByteView> writes;
    std::optional<std::uint64_t> difference;
    bool matches;
  };
  const ByteView all(content);
  const Case cases[] = {
      {"in pieces", {all.first(4), all.subspan(4)}, std::nullopt, true},
      {"short", {all.first(9)}, std::nullopt, false},
      {"changed", {all.first(4), ByteView(changed).subspan(4)}, 6, false},
      {"overrun", {all, all.first(1)}, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentSink sink(content);
    for (ByteView w : c.writes) sink.write(w);
    EXPECT_EQ(sink.first_difference(), c.difference);
    EXPECT_EQ(sink.matches(), c.matches);
  }
}

// ---------------------------------------------------------------------------------------------
// Selective repeat through modelled paths

using testing::expect_delivered_intact;

struct PathCase {
  const char* name;
  LinkConfig up;
  LinkConfig down;
  std::uint64_t seed;
  // What the path must have done for the case to prove anything.
  bool random_losses;
  bool queue_drops;
};

// 10 ms each way, 1 % lost each way, a queue deeper than the window.
constexpr LinkConfig LOSSY{
    .rate_bps = 20 * MBIT, .queue_seconds = 0.1, .delay = 0.01, .loss = 0.01};
// A slow bottleneck whose queue holds three packets: the window's first burst overflows it.
constexpr LinkConfig SHALLOW{
    .rate_bps = 2 * MBIT, .queue_bytes = 3 * MAX_PACKET_SIZE, .delay = 0.01};
constexpr LinkConfig PLAIN{.delay = 0.01};

const PathCase PATH_CASES[] = {
    {"Lossy1", LOSSY, LOSSY, 1, true, false},         {"Lossy2", LOSSY, LOSSY, 2, true, false},
    {"Lossy3", LOSSY, LOSSY, 3, true, false},         {"Lossy4", LOSSY, LOSSY, 4, true, false},
    {"ShallowQueue", SHALLOW, PLAIN, 1, false, true},
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class SrThroughPathCases : public ::testing::TestWithParam<PathCase> {};

TEST_P(SrThroughPathCases, TheFileArrivesIdenticalAndBothEndsDeliver) {
  const PathCase& c = GetParam();
  // 1 MB: about 715 packets, so that a 1 % loss strikes several times each way.
  const auto run = [&] {
    return run_one(c.up, c.down, selective_repeat_flow(testing::pattern_bytes(1'000'000, 5)),
                   c.seed);
  };
  const RunResult r = run();
  expect_delivered_intact(r);
  // The seed alone decides the run.
  const RunResult again = run();
  EXPECT_EQ(again.events, r.events);
  EXPECT_EQ(again.end_time, r.end_time);
  EXPECT_EQ(again.up.lost, r.up.lost);
  EXPECT_EQ(again.down.lost, r.down.lost);
  const FlowResult& f = r.flows[0];
  EXPECT_EQ(f.bytes_received, 1'000'000u);
  if (c.random_losses) {
    EXPECT_GT(r.up.lost, 0u);
    EXPECT_GT(r.down.lost, 0u);
  }
  if (c.queue_drops) {
    EXPECT_GT(r.up.queue_dropped, 0u);
  }
  EXPECT_GT(f.sender_stats.resends, 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, SrThroughPathCases, ::testing::ValuesIn(PATH_CASES),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                           return std::string(info.param.name);
                         });

// On a path far faster than 16 packets per round trip, the window alone sets the rate: 16
// packets of 1400 bytes per round trip, however fast the link. The bound is hard (a packet
// cannot leave before the ACK of the one 16 places earlier is back), so the rate never exceeds
// it; it falls short by the close's one extra round trip (1 in 101 for 1600 packets), by each
// packet's serialisation and its ACK's (0.11 ms of every round trip at 100 Mbit/s: 0.2 % of
// 50 ms, 1.1 % of 10 ms) and by the first burst's queue (1.8 ms once): 2.3 % at most, hence 3 %.
TEST(SrThroughPath, TheWindowBoundsTheRateToSixteenPacketsPerRoundTrip) {
  constexpr std::size_t PACKETS = 1600;
  for (const double rtt : {0.05, 0.01}) {
    SCOPED_TRACE(rtt);
    const LinkConfig link{.rate_bps = 100 * MBIT, .delay = rtt / 2};
    const RunResult r =
        run_one(link, link, selective_repeat_flow(testing::pattern_bytes(PACKETS * MAX_PAYLOAD)));
    expect_delivered_intact(r);
    const FlowResult& f = r.flows[0];
    const double bound = static_cast<double>(WINDOW_SIZE * MAX_PAYLOAD) / rtt;
    const double rate = f.goodput();
    EXPECT_LE(rate, bound);
    EXPECT_GE(rate, 0.97 * bound);
    // Far below the link: the window, not the bottleneck, is what limits it.
    EXPECT_LT(rate * 8, 0.2 * link.rate_bps);
    EXPECT_EQ(f.sender_stats.resends, 0u);
    ::testing::Test::RecordProperty(rtt == 0.05 ? "rate_50ms_bytes_per_s" : "rate_10ms_bytes_per_s",
                                    std::to_string(rate));
    std::printf(
        "window of %zu, round trip %.0f ms, 100 Mbit/s: %.0f bytes/s (%.2f Mbit/s), "
        "bound %.0f bytes/s\n",
        WINDOW_SIZE, rtt * 1000, rate, rate * 8 / MBIT, bound);
  }
}

TEST(SrThroughPath, ASenderWhoseDataNeverArrivesGivesUpAndTheReceiverTimesOut) {
  const LinkConfig black_hole{.rate_bps = 10 * MBIT, .delay = 0.01, .loss = 1.0};
  const LinkConfig back{.rate_bps = 10 * MBIT, .delay = 0.01};
  const RunResult r =
      run_one(black_hole, back, selective_repeat_flow(testing::pattern_bytes(100'000)));
  ASSERT_EQ(r.stop, StopReason::all_done) << testing::stop_text(r.stop);
  const FlowResult& f = r.flows[0];
  EXPECT_EQ(f.sender, Outcome::gave_up);
  EXPECT_EQ(f.receiver, Outcome::timed_out);
  // Every packet of the first window, resent until its 21st expiry; nothing past the window.
  EXPECT_EQ(f.sender_stats.resends, WINDOW_SIZE * MAX_RETRIES);
  EXPECT_EQ(f.sender_stats.data_packets_sent, WINDOW_SIZE * (MAX_RETRIES + 1));
  // 21 expiries, each of a timeout that no sample ever moved from its clamps.
  EXPECT_GE(f.sender_end, (MAX_RETRIES + 1) * MIN_TIMEOUT);
  EXPECT_LE(f.sender_end, (MAX_RETRIES + 1) * MAX_TIMEOUT);
  EXPECT_GE(f.receiver_end, RECEIVER_WAIT);
  EXPECT_LE(f.receiver_end, RECEIVER_WAIT + MAX_TIMEOUT);
  EXPECT_EQ(f.bytes_received, 0u);
  EXPECT_EQ(r.up.lost, r.up.offered);
  EXPECT_EQ(r.down.offered, 0u);
  std::printf("gave up at %.3f s (virtual), receiver timed out at %.3f s\n", f.sender_end,
              f.receiver_end);
}

// The receiving machine answers the FIN once and then takes nothing more; the server answers a
// repeated FIN from its table of recent clients, and so does the simulator unless told not to.
TEST(SrThroughPath, ARepeatedFinIsAnsweredAgainAfterTheReceiverEnded) {
  const LinkConfig up{.delay = 0.01};
  const LinkConfig down{.delay = 0.01, .loss = 0.05};
  const Bytes content = testing::pattern_bytes(20 * MAX_PAYLOAD, 4);
  const auto run_with = [&](std::uint64_t seed, bool answer) {
    FlowConfig flow = selective_repeat_flow(content);
    flow.answer_repeated_fin = answer;
    return run_one(up, down, std::move(flow), seed);
  };
  // A seed whose loss strikes the confirmation: each seed has a 5 % chance, so 500 seeds all
  // miss it once in 10^11.
  std::optional<std::uint64_t> seed;
  for (std::uint64_t s = 1; s <= 500 && !seed; ++s) {
    if (run_with(s, false).flows[0].sender == Outcome::unconfirmed) seed = s;
  }
  ASSERT_TRUE(seed.has_value());
  const RunResult without = run_with(*seed, false);
  EXPECT_EQ(without.flows[0].receiver, Outcome::delivered);
  EXPECT_TRUE(without.flows[0].content_matches);
  EXPECT_EQ(without.flows[0].repeated_answers, 0u);

  const RunResult with = run_with(*seed, true);
  expect_delivered_intact(with);
  EXPECT_GE(with.flows[0].repeated_answers, 1u);
}

// Two flows through one bottleneck each way: each receiver gets its own file, from its own
// sender, and the two together never pass more than the bottleneck carries.
TEST(SrThroughPath, FlowsShareOneBottleneckAndKeepToTheirOwnPeers) {
  PathConfig config;
  config.up = {.rate_bps = 4 * MBIT, .queue_seconds = 0.05, .delay = 0.02};
  config.down = {.rate_bps = 4 * MBIT, .queue_seconds = 0.05, .delay = 0.02};
  PathSimulator sim(config);
  sim.add_flow(selective_repeat_flow(testing::pattern_bytes(700'000, 11)));
  sim.add_flow(selective_repeat_flow(testing::pattern_bytes(500'000, 12), /*start=*/0.5));
  const RunResult r = sim.run();
  expect_delivered_intact(r, 0);
  expect_delivered_intact(r, 1);
  EXPECT_GT(r.flows[1].sender_end, 0.5);
  for (const FlowResult& f : r.flows) {
    EXPECT_EQ(f.sender_stats.dropped_foreign, 0u);
    EXPECT_EQ(f.receiver_stats.dropped_foreign, 0u);
  }
  // Every byte received crossed the one bottleneck within the run. Each flow alone would fill
  // it (16 packets per 40 ms round trip is 4.5 Mbit/s), so two links of their own would have
  // carried both files in far less time.
  const double received =
      static_cast<double>(r.flows[0].bytes_received + r.flows[1].bytes_received);
  EXPECT_LE(received * 8, config.up.rate_bps * r.end_time);
  std::printf("shared 4 Mbit/s: flow 0 %.0f bytes/s, flow 1 %.0f bytes/s, queue drops %llu\n",
              r.flows[0].goodput(), r.flows[1].goodput(),
              static_cast<unsigned long long>(r.up.queue_dropped));
}

// ---------------------------------------------------------------------------------------------
// The simulator's own bounds

// A sender whose timer is always due and which does nothing when woken.
class StuckSender final : public SendMachine {
 public:
  StuckSender(Context& context, const SocketAddress& peer, const ChunkList& chunks)
      : SendMachine(context, peer, chunks, false, nullptr, ClaimTerms{}) {}

 private:
  void data_on_datagram(const PacketView& /*reply*/, double /*now*/) override {}
  void data_on_timer(double /*now*/) override {}
  void data_on_receive_error(const std::string& /*what*/, double /*now*/) override {}
  double data_deadline() const noexcept override { return 0.0; }
  std::size_t data_poll(std::span<Transmit> /*out*/, double /*now*/) override { return 0; }
};

TEST(PathSimulatorLimits, StopARunThatCannotEnd) {
  struct Case {
    const char* name;
    double time_limit;
    std::uint64_t event_limit;
    bool stuck;
    StopReason stop;
  };
  const Case cases[] = {
      {"time", 2.0, 50'000'000, false, StopReason::time_limit},
      {"events", 3600.0, 10, false, StopReason::event_limit},
      {"stuck timer", 3600.0, 50'000'000, true, StopReason::stuck_timer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathConfig config;
    config.up = {.delay = 0.01, .loss = 1.0};
    config.down = {.delay = 0.01};
    config.time_limit = c.time_limit;
    config.event_limit = c.event_limit;
    PathSimulator sim(config);
    FlowConfig flow = selective_repeat_flow(testing::pattern_bytes(10'000));
    if (c.stuck) flow.sender = sender_of<StuckSender>();
    sim.add_flow(std::move(flow));
    const RunResult r = sim.run();
    EXPECT_EQ(r.stop, c.stop) << testing::stop_text(r.stop);
    EXPECT_LE(r.end_time, c.time_limit);
    EXPECT_LE(r.events, c.event_limit);
    EXPECT_EQ(r.flows[0].sender, Outcome::running);
    if (c.stuck) {
      EXPECT_GT(r.flows[0].stuck_wakes, 0u);
      EXPECT_LT(r.end_time, 0.01);
    }
  }
}

// Not a bound: the figure is recorded for the reader (RecordProperty, and printed).
TEST(PathSimulatorCost, FiftyMegabytesThroughThePath) {
  constexpr std::size_t SIZE = 50'000'000;
  const LinkConfig link{.rate_bps = 1000 * MBIT, .queue_seconds = 0.01, .delay = 0.001};
  const double setup_start = cpu_seconds();
  PathConfig config;
  config.up = link;
  config.down = link;
  PathSimulator sim(config);
  sim.add_flow(selective_repeat_flow(testing::pattern_bytes(SIZE, 9)));
  const double run_start = cpu_seconds();
  const RunResult r = sim.run();
  const double run_end = cpu_seconds();
  expect_delivered_intact(r);
  const double cpu = run_end - run_start;
  ::testing::Test::RecordProperty("bytes", std::to_string(SIZE));
  ::testing::Test::RecordProperty("cpu_seconds", std::to_string(cpu));
  ::testing::Test::RecordProperty("events", std::to_string(r.events));
  std::printf(
      "%zu bytes through the path: %.3f s CPU in run() (%.3f s with set-up), %llu "
      "events, %.3f s virtual, %llu resends\n",
      SIZE, cpu, run_end - setup_start, static_cast<unsigned long long>(r.events), r.end_time,
      static_cast<unsigned long long>(r.flows[0].sender_stats.resends));
}

}  // namespace
}  // namespace upload
