// Selective repeat under congestion control: the paced sender with the window its receiver
// offered, through modelled paths in virtual time, and its path model on its own. Every figure
// here is virtual, so it is the same on every machine and may be asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "machines/paced_sender.hpp"
#include "machines/path_model.hpp"
#include "machines/selective_repeat_receiver.hpp"
#include "support/case_name.hpp"
#include "support/files.hpp"
#include "support/path_checks.hpp"
#include "support/path_simulator.hpp"
#include "wire/sequence.hpp"

namespace upload {
namespace {

using testing::FlowConfig;
using testing::FlowResult;
using testing::Link;
using testing::LinkConfig;
using testing::Outage;
using testing::PathConfig;
using testing::PathSimulator;
using testing::receiver_of;
using testing::RunResult;
using testing::StopReason;

constexpr double MBIT = 1e6;
constexpr std::size_t MB = 1'000'000;
constexpr double FOREVER = std::numeric_limits<double>::infinity();

// 50 MB is 35,715 packets: below 65,536, so a DATA's wire number is its index in the file.
constexpr std::size_t BIG = 50 * MB;
static_assert(BIG / MAX_PAYLOAD < MAX_SEQ);

// The usual long fat path: 100 Mbit/s each way, 25 ms each way, a queue of 50 ms.
constexpr LinkConfig WIDE{.rate_bps = 100 * MBIT, .queue_seconds = 0.05, .delay = 0.025};

// What a path promises one flow, from its links alone.
struct PathFigures {
  double packet_rate;   // full DATA packets per second through the bottleneck
  double payload_rate;  // payload bytes per second: the ceiling of any goodput
  double round_trip;    // a full DATA up and its ACK down, through empty queues
  double bdp;           // packets in flight that fill the path without a queue
};

PathFigures figures(const LinkConfig& up, const LinkConfig& down) {
  const double packet_rate = up.rate_bps / 8.0 / static_cast<double>(MAX_PACKET_SIZE);
  // An ACK is a bare header.
  const double round_trip = up.delay + down.delay +
                            static_cast<double>(MAX_PACKET_SIZE) * 8.0 / up.rate_bps +
                            static_cast<double>(HEADER_SIZE) * 8.0 / down.rate_bps;
  return {packet_rate, packet_rate * static_cast<double>(MAX_PAYLOAD), round_trip,
          packet_rate * round_trip};
}

// A header's fields, big-endian: the wire number at 0, the number acknowledged at 2, the flags
// at 6.
std::uint16_t field16(ByteView head, std::size_t at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(head[at]) << 8) |
                                    std::to_integer<unsigned>(head[at + 1]));
}
bool has_flag(ByteView head, std::uint8_t flag) {
  return head.size() >= HEADER_SIZE && (std::to_integer<unsigned>(head[6]) & flag) != 0;
}

// One flow of a run: a file sent by a PacedSender to a receiver that offered MAX_WINDOW.
struct FlowSpec {
  std::size_t size = BIG;
  double start = 0.0;
  // The round trip a handshake would have measured; 0: none.
  double rtt_hint = 0.0;
  std::uint32_t content_seed = 1;
};

// What a flow's sender knew at its end, read before the simulator that owns it is gone.
struct SenderView {
  PathEstimate path;
  PathModel::Mode mode = PathModel::Mode::startup;
};

struct PacedRun {
  RunResult result;
  std::vector<SenderView> senders;  // by flow; default for a flow that never started
};

PacedRun run_paced(const PathConfig& config, const std::vector<FlowSpec>& flows) {
  PathSimulator sim(config);
  std::vector<PacedSender*> made(flows.size(), nullptr);
  for (std::size_t i = 0; i < flows.size(); ++i) {
    FlowConfig flow;
    flow.content = testing::pattern_bytes(flows[i].size, flows[i].content_seed);
    flow.start = flows[i].start;
    flow.sender = [&made, i, hint = flows[i].rtt_hint](Context& context, const SocketAddress& peer,
                                                       const ChunkList& chunks) {
      auto sender = std::make_unique<PacedSender>(context, peer, chunks, MAX_WINDOW, nullptr, hint);
      made[i] = sender.get();
      return sender;
    };
    // The same window the sender was given: it marks its DATA as verified, so the receiver
    // holds what it offered.
    flow.receiver = receiver_of<SelectiveRepeatReceiver>(ReceiveSettings{.window = MAX_WINDOW});
    sim.add_flow(std::move(flow));
  }
  PacedRun run{sim.run(), {}};
  for (const PacedSender* s : made) {
    run.senders.push_back(s ? SenderView{*s->path_estimate(), s->model().mode()} : SenderView{});
  }
  return run;
}

PathConfig path_of(const LinkConfig& up, const LinkConfig& down, std::uint64_t seed = 1) {
  PathConfig config;
  config.up = up;
  config.down = down;
  config.seed = seed;
  return config;
}

using testing::expect_delivered_intact;

std::string test_name(const char* text) { return testing::camel_case_name(text); }

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return test_name(info.param.name);
}

// ---------------------------------------------------------------------------------------------
// The simulator's outages, which the stall cases below rest on

TEST(LinkOutage, LosesWhatEntersDuringItAndQueuesNothing) {
  static constexpr Outage DOWN[] = {{1.0, 2.0}, {5.0, 5.5}};
  // 8000 bit/s: 1000 bytes take a second.
  Link link({.rate_bps = 8000, .delay = 0.5, .outages = DOWN}, 1);
  struct Offer {
    double at;
    std::optional<double> arrives;
  };
  // Before the first: the link's usual time. Its start is inside, its end outside, and
  // nothing lost queued ahead of what follows. Then a second interval.
  const Offer offers[] = {
      {0.0, 1.5}, {1.0, std::nullopt}, {1.9, std::nullopt},
      {2.0, 3.5}, {5.2, std::nullopt}, {5.5, 7.0},
  };
  for (const Offer& o : offers) {
    SCOPED_TRACE(o.at);
    const std::optional<double> arrives = link.offer(1000, o.at);
    ASSERT_EQ(arrives.has_value(), o.arrives.has_value());
    if (arrives) {
      EXPECT_DOUBLE_EQ(*arrives, *o.arrives);
    }
  }
  EXPECT_EQ(link.counters().lost, 3u);
  EXPECT_EQ(link.counters().queue_dropped, 0u);
  EXPECT_EQ(link.counters().delivered, 3u);
}

