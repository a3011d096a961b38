#include "machines/path_model.hpp"

#include <algorithm>
#include <cmath>

namespace upload {
namespace {

// The probe cycle's pacing gains, one round trip each.
constexpr std::array<double, 8> PROBE_GAINS = {1.25, 0.75, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
constexpr std::size_t DRAIN_PHASE = 1;  // the round at 3/4
// A queue found at the rate is taken for the sender's own only when the round delivered at least
// this much of the rate: a sender that another has just joined delivers less.
constexpr double OWN_QUEUE_SHARE = 0.9;
constexpr double PROBE_WINDOW_GAIN = 2.0;
// Startup has found the bottleneck when three rounds in a row raise the rate by less than this.
constexpr double GROWTH = 1.25;
constexpr int FLAT_ROUNDS = 3;
// Fewer losses in a round than this say nothing of its loss rate.
constexpr std::uint64_t LOSSES_THAT_COUNT = 8;
// A queue delay that says the pipe is full, at least: less may be the scheduler's noise.
constexpr double QUEUE_DELAY = 0.004;
// Above the BDP: acknowledgements come in bursts, and the receiver's answers to one burst
// may be on their way while the next leaves.
constexpr std::size_t WINDOW_ALLOWANCE = 4;
// A round that loses at least this many while every packet of it waited in a queue overflowed
// that queue: the rate is cut to CUT of what the round delivered, and grows back by
// CAP_STEP packets a round trip, the same for every sender, until CAP_ROUNDS rounds pass
// without another cut and the queue is gone. Cuts come at least CUT_SPACING rounds apart: the
// losses of one overflow are found over the next round or two. Two shares' difference shrinks
// by CUT at each overflow, the equal steps leaving it as it is: a deeper cut than TCP's 0.7
// evens out uploads that started a little apart within fewer overflows, at the cost of a
// little of the link after each.
constexpr std::uint64_t OVERFLOW_LOSSES = 2;
constexpr double CUT = 0.6;
constexpr double CAP_STEP = 8.0;
constexpr int CAP_ROUNDS = 16;
constexpr int CUT_SPACING = 2;
// Rounds in a row at the rate that met a queue, which another sender keeps: the rate is then
// held by the cap, as after a cut, without the cut.
constexpr int SHARED_ROUNDS = 2;
// A round at the probe's higher rate that delivered at least this much more than the rate the
// probe began from, with no loss and no queue, found room: the probe goes on for another round.
constexpr double ROOM_GROWTH = 1.1;
// What of the BDP stays in flight while probe_rtt drains.
constexpr double PROBE_RTT_SHARE = 0.5;

}  // namespace

PathModel::PathModel(std::size_t max_window, double rtt_hint, std::uint64_t phase_seed) noexcept
    : max_window_(std::max(max_window, MIN_WINDOW)),
      rtt_hint_(rtt_hint),
      // Never the round at 3/4: a sender that starts probing gives up nothing yet.
      phase_(phase_seed % PROBE_GAINS.size() == DRAIN_PHASE ? DRAIN_PHASE + 1
                                                            : phase_seed % PROBE_GAINS.size()),
      window_(std::min(INITIAL_WINDOW, max_window_)) {}

PathModel::SendStamp PathModel::on_send(double now, std::size_t in_flight) noexcept {
  // After a pause the rate is measured from this packet on, not across the pause.
  if (in_flight == 0 || !sent_any_) {
    first_sent_time_ = now;
    delivered_time_ = now;
    sent_any_ = true;
  }
  return SendStamp{delivered_, delivered_time_, first_sent_time_, now};
}

void PathModel::on_ack(const SendStamp& stamp, double now, std::size_t in_flight,
                       bool rtt_valid) noexcept {
  ++delivered_;
  ++round_acks_;
  delivered_time_ = now;
  first_sent_time_ = stamp.sent_time;

  if (rtt_valid) {
    const double rtt = now - stamp.sent_time;
    round_rtt_sum_ += rtt;
    ++round_rtt_samples_;
    round_rtt_min_ = round_rtt_min_ == 0.0 ? rtt : std::min(round_rtt_min_, rtt);
    if (mode_ == Mode::probe_rtt) {
      probe_rtt_lowest_ = probe_rtt_lowest_ == 0.0 ? rtt : std::min(probe_rtt_lowest_, rtt);
    }
    if (min_rtt_ == 0.0 || rtt <= min_rtt_ || now - min_rtt_stamp_ > MIN_RTT_SPAN) {
      min_rtt_ = std::max(rtt, 1e-6);
      min_rtt_stamp_ = now;
    }
  }

  if (stamp.delivered >= round_end_delivered_) {
    start_round(now);
    round_end_delivered_ = delivered_;
  }

  // The slower of the two ends of the flight: a burst sent fast and acknowledged slowly was
  // delivered at the acknowledgements' pace, and the other way round.
  const double interval =
      std::max(stamp.sent_time - stamp.first_sent_time, now - stamp.delivered_time);
  // A sample over less than a round trip measures how the acknowledgements bunched up.
  if (interval > 0.0 && interval >= min_rtt_) {
    const double rate = static_cast<double>(delivered_ - stamp.delivered) / interval;
    double& best = round_max_[round_ % BANDWIDTH_ROUNDS];
    best = std::max(best, rate);
  }

  update_mode(now, in_flight);
  set_window(1);
}

void PathModel::on_loss() noexcept {
  ++round_losses_;
  ++phase_losses_;
}

void PathModel::on_timeout() noexcept { window_ = MIN_WINDOW; }

double PathModel::bottleneck_rate() const noexcept {
  return *std::max_element(round_max_.begin(), round_max_.end());
}

double PathModel::pacing_rate() const noexcept {
  double paced = pacing_gain_ * bottleneck_rate();
  // Sharing a standing queue, the cap is the rate: see update_rate_cap.
  if (rate_cap_ > 0.0 && mode_ == Mode::probe) paced = rate_cap_;
  if (mode_ != Mode::startup) return paced;
  // Startup's first samples are of a flight that has only begun: the window spread over a
  // round trip keeps it from crawling meanwhile.
  const double rtt = min_rtt_ > 0.0 ? std::max(min_rtt_, RTT_FLOOR) : rtt_hint_;
  if (rtt <= 0.0) return paced;
  return std::max(paced, STARTUP_GAIN * static_cast<double>(window_) / rtt);
}

double PathModel::bdp() const noexcept {
  const double rate = bottleneck_rate();
  if (rate == 0.0) return static_cast<double>(INITIAL_WINDOW);
  return rate * std::max(min_rtt_, RTT_FLOOR);
}

void PathModel::start_round(double now) noexcept {
  const double ended_best = round_max_[round_ % BANDWIDTH_ROUNDS];
  // probe_rtt's rounds deliver what its small flight lets through, not what the path would:
  // the rate filter waits for them to end rather than forget its rounds meanwhile.
  const bool filter_rounds = mode_ != Mode::probe_rtt;
  if (filter_rounds) ++round_;
  const std::uint64_t sent = round_acks_ + round_losses_;
  const bool lossy = round_losses_ >= LOSSES_THAT_COUNT &&
                     static_cast<double>(round_losses_) > LOSSY * static_cast<double>(sent);
  if (mode_ != Mode::startup && lossy && ended_best > 0.0) {
    // Losses far above what noise costs: the rate the filter remembers overruns a queue (a
    // receiver's socket as much as a router's). What got through in this round is the rate
    // from now on, and probing finds any more again.
    for (double& best : round_max_) best = std::min(best, ended_best);
  }
  if (mode_ == Mode::startup) {
    const double rate = bottleneck_rate();
    if (rate >= full_rate_ * GROWTH) {
      full_rate_ = rate;
      full_rounds_ = 0;
    } else {
      ++full_rounds_;
    }
    // A round whose packets waited in a queue on average, and did not raise the rate: the pipe
    // is full, and what startup sends beyond it only fills the queue until it overflows. While
    // the rate still grows, the queue is another sender's, and startup takes its share of it.
    const double mean_rtt =
        round_rtt_samples_ > 0 ? round_rtt_sum_ / static_cast<double>(round_rtt_samples_) : 0.0;
    const bool queued = full_rounds_ > 0 && round_rtt_samples_ >= MIN_WINDOW &&
                        mean_rtt > min_rtt_ + std::max(min_rtt_ / 4, QUEUE_DELAY);
    if (full_rounds_ >= FLAT_ROUNDS || lossy || queued) {
      mode_ = Mode::drain;
      pacing_gain_ = 1.0 / STARTUP_GAIN;
      window_gain_ = STARTUP_GAIN;
    }
  }
  // No packet of the round crossed the path as fast as the round trip kept: the path grew
  // longer, or a queue stands that the probe cycle does not drain.
  const bool high_rtt = round_rtt_samples_ >= MIN_WINDOW &&
                        round_rtt_min_ > min_rtt_ + std::max(min_rtt_ / 2, QUEUE_DELAY);
  high_rtt_rounds_ = high_rtt ? high_rtt_rounds_ + 1 : 0;
  // Whether the round's packets crossed an empty queue: some of them as fast as the path's
  // round trip.
  round_unqueued_ = round_rtt_samples_ >= MIN_WINDOW &&
                    round_rtt_min_ <= min_rtt_ + std::max(min_rtt_ / 4, QUEUE_DELAY);
  update_rate_cap(ended_best, now);
  round_acks_ = 0;
  round_losses_ = 0;
  round_rtt_sum_ = 0.0;
  round_rtt_samples_ = 0;
  round_rtt_min_ = 0.0;
  // The slot now reused held the round BANDWIDTH_ROUNDS ago.
  if (filter_rounds) round_max_[round_ % BANDWIDTH_ROUNDS] = 0.0;
}

void PathModel::update_mode(double now, std::size_t in_flight) noexcept {
  const auto in_flight_packets = static_cast<double>(in_flight);
  if (mode_ == Mode::drain && in_flight_packets <= bdp()) {
    // The losses of startup's last rounds are found in the first rounds after it.
    rounds_since_cut_ = 0;
    enter_probe(now);
    return;
  }
  if (mode_ == Mode::probe_rtt) {
    update_probe_rtt(now, in_flight);
    return;
  }
  if (mode_ != Mode::probe) return;
  if (now - min_rtt_stamp_ > PROBE_RTT_INTERVAL || high_rtt_rounds_ >= HIGH_RTT_ROUNDS) {
    mode_ = Mode::probe_rtt;
    pacing_gain_ = 1.0;
    probe_rtt_end_ = 0.0;
    probe_rtt_lowest_ = 0.0;
    high_rtt_rounds_ = 0;
    return;
  }
  const double rtt = std::max(min_rtt_, RTT_FLOOR);
  const double elapsed = now - phase_start_;
  const double gain = PROBE_GAINS[phase_];
  if (gain > 1.0 && phase_losses_ == 0 && round_unqueued_ &&
      bottleneck_rate() >= ROOM_GROWTH * probe_base_) {
    // The higher rate was delivered, with no loss and no queue: bandwidth that another sender
    // gave up, taken round by round as startup would rather than a quarter every cycle. Where a
    // queue stands, a larger share of it is no room, and the probe ends as usual.
    probe_base_ = bottleneck_rate();
    phase_start_ = now;
    return;
  }
  bool next = elapsed > rtt;
  if (gain > 1.0) {
    // Stay until the extra packets are in flight (and so met the queue), or they were lost, or
    // the window will not let them out.
    next = next && (phase_losses_ > 0 || in_flight_packets >= gain * bdp() || elapsed > 2 * rtt);
  } else if (draining_queue_) {
    // Until the queue is gone, whatever its depth: bounded, where another sender keeps it.
    next = in_flight_packets <= bdp() || now > drain_until_;
  } else if (gain < 1.0) {
    next = next || in_flight_packets <= bdp();
  }
  if (next) enter_phase((phase_ + 1) % PROBE_GAINS.size(), now);
}

void PathModel::enter_phase(std::size_t phase, double now) noexcept {
  phase_ = phase;
  draining_queue_ = false;
  phase_start_ = now;
  phase_losses_ = 0;
  pacing_gain_ = PROBE_GAINS[phase_];
  probe_base_ = bottleneck_rate();
}

void PathModel::update_rate_cap(double ended_best, double now) noexcept {
  if (mode_ != Mode::probe) return;
  // Random loss on a path without a queue does not look like this: some packets of a round
  // then cross as fast as the bare round trip.
  const bool queued = round_rtt_samples_ >= MIN_WINDOW &&
                      round_rtt_min_ > min_rtt_ + std::max(min_rtt_ / 4, QUEUE_DELAY);
  const bool overflowed = queued && round_losses_ >= OVERFLOW_LOSSES;
  if (overflowed && rounds_since_cut_ >= CUT_SPACING && ended_best > 0.0) {
    rate_cap_ = CUT * ended_best;
    rounds_since_cut_ = 0;
    return;
  }
  ++rounds_since_cut_;
  // A sender alone leaves no queue while it paces at the rate, unless the rate it paces at is
  // above the path's: one sample taken while acknowledgements bunched up on a jittery path
  // holds the filter a few per cent high for BANDWIDTH_ROUNDS rounds, and the queue it builds
  // would pass for another sender's. So the first round at the rate that finds a queue brings
  // the rate down to what that round delivered, and drains (the round at 3/4 comes next): a
  // queue of its own is then gone. Rounds at the rate that find one all the same (the rounds
  // at other gains between them count neither way) share it with others.
  const bool cruise = PROBE_GAINS[phase_] == 1.0;
  if (!queued) {
    queued_cruise_rounds_ = 0;
    trimmed_ = false;
  } else if (cruise) {
    ++queued_cruise_rounds_;
  }
  if (rate_cap_ == 0.0) {
    if (queued && cruise && !trimmed_ && ended_best >= OWN_QUEUE_SHARE * bottleneck_rate()) {
      for (double& best : round_max_) best = std::min(best, ended_best);
      enter_phase(DRAIN_PHASE, now);
      draining_queue_ = true;
      // What the round at 3/4 takes to drain the queue the round met, and the round trip in
      // which the drain shows.
      const double rtt = std::max(min_rtt_, RTT_FLOOR);
      drain_until_ = now + rtt + (round_rtt_min_ - min_rtt_) / (1.0 - PROBE_GAINS[DRAIN_PHASE]);
      trimmed_ = true;
      // The first round after the drain still brings back packets sent into the queue.
      queued_cruise_rounds_ = -1;
      return;
    }
    if (queued_cruise_rounds_ >= SHARED_ROUNDS && ended_best > 0.0) {
      rate_cap_ = ended_best;
      rounds_since_cut_ = 0;
    }
    return;
  }
  // The cap is the rate, and it grows by the same step for every sender, a small share by more
  // of itself than a large one, ahead of what was delivered by no more than a probe: between
  // the cuts at each overflow the shares move towards equal ones (the queue alone, which hands
  // out shares in proportion to what each sends, would keep whatever split they started from).
  rate_cap_ = std::min(rate_cap_ + CAP_STEP / std::max(min_rtt_, RTT_FLOOR),
                       PROBE_GAINS[0] * bottleneck_rate());
  // Alone again: the probe cycle finds what the path has, as fast as it finds it.
  if (rounds_since_cut_ > CAP_ROUNDS && !queued) rate_cap_ = 0.0;
}

void PathModel::enter_probe(double now) noexcept {
  mode_ = Mode::probe;
  window_gain_ = PROBE_WINDOW_GAIN;
  enter_phase(phase_, now);
}

double PathModel::probe_rtt_window() const noexcept {
  return std::max(static_cast<double>(MIN_WINDOW), PROBE_RTT_SHARE * bdp());
}

void PathModel::update_probe_rtt(double now, std::size_t in_flight) noexcept {
  if (probe_rtt_end_ == 0.0 && static_cast<double>(in_flight) <= probe_rtt_window()) {
    probe_rtt_end_ = now + std::max(PROBE_RTT_TIME, min_rtt_);
  }
  if (probe_rtt_end_ == 0.0 || now < probe_rtt_end_) return;
  // The flight was small for long enough that its packets found the queue as others left it.
  if (probe_rtt_lowest_ > 0.0) min_rtt_ = probe_rtt_lowest_;
  min_rtt_stamp_ = now;
  enter_probe(now);
}

void PathModel::set_window(std::size_t acked) noexcept {
  if (mode_ == Mode::probe_rtt) {
    const auto cap = static_cast<std::size_t>(std::ceil(probe_rtt_window()));
    window_ = std::clamp(std::min(window_, cap), MIN_WINDOW, max_window_);
    return;
  }
  const double target_packets = window_gain_ * bdp() + static_cast<double>(WINDOW_ALLOWANCE);
  const auto target = static_cast<std::size_t>(std::ceil(target_packets));
  if (mode_ != Mode::startup) {
    window_ = std::min(window_ + acked, target);
  } else if (window_ < target || delivered_ < INITIAL_WINDOW) {
    window_ += acked;
  }
  window_ = std::clamp(window_, MIN_WINDOW, max_window_);
}

}  // namespace upload