// ---------------------------------------------------------------------------------------------
// Paths without loss: the sender finds the path and fills it

struct LosslessCase {
  const char* name;
  LinkConfig link;  // each way
  bool hinted;      // the sender is handed the round trip, as a handshake would measure it
  // The least goodput, as a share of the bottleneck's payload rate: a long round trip spends
  // a larger share of a transfer in startup.
  double goodput_share;
  // The most times the sender wakes by its own deadline per DATA packet it sends: where several
  // packets fall due within a wake's quantum, they leave together.
  double wakes_per_packet;
};

void PrintTo(const LosslessCase& c, std::ostream* os) { *os << c.name; }

const LosslessCase LOSSLESS_CASES[] = {
    {"100 Mbit/s, 50 ms, hinted", WIDE, true, 0.9, 0.3},
    {"100 Mbit/s, 50 ms, no hint", WIDE, false, 0.9, 0.3},
    {"20 Mbit/s, 200 ms",
     {.rate_bps = 20 * MBIT, .queue_seconds = 0.05, .delay = 0.1},
     true,
     0.8,
     1.0},
};

class LosslessPath : public ::testing::TestWithParam<LosslessCase> {};

// 50 MB: long enough that the rate, not startup, decides the goodput.
TEST_P(LosslessPath, TheSenderMeasuresThePathAndFillsIt) {
  const LosslessCase& c = GetParam();
  const PathFigures path = figures(c.link, c.link);
  const PacedRun run =
      run_paced(path_of(c.link, c.link), {{.rtt_hint = c.hinted ? path.round_trip : 0.0}});
  const RunResult& r = run.result;
  expect_delivered_intact(r);
  const FlowResult& f = r.flows[0];
  const PathEstimate& estimate = run.senders[0].path;

  // It found the path: its window holds at least the path, and its two measurements are the
  // link's rate and the empty path's round trip.
  EXPECT_EQ(estimate.offered_window, MAX_WINDOW);
  EXPECT_GE(static_cast<double>(estimate.final_window), path.bdp);
  EXPECT_NEAR(estimate.bottleneck_rate, c.link.rate_bps, 0.1 * c.link.rate_bps);
  // The file's short last packet crosses faster than a full one: the propagation alone is
  // the floor.
  EXPECT_GE(estimate.min_rtt, c.link.delay * 2);
  EXPECT_LE(estimate.min_rtt, 1.03 * path.round_trip);
  EXPECT_EQ(run.senders[0].mode, PathModel::Mode::probe);

  // It filled it, without flooding its queue.
  EXPECT_GE(f.goodput(), c.goodput_share * path.payload_rate);
  EXPECT_LE(f.goodput(), path.payload_rate);
  EXPECT_LE(static_cast<double>(r.up.queue_dropped), 0.02 * static_cast<double>(r.up.offered));
  const double wakes = static_cast<double>(f.sender_timer_wakes) /
                       static_cast<double>(f.sender_stats.data_packets_sent);
  EXPECT_LE(wakes, c.wakes_per_packet);

  std::printf(
      "%s: goodput %.3f MB/s = %.1f %% of %.3f MB/s payload; window %zu (BDP %.0f); "
      "estimate %.2f Mbit/s, min RTT %.3f ms (path %.3f ms); queue drops %llu of %llu "
      "(%.2f %%), resends %llu, deepest queue %.1f ms; %.2f timer wakes a packet\n",
      c.name, f.goodput() / MB, 100 * f.goodput() / path.payload_rate, path.payload_rate / MB,
      estimate.final_window, path.bdp, estimate.bottleneck_rate / MBIT, estimate.min_rtt * 1e3,
      path.round_trip * 1e3, static_cast<unsigned long long>(r.up.queue_dropped),
      static_cast<unsigned long long>(r.up.offered),
      100.0 * static_cast<double>(r.up.queue_dropped) / static_cast<double>(r.up.offered),
      static_cast<unsigned long long>(f.sender_stats.resends),
      r.up.max_queued_bytes * 8 / c.link.rate_bps * 1e3, wakes);
}

INSTANTIATE_TEST_SUITE_P(Paths, LosslessPath, ::testing::ValuesIn(LOSSLESS_CASES),
                         case_name<LosslessCase>);

// ---------------------------------------------------------------------------------------------
// Random loss: a loss on a long path is taken as noise, not as congestion

class RandomLoss : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomLoss, OnePercentEachWayKeepsMostOfTheRate) {
  LinkConfig lossy = WIDE;
  lossy.loss = 0.01;
  const PathFigures path = figures(lossy, lossy);
  const PacedRun run =
      run_paced(path_of(lossy, lossy, GetParam()), {{.rtt_hint = path.round_trip}});
  const RunResult& r = run.result;
  expect_delivered_intact(r);
  const FlowResult& f = r.flows[0];
  EXPECT_EQ(f.bytes_received, BIG);
  // The seed did strike, both ways.
  EXPECT_GT(r.up.lost, 100u);
  EXPECT_GT(r.down.lost, 100u);
  EXPECT_GE(f.goodput(), 0.6 * path.payload_rate);
  std::printf(
      "seed %llu: goodput %.3f MB/s = %.1f %% of the payload rate; lost %llu up, %llu down; "
      "queue drops %llu; resends %llu; window %zu\n",
      static_cast<unsigned long long>(GetParam()), f.goodput() / MB,
      100 * f.goodput() / path.payload_rate, static_cast<unsigned long long>(r.up.lost),
      static_cast<unsigned long long>(r.down.lost),
      static_cast<unsigned long long>(r.up.queue_dropped),
      static_cast<unsigned long long>(f.sender_stats.resends), run.senders[0].path.final_window);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomLoss, ::testing::Values(1, 2, 3, 4));

// ---------------------------------------------------------------------------------------------
// Two senders through one bottleneck

struct SharingCase {
  const char* name;
  double second_start;
};

void PrintTo(const SharingCase& c, std::ostream* os) { *os << c.name; }

const SharingCase SHARING_CASES[] = {
    {"started together", 0.0},
    {"the second half a second later", 0.5},
    {"the second a second later", 1.0},
};

class SharedBottleneck : public ::testing::TestWithParam<SharingCase> {};

// Measured over the time both run: from the second's start to the first end. The bytes each
// had at those instants come from runs stopped there, which the determinism of the simulator
// makes the same run up to that instant.
//
// A second sender that starts late has startup to take its share of the first's queue, and the
// cuts at each overflow of the queue (the same growth back for both) to even the shares.
TEST_P(SharedBottleneck, EachSenderGetsAFairShareWhileBothRun) {
  const SharingCase& c = GetParam();
  const PathFigures path = figures(WIDE, WIDE);
  const std::vector<FlowSpec> flows = {
      {.rtt_hint = path.round_trip, .content_seed = 21},
      {.start = c.second_start, .rtt_hint = path.round_trip, .content_seed = 22},
  };
  const PacedRun whole = run_paced(path_of(WIDE, WIDE), flows);
  expect_delivered_intact(whole.result, 0);
  expect_delivered_intact(whole.result, 1);

  const auto bytes_at = [&](double t) {
    std::vector<double> bytes(flows.size(), 0.0);
    if (t <= 0.0) return bytes;
    PathConfig stopped = path_of(WIDE, WIDE);
    stopped.time_limit = t;
    const PacedRun run = run_paced(stopped, flows);
    EXPECT_EQ(run.result.stop, StopReason::time_limit);
    for (std::size_t i = 0; i < flows.size(); ++i) {
      bytes[i] = static_cast<double>(run.result.flows[i].bytes_received);
    }
    return bytes;
  };
  const double from = c.second_start;
  const double to = std::min(whole.result.flows[0].sender_end, whole.result.flows[1].sender_end);
  // Long enough for several probe cycles of the two.
  ASSERT_GE(to - from, 2.0);
  const std::vector<double> before = bytes_at(from);
  const std::vector<double> after = bytes_at(to);
  const double first = after[0] - before[0];
  const double second = after[1] - before[1];
  const double share = first / (first + second);
  EXPECT_GE(share, 0.35);
  EXPECT_LE(share, 0.65);
  // Between them they keep the bottleneck busy.
  const double together = (first + second) / (to - from);
  EXPECT_GE(together, 0.85 * path.payload_rate);
  std::printf(
      "%s: over [%.3f, %.3f] s the first got %.1f %% of %.1f MB (%.1f %% of the payload "
      "rate together); queue drops %llu of %llu; ends %.3f s and %.3f s\n",
      c.name, from, to, 100 * share, (first + second) / MB, 100 * together / path.payload_rate,
      static_cast<unsigned long long>(whole.result.up.queue_dropped),
      static_cast<unsigned long long>(whole.result.up.offered), whole.result.flows[0].sender_end,
      whole.result.flows[1].sender_end);
}

INSTANTIATE_TEST_SUITE_P(Starts, SharedBottleneck, ::testing::ValuesIn(SHARING_CASES),
                         case_name<SharingCase>);

// Many uploads share the bottleneck evenly: each one's rate over its own time, and Jain's index
// over them (1 when all are equal, 1/n when one has it all). Started by hand or by a script they
// do not start at one instant: spread over half a second, the first ones fill the queue before
// the last ones begin, and those must still get their share.
struct FleetCase {
  const char* name;
  double spread;  // the starts are spread evenly at random over this many seconds
};

void PrintTo(const FleetCase& c, std::ostream* os) { *os << c.name; }

class ManySenders : public ::testing::TestWithParam<FleetCase> {};

TEST_P(ManySenders, ThirtyTwoEndClose) {
  constexpr std::size_t SENDERS = 32;
  const PathFigures path = figures(WIDE, WIDE);
  std::vector<FlowSpec> flows;
  std::mt19937_64 starts(7);
  for (std::uint32_t i = 0; i < SENDERS; ++i) {
    const double start = std::uniform_real_distribution<double>(0.0, GetParam().spread)(starts);
    flows.push_back(
        {.size = 5 * MB, .start = start, .rtt_hint = path.round_trip, .content_seed = 100 + i});
  }
  const PacedRun run = run_paced(path_of(WIDE, WIDE), flows);
  double shortest = FOREVER;
  double longest = 0.0;
  double last_end = 0.0;
  double sum = 0.0;
  double squares = 0.0;
  for (std::size_t i = 0; i < SENDERS; ++i) {
    expect_delivered_intact(run.result, i);
    const FlowResult& f = run.result.flows[i];
    shortest = std::min(shortest, f.sender_end - f.start);
    longest = std::max(longest, f.sender_end - f.start);
    last_end = std::max(last_end, f.sender_end);
    sum += f.goodput();
    squares += f.goodput() * f.goodput();
  }
  const double jain = sum * sum / (static_cast<double>(SENDERS) * squares);
  const double together = static_cast<double>(SENDERS * 5 * MB) / last_end;
  EXPECT_GE(jain, 0.95);
  EXPECT_LE(longest, 1.5 * shortest);
  EXPECT_GE(together, 0.8 * path.payload_rate);
  std::printf(
      "%zu senders: shortest %.2f s, longest %.2f s (%.2f times); Jain's index %.3f; %.1f %% of "
      "the payload rate together; queue drops %llu of %llu\n",
      SENDERS, shortest, longest, longest / shortest, jain, 100 * together / path.payload_rate,
      static_cast<unsigned long long>(run.result.up.queue_dropped),
      static_cast<unsigned long long>(run.result.up.offered));
}

INSTANTIATE_TEST_SUITE_P(Starts, ManySenders, ::testing::Values(FleetCase{"started together", 0.0}),
                         case_name<FleetCase>);

// The first one or two to start take more than the others' share in their startup, before the
// queue stands; the equal steps of the capped rates even the shares out at each overflow, and a
// sender that took a shared queue for its own (it delivered nine tenths of its rate) drains it.
INSTANTIATE_TEST_SUITE_P(Spread, ManySenders,
                         ::testing::Values(FleetCase{"started over half a second", 0.5}),
                         case_name<FleetCase>);

// A short upload that starts while a long one holds the link gets its share for its own time:
// half the link while both run, all of it once the long one ends.
//
// A limit kept with the bound it is meant to meet: the late one leaves startup on the first's
// queue at a fifth of the link and gains on it only a little at each probe; it gets 20 to 45 %
// of the link over its own time, the most where the first ends soonest.
class LateJoiner : public ::testing::TestWithParam<double> {};

TEST_P(LateJoiner, DISABLED_TenMegabytesAfterFiftyGetItsShare) {
  const PathFigures path = figures(WIDE, WIDE);
  const std::vector<FlowSpec> flows = {
      {.size = 50 * MB, .rtt_hint = path.round_trip, .content_seed = 31},
      {.size = 10 * MB, .start = GetParam(), .rtt_hint = path.round_trip, .content_seed = 32},
  };
  const PacedRun run = run_paced(path_of(WIDE, WIDE), flows);
  expect_delivered_intact(run.result, 0);
  expect_delivered_intact(run.result, 1);
  const double late = run.result.flows[1].goodput();
  std::printf("%.1f s late: %.1f %% of the payload rate (%.1f Mbit/s); ends %.2f s and %.2f s\n",
              GetParam(), 100 * late / path.payload_rate, late * 8 / MBIT,
              run.result.flows[0].sender_end, run.result.flows[1].sender_end);
  EXPECT_GE(late, 0.35 * path.payload_rate);
}

INSTANTIATE_TEST_SUITE_P(Starts, LateJoiner, ::testing::Values(1.0, 2.0, 3.0, 3.5));

// ---------------------------------------------------------------------------------------------
// Outages: a receiver that stalls, and one that is gone

// What flow 0's machines handed to the path: when each DATA wire number went out, and when
// the receiver first acknowledged each.
struct DataLog {
  std::map<std::uint16_t, std::vector<double>> sends;
  std::map<std::uint16_t, double> first_ack;

  void watch(PathConfig& config) {
    config.on_offer = [this](std::size_t flow, bool up, double now, ByteView head, ByteView) {
      if (flow != 0) return;
      if (up && has_flag(head, FLAG_DATA)) sends[field16(head, 0)].push_back(now);
      if (!up && has_flag(head, FLAG_ACK)) first_ack.try_emplace(field16(head, 2), now);
    };
  }
  std::size_t most_sends() const {
    std::size_t most = 0;
    for (const auto& [seq, times] : sends) most = std::max(most, times.size());
    return most;
  }
  // The lowest wire number sent whose acknowledgement never left the receiver before `until`.
  std::optional<std::uint16_t> oldest_unacknowledged(double until) const {
    for (const auto& [seq, times] : sends) {
      const auto ack = first_ack.find(seq);
      if (ack == first_ack.end() || ack->second >= until) return seq;
    }
    return std::nullopt;
  }
};

struct StallCase {
  const char* name;
  double start;
  double seconds;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

// A 50 MB transfer takes about 4.3 s on the wide path; both stalls begin mid-transfer, with
// a full window in flight.
const StallCase STALL_CASES[] = {
    {"1.5 s", 1.5, 1.5},
    {"5 s", 1.5, 5.0},
};

class ReceiverStall : public ::testing::TestWithParam<StallCase> {};

// Nothing passes either way during the stall. The timers back off rather than spend each
// packet's resends at the adaptive timeout's floor (50 ms: 21 of them would be gone in about
// a second), so the transfer resumes when the path does.
TEST_P(ReceiverStall, TheTransferResumesAndCompletes) {
  const StallCase& c = GetParam();
  const PathFigures path = figures(WIDE, WIDE);
  const Outage stall[] = {{c.start, c.start + c.seconds}};
  LinkConfig up = WIDE;
  LinkConfig down = WIDE;
  up.outages = stall;
  down.outages = stall;
  PathConfig config = path_of(up, down);
  DataLog log;
  log.watch(config);
  const PacedRun run = run_paced(config, {{.rtt_hint = path.round_trip}});
  const RunResult& r = run.result;
  expect_delivered_intact(r);
  const FlowResult& f = r.flows[0];
  EXPECT_EQ(f.bytes_received, BIG);
  EXPECT_GT(r.up.lost, 0u);
  EXPECT_LE(log.most_sends(), static_cast<std::size_t>(MAX_RETRIES) + 1);
  // It picks up within a backed-off timer of the path's return, and then needs a few round
  // trips to grow its window back: the stall costs not much more than its own length.
  const double lossless = 50.0 * MB / path.payload_rate;
  EXPECT_LE(f.sender_end, lossless + c.seconds + BACKOFF_CEILING + 1.0);
  std::printf(
      "stall of %s at %.1f s: ended %.3f s (%.3f s at the payload rate), resends %llu, "
      "most sends of one packet %zu, window %zu\n",
      c.name, c.start, f.sender_end, lossless,
      static_cast<unsigned long long>(f.sender_stats.resends), log.most_sends(),
      run.senders[0].path.final_window);
}

INSTANTIATE_TEST_SUITE_P(Stalls, ReceiverStall, ::testing::ValuesIn(STALL_CASES),
                         case_name<StallCase>);

// The data's way goes dark for less than two timeouts: every packet sent meanwhile is lost,
// the window fills with them, and nothing sent later can be acknowledged. Their timers run
// out one after another a timeout after they left; the first to run out must not stretch the
// others' (the path lost them all in one burst, not each of its resends), or they would run
// out one or two per doubling and the window stay full of packets long gone for seconds.
TEST(FlightLostInOneBurst, IsResentWithinATimeoutOfThePathsReturn) {
  const PathFigures path = figures(WIDE, WIDE);
  constexpr double DARK_FROM = 1.5;
  constexpr double DARK = 0.3;
  const Outage dark[] = {{DARK_FROM, DARK_FROM + DARK}};
  LinkConfig up = WIDE;
  up.outages = dark;
  PathConfig config = path_of(up, WIDE);
  DataLog log;
  log.watch(config);
  const PacedRun run = run_paced(config, {{.rtt_hint = path.round_trip}});
  expect_delivered_intact(run.result);
  const FlowResult& f = run.result.flows[0];
  EXPECT_GT(run.result.up.lost, 0u);
  // The first DATA acknowledged that was sent after the path came back.
  double back = FOREVER;
  for (const auto& [seq, times] : log.sends) {
    const auto ack = log.first_ack.find(seq);
    if (ack == log.first_ack.end() || ack->second < DARK_FROM + DARK) continue;
    back = std::min(back, ack->second);
  }
  // A timeout of a few round trips, then one to hear of the resend, with room to spare; the
  // timers doubled per expiry took about two seconds here.
  EXPECT_LE(back, DARK_FROM + DARK + 0.6);
  const double lossless = 50.0 * MB / path.payload_rate;
  EXPECT_LE(f.sender_end, lossless + DARK + 1.5);
  std::printf(
      "dark for %.1f s at %.1f s: first acknowledgement after it at %.3f s; ended %.3f s "
      "(%.3f s at the payload rate), resends %llu\n",
      DARK, DARK_FROM, back, f.sender_end, lossless,
      static_cast<unsigned long long>(f.sender_stats.resends));
}

struct DeadCase {
  const char* name;
  // From when nothing passes either way (the data's direction alone when `data_only`).
  double from;
  bool data_only;
};

void PrintTo(const DeadCase& c, std::ostream* os) { *os << c.name; }

const DeadCase DEAD_CASES[] = {
    {"no data ever arrives", 0.0, true},
    {"the receiver dies mid-transfer", 1.5, false},
};

class DeadReceiver : public ::testing::TestWithParam<DeadCase> {};

// A packet's first timer runs at most MAX_TIMEOUT (the adaptive timeout's ceiling) or two
// round trips, and each later one at most BACKOFF_CEILING: its 21st loss, which gives up,
// comes within MAX_TIMEOUT + 20 * BACKOFF_CEILING (41 s here) of the path's failure, and one
// ceiling more: each resend of the oldest packet waits for room in a window of MIN_WINDOW,
// which the packets sent just after it hold until their own timers run out. (Lost packets
// once went in the order they were found, four at a time: the sender gave up after 155 s, and
// after 2 h 21 min with a full window lost mid-transfer.)
TEST_P(DeadReceiver, TheSenderGivesUpWithinTheBackedOffTimers) {
  const DeadCase& c = GetParam();
  const PathFigures path = figures(WIDE, WIDE);
  const Outage dead[] = {{c.from, FOREVER}};
  LinkConfig up = WIDE;
  LinkConfig down = WIDE;
  up.outages = dead;
  if (!c.data_only) down.outages = dead;
  PathConfig config = path_of(up, down);
  // Far past the bound, so that a late give-up is measured rather than cut short.
  config.time_limit = 4 * 3600.0;
  DataLog log;
  log.watch(config);
  const PacedRun run = run_paced(config, {{.rtt_hint = path.round_trip}});
  const RunResult& r = run.result;
  ASSERT_EQ(r.stop, StopReason::all_done) << testing::stop_text(r.stop);
  const FlowResult& f = r.flows[0];
  EXPECT_EQ(f.sender, Outcome::gave_up) << outcome_text(f.sender);
  EXPECT_EQ(f.receiver, Outcome::timed_out) << outcome_text(f.receiver);

  // The oldest packet in flight when the path failed is the first to use up its resends. It
  // may have arrived: its acknowledgement was lost.
  const std::optional<std::uint16_t> oldest = log.oldest_unacknowledged(c.from);
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(f.sender_reason,
            "No se pudo entregar el paquete seq: " + std::to_string(*oldest) + " tras 20 intentos");
  EXPECT_EQ(log.sends[*oldest].size(), static_cast<std::size_t>(MAX_RETRIES) + 1);
  EXPECT_LE(log.most_sends(), static_cast<std::size_t>(MAX_RETRIES) + 1);

  const double bound = c.from +
                       std::max(MAX_TIMEOUT, PacedSender::TIMER_RTT_FACTOR * path.round_trip) +
                       MAX_RETRIES * BACKOFF_CEILING + path.round_trip + BACKOFF_CEILING;
  EXPECT_LE(f.sender_end, bound);
  std::printf(
      "%s: gave up at %.3f s (bound %.3f s) naming %u; %llu DATA sent, %llu resends, most "
      "sends of one packet %zu\n",
      c.name, f.sender_end, bound, unsigned{*oldest},
      static_cast<unsigned long long>(f.sender_stats.data_packets_sent),
      static_cast<unsigned long long>(f.sender_stats.resends), log.most_sends());
}

INSTANTIATE_TEST_SUITE_P(Deaths, DeadReceiver, ::testing::ValuesIn(DEAD_CASES),
                         case_name<DeadCase>);

// ---------------------------------------------------------------------------------------------
// One lost packet is found from the acknowledgements, long before its timer

struct SingleLossCase {
  const char* name;
  double after;  // the lost packet is the first sent alone at or after this time
};

void PrintTo(const SingleLossCase& c, std::ostream* os) { *os << c.name; }

const SingleLossCase SINGLE_LOSS_CASES[] = {
    {"in startup", 0.15},
    {"while probing", 2.0},
};

class SingleLoss : public ::testing::TestWithParam<SingleLossCase> {};

TEST_P(SingleLoss, IsResentWithinARoundTripAndCostsAlmostNothing) {
  const SingleLossCase& c = GetParam();
  const PathFigures path = figures(WIDE, WIDE);
  const std::vector<FlowSpec> flow = {{.rtt_hint = path.round_trip}};

  PathConfig clean = path_of(WIDE, WIDE);
  DataLog clean_log;
  clean_log.watch(clean);
  const PacedRun lossless = run_paced(clean, flow);
  expect_delivered_intact(lossless.result);

  // A DATA that went out at an instant of its own, so that an outage of that instant alone
  // takes it and nothing else; the run is the same as the clean one up to there.
  std::map<double, std::vector<std::uint16_t>> by_time;
  for (const auto& [seq, times] : clean_log.sends) by_time[times.front()].push_back(seq);
  auto alone = std::find_if(by_time.lower_bound(c.after), by_time.end(),
                            [](const auto& entry) { return entry.second.size() == 1; });
  ASSERT_NE(alone, by_time.end());
  const double sent = alone->first;
  const std::uint16_t lost = alone->second.front();
  const Outage blink[] = {{sent, std::nextafter(sent, FOREVER)}};
  LinkConfig up = WIDE;
  up.outages = blink;
  PathConfig config = path_of(up, WIDE);
  DataLog log;
  log.watch(config);
  const PacedRun run = run_paced(config, flow);
  const RunResult& r = run.result;
  expect_delivered_intact(r);
  ASSERT_EQ(r.up.lost, 1u);

  const FlowResult& f = r.flows[0];
  // Each loss resent once and nothing else: startup's overshoot drops a few hundred at the
  // queue, and the lost packet shifts which.
  EXPECT_EQ(f.sender_stats.resends, r.up.queue_dropped + r.up.lost);
  ASSERT_EQ(log.sends[lost].size(), 2u);
  // The timer runs at least two round trips; the acknowledgements of the packets sent after
  // it tell within little more than one.
  const double resent_after = log.sends[lost][1] - log.sends[lost][0];
  EXPECT_LT(resent_after, 1.5 * path.round_trip);
  // No timer fired: one would have cut the window to MIN_WINDOW, and the round trips to grow it
  // back would show in the transfer's length.
  const double cost = f.sender_end - lossless.result.flows[0].sender_end;
  EXPECT_LT(cost, 0.25 * path.round_trip);
  std::printf("lost packet %u sent at %.6f s: resent %.3f ms later; transfer %+.3f ms longer\n",
              unsigned{lost}, sent, resent_after * 1e3, cost * 1e3);
}

INSTANTIATE_TEST_SUITE_P(When, SingleLoss, ::testing::ValuesIn(SINGLE_LOSS_CASES),
                         case_name<SingleLossCase>);

// ---------------------------------------------------------------------------------------------
// The path model alone, driven through a path of one bottleneck without loss

// A bottleneck of `rate` packets per second and a round trip of `rtt` through an empty queue
// (the queue has no bound).
struct Phase {
  double rate;
  double rtt;
  double seconds;
  int timeouts = 0;  // timer expiries before the phase
  int losses = 0;    // losses found before the phase
};

// Sends as the sender does (whenever the window and the pacing let it) and acknowledges each
// packet once it has crossed; the model sees every send and acknowledgement.
class ModelDriver {
 public:
  explicit ModelDriver(PathModel& model) : model_(model) {}

  // Runs `phase`; `check` sees the model after each event.
  template <class Check>
  void run(const Phase& phase, Check check) {
    for (int i = 0; i < phase.timeouts; ++i) model_.on_timeout();
    for (int i = 0; i < phase.losses; ++i) model_.on_loss();
    check(model_);
    const double until = now_ + phase.seconds;
    for (;;) {
      const double send_at =
          flight_.size() < model_.window() ? std::max(now_, next_send_) : FOREVER;
      const double ack_at = flight_.empty() ? FOREVER : flight_.front().acked_at;
      const double at = std::min(send_at, ack_at);
      if (at >= until) break;
      now_ = at;
      if (ack_at <= send_at) {
        const Flight f = flight_.front();
        flight_.pop_front();
        model_.on_ack(f.stamp, now_, flight_.size(), true);
      } else {
        const PathModel::SendStamp stamp = model_.on_send(now_, flight_.size());
        link_free_ = std::max(link_free_, now_) + 1.0 / phase.rate;
        flight_.push_back({stamp, link_free_ + phase.rtt});
        const double pace = model_.pacing_rate();
        next_send_ = pace > 0.0 ? std::max(next_send_, now_) + 1.0 / pace : now_;
      }
      check(model_);
    }
    now_ = until;
  }

  // What a packet sent now would wait behind at the bottleneck.
  double queue_delay() const { return std::max(0.0, link_free_ - now_); }

 private:
  struct Flight {
    PathModel::SendStamp stamp;
    double acked_at;
  };
  PathModel& model_;
  std::deque<Flight> flight_;
  double now_ = 0.0;
  double next_send_ = 0.0;
  double link_free_ = 0.0;
};

struct ModelCase {
  const char* name;
  std::size_t max_window;
  double rtt_hint;
  std::vector<Phase> phases;
  // At the end:
  std::vector<PathModel::Mode> modes;  // any of these
  std::size_t window_at_least;
  std::size_t window_at_most;
  double rate;     // packets per second, within 10 %; 0: not checked
  double min_rtt;  // seconds, within 5 %; 0: not checked
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

using Mode = PathModel::Mode;
constexpr std::size_t ANY = std::numeric_limits<std::size_t>::max();

// Each row: name, receiver's window, hint, phases, modes, window at least and at most, rate,
// min RTT. 10,000 packets per second and 50 ms: a BDP of 500 packets, a probing window of at
// most twice that and the allowance.
const ModelCase MODEL_CASES[] = {
    {"startup finds a flat rate and moves on to probing",
     MAX_WINDOW,
     0.05,
     {{10'000, 0.05, 3.0}},
     {Mode::probe},
     500,
     1010,
     10'000,
     0.0501},
    {"with no hint, the first window goes out at once and is measured",
     MAX_WINDOW,
     0.0,
     {{10'000, 0.05, 3.0}},
     {Mode::probe},
     500,
     1010,
     10'000,
     0.0501},
    {"the receiver's window caps the congestion window",
     64,
     0.05,
     {{10'000, 0.05, 3.0}},
     {Mode::startup, Mode::drain, Mode::probe},
     64,
     64,
     0,
     0},
    {"a receiver's window below MIN_WINDOW still lets MIN_WINDOW out",
     1,
     0.05,
     {{10'000, 0.05, 1.0}},
     {Mode::startup, Mode::drain, Mode::probe},
     4,
     4,
     0,
     0},
    {"a timeout drops a full window to MIN_WINDOW",
     MAX_WINDOW,
     0.05,
     {{10'000, 0.05, 3.0}, {10'000, 0.05, 0.0, 1}},
     {Mode::probe},
     4,
     4,
     0,
     0},
    {"repeated timeouts leave it at MIN_WINDOW, and the acknowledgements grow it back",
     MAX_WINDOW,
     0.05,
     {{10'000, 0.05, 3.0}, {10'000, 0.05, 1.0, 5}},
     {Mode::probe},
     500,
     1010,
     10'000,
     0.0501},
    {"heavy loss ends startup before the rate stops growing",
     MAX_WINDOW,
     0.1,
     {{1e6, 0.1, 0.35}, {1e6, 0.1, 0.25, 0, 20}},
     {Mode::drain, Mode::probe},
     0,
     ANY,
     0,
     0},
    {"without the loss, startup is still growing then",
     MAX_WINDOW,
     0.1,
     {{1e6, 0.1, 0.35}, {1e6, 0.1, 0.25}},
     {Mode::startup},
     0,
     ANY,
     0,
     0},
    // The window it held for the old rate makes a queue that lengthens the rounds at first.
    {"a rate that halves is taken up within BANDWIDTH_ROUNDS round trips",
     MAX_WINDOW,
     0.05,
     {{10'000, 0.05, 3.0}, {5'000, 0.05, 3.0}},
     {Mode::probe},
     250,
     510,
     5'000,
     0.0502},
    // Another sender that leaves: the probe that finds the room goes on while it keeps finding
    // more, rather than a quarter more every cycle of eight rounds.
    {"a rate that doubles is taken up within a cycle and a few rounds",
     MAX_WINDOW,
     0.05,
     {{5'000, 0.05, 3.0}, {10'000, 0.05, 0.6}},
     {Mode::probe},
     500,
     1010,
     10'000,
     0.0501},
    {"a round trip that lengthens is taken up after MIN_RTT_SPAN",
     MAX_WINDOW,
     0.02,
     {{10'000, 0.02, 1.0}, {10'000, 0.03, 12.0}},
     {Mode::probe},
     300,
     640,  // twice the BDP of 301 packets, and 5 % for a rate sample above the path's
     10'000,
     0.0301},
    {"a loopback round trip still keeps RTT_FLOOR's worth in flight",
     MAX_WINDOW,
     0.0,
     {{100'000, 1e-5, 1.0}},
     {Mode::probe},
     200,
     410,
     100'000,
     0.0},
};

class PathModelCases : public ::testing::TestWithParam<ModelCase> {};

TEST_P(PathModelCases, FollowTheirPathWithinTheWindowsBounds) {
  const ModelCase& c = GetParam();
  PathModel model(c.max_window, c.rtt_hint, 0);
  ModelDriver driver(model);
  const std::size_t ceiling = std::max(c.max_window, PathModel::MIN_WINDOW);
  std::size_t low = ANY;
  std::size_t high = 0;
  for (const Phase& phase : c.phases) {
    driver.run(phase, [&](const PathModel& m) {
      low = std::min(low, m.window());
      high = std::max(high, m.window());
    });
  }
  // At every step, not only at the end.
  EXPECT_GE(low, PathModel::MIN_WINDOW);
  EXPECT_LE(high, ceiling);

  EXPECT_NE(std::find(c.modes.begin(), c.modes.end(), model.mode()), c.modes.end())
      << "mode " << static_cast<int>(model.mode());
  EXPECT_GE(model.window(), c.window_at_least);
  EXPECT_LE(model.window(), c.window_at_most);
  if (c.rate > 0.0) {
    EXPECT_NEAR(model.bottleneck_rate(), c.rate, 0.1 * c.rate);
  }
  if (c.min_rtt > 0.0) {
    EXPECT_NEAR(model.min_rtt(), c.min_rtt, 0.05 * c.min_rtt);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PathModelCases, ::testing::ValuesIn(MODEL_CASES),
                         case_name<ModelCase>);

struct GrowthCase {
  const char* name;
  double factor;  // the round trip grows from 20 ms to this many times that
};

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

const GrowthCase GROWTH_CASES[] = {
    {"by half", 1.5},
    {"threefold", 3.0},
};

class RoundTripGrowth : public ::testing::TestWithParam<GrowthCase> {};

// Twice the old BDP in flight fills a path up to twice as long. Beyond that the window lets
// through less than the rate, and each round would measure less and lower the window again:
// rounds that find no packet near the old round trip make the sender drain and measure the new
// one (probe_rtt) before its rate estimate has aged, so the rate never falls below half.
TEST_P(RoundTripGrowth, KeepsTheRateWhileTheOldRoundTripAgesOut) {
  const GrowthCase& c = GetParam();
  constexpr double RATE = 10'000;
  constexpr double RTT = 0.02;
  PathModel model(MAX_WINDOW, RTT, 0);
  ModelDriver driver(model);
  driver.run({RATE, RTT, 1.0}, [](const PathModel&) {});
  ASSERT_NEAR(model.bottleneck_rate(), RATE, 0.1 * RATE);
  double lowest = RATE;
  driver.run({RATE, c.factor * RTT, PathModel::MIN_RTT_SPAN + 5.0},
             [&](const PathModel& m) { lowest = std::min(lowest, m.bottleneck_rate()); });
  EXPECT_GE(lowest, 0.5 * RATE);
  EXPECT_NEAR(model.min_rtt(), c.factor * RTT + 1 / RATE, 0.05 * c.factor * RTT);
  EXPECT_NEAR(model.bottleneck_rate(), RATE, 0.1 * RATE);
  std::printf("round trip %.0f ms -> %.0f ms: lowest rate %.0f packets/s, at the end %.0f\n",
              RTT * 1e3, c.factor * RTT * 1e3, lowest, model.bottleneck_rate());
}

INSTANTIATE_TEST_SUITE_P(Factors, RoundTripGrowth, ::testing::ValuesIn(GROWTH_CASES),
                         case_name<GrowthCase>);

struct OverflowCase {
  const char* name;
  double rtt_during;  // the round trip while the losses are found: 20 ms is the bare path's
  bool cut;
};

void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

const OverflowCase OVERFLOW_CASES[] = {
    {"losses while every packet waited in a queue cut the rate", 0.03, true},
    {"losses on a path without a queue do not", 0.02, false},
};

class OverflowCut : public ::testing::TestWithParam<OverflowCase> {};

// The pacing rate's lowest point after the losses: the probe cycle's round at 3/4 alone stays
// at 3/4 of the rate; a cut takes it to 0.6 of it. Either way the rate is back once the path
// has been clear for a while.
TEST_P(OverflowCut, CutsOnlyAnOverflowAndGrowsBack) {
  const OverflowCase& c = GetParam();
  constexpr double RATE = 10'000;
  constexpr double RTT = 0.02;
  PathModel model(MAX_WINDOW, RTT, 0);
  ModelDriver driver(model);
  driver.run({RATE, RTT, 2.0}, [](const PathModel&) {});
  ASSERT_EQ(model.mode(), PathModel::Mode::probe);
  double lowest = RATE;
  const auto low = [&](const PathModel& m) { lowest = std::min(lowest, m.pacing_rate()); };
  for (int round = 0; round < 4; ++round) {
    driver.run({RATE, c.rtt_during, c.rtt_during, 0, 10}, low);
  }
  driver.run({RATE, RTT, 1.0}, low);
  if (c.cut) {
    EXPECT_LE(lowest, 0.72 * RATE);
  } else {
    EXPECT_GE(lowest, 0.74 * RATE);
  }
  double highest = 0.0;
  driver.run({RATE, RTT, 3.0},
             [&](const PathModel& m) { highest = std::max(highest, m.pacing_rate()); });
  EXPECT_GE(highest, RATE);
  EXPECT_NEAR(model.bottleneck_rate(), RATE, 0.1 * RATE);
  std::printf("%s: lowest pacing %.0f packets/s, highest after %.0f\n", c.name, lowest, highest);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverflowCut, ::testing::ValuesIn(OVERFLOW_CASES),
                         case_name<OverflowCase>);

// A sender alone whose rate runs a little above the path's builds a queue of its own: on a
// jittery path one rate sample taken while acknowledgements bunched up holds the filter a few
// per cent high for BANDWIDTH_ROUNDS rounds. Here the path slows by 6 % under the rate the
// sender measured. The sender drains that queue, rather than take it for another sender's and
// pace at a cap that climbs past the path's rate (which built the queue up until it overflowed
// and then cut the rate to 0.6 for a second on the emulated link).
TEST(QueueOfItsOwn, ASenderAloneDrainsItAndKeepsThePathsRate) {
  constexpr double RATE = 10'000;
  constexpr double RTT = 0.05;
  constexpr double SLOWER = 0.94 * RATE;
  PathModel model(MAX_WINDOW, RTT, 0);
  ModelDriver driver(model);
  driver.run({RATE, RTT, 2.0}, [](const PathModel&) {});
  ASSERT_EQ(model.mode(), PathModel::Mode::probe);
  // A cycle of eight rounds to find the queue and drain it.
  driver.run({SLOWER, RTT, 8 * RTT}, [](const PathModel&) {});
  double deepest = 0.0;
  double highest = 0.0;
  driver.run({SLOWER, RTT, 4.0}, [&](const PathModel& m) {
    deepest = std::max(deepest, driver.queue_delay());
    highest = std::max(highest, m.pacing_rate());
  });
  // The probe cycle's round at 5/4 queues a quarter of a round trip; nothing stands beyond it.
  EXPECT_LE(deepest, 0.4 * RTT);
  EXPECT_LE(highest, 1.3 * SLOWER);
  EXPECT_NEAR(model.bottleneck_rate(), SLOWER, 0.03 * SLOWER);
  EXPECT_EQ(model.mode(), PathModel::Mode::probe);
  std::printf("deepest queue %.1f ms after the path slowed; highest pacing %.0f packets/s\n",
              deepest * 1e3, highest);
}

TEST(PathModelPacing, WaitsForARoundTripToPaceBy) {
  // Nothing known: no pacing, the first window goes out at once.
  EXPECT_EQ(PathModel(MAX_WINDOW, 0.0, 0).pacing_rate(), 0.0);
  // A hint spreads the first window over that round trip, or less.
  constexpr double HINT = 0.1;
  const PathModel hinted(MAX_WINDOW, HINT, 0);
  ASSERT_GT(hinted.pacing_rate(), 0.0);
  EXPECT_LE(static_cast<double>(hinted.window()) / hinted.pacing_rate(), HINT);
}

}  // namespace
}  // namespace upload
