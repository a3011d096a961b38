/*
 * Decides the fate of each datagram passing in one of two directions: lost, damaged, doubled, held
 * back or delayed. FaultModel keeps a lane per direction with its own settings, generator and
 * burst state, so traffic one way never shifts the draws of the other. decide_into makes the draws
 * and writes the surviving bytes to a caller's buffer, and decide wraps it for callers that want
 * each copy with its own bytes. Replaying a seed needs the same datagrams in the same order within
 * a lane, and the draws inside decide_into kept in their present order. Counters tallies the
 * resulting fates and prints them.
 */
#include "fault_model.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <span>

namespace impair {
namespace {

// Our own conversions from the generator's output rather than the standard distributions,
// whose results differ between library implementations: a seed must replay the same run
// wherever the relay was built.
double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// A rate of zero consumes no draw, so switching a fault on or off shifts every later draw of the
// lane. Since unit stays below 1, a rate of 1 always hits.
bool chance(std::mt19937_64& rng, double rate) { return rate > 0.0 && unit(rng) < rate; }

std::uint64_t below(std::mt19937_64& rng, std::uint64_t n) { return n == 0 ? 0 : rng() % n; }

// Damage is redrawn at most this often before the datagram is let through intact: with 1 to 3
// bit flips, an undetectable draw is rare enough that a few more draws find a detectable one.
constexpr int DAMAGE_DRAWS = 16;

}  // namespace

const char* direction_name(Direction direction) noexcept {
  return direction == Direction::up ? "up" : "down";
}

void flip_bits(Bytes& data, unsigned bits, std::mt19937_64& rng) {
  const std::uint64_t total = static_cast<std::uint64_t>(data.size()) * 8;
  // Without this cap the search for distinct positions would never end: 20 flips asked of one byte
  // become 8, and empty data gets none.
  const std::uint64_t count = std::min<std::uint64_t>(bits, total);
  // Distinct positions: flipping one bit twice would undo the damage. The few that the relay
  // flips are remembered without a heap allocation.
  std::array<std::uint64_t, 8> few{};
  std::vector<std::uint64_t> many;
  if (count > few.size()) many.resize(count);
  const std::span<std::uint64_t> chosen = many.empty() ? std::span(few) : std::span(many);
  std::size_t n = 0;
  while (n < count) {
    const std::uint64_t bit = below(rng, total);
    const auto taken = chosen.first(n);
    if (std::find(taken.begin(), taken.end(), bit) != taken.end()) continue;
    chosen[n++] = bit;
    // Bit 13, for example, is in byte 1 under the mask 0x20.
    data[bit / 8] ^= std::byte{static_cast<unsigned char>(1u << (bit % 8))};
  }
}

FaultModel::FaultModel(const FaultSpec& up, const FaultSpec& down, std::uint64_t seed) {
  const std::array<const FaultSpec*, 2> specs = {&up, &down};
  for (Direction d : DIRECTIONS) {
    const auto i = static_cast<std::size_t>(d);
    lanes_[i].spec = *specs[i];
    // The lane index is part of the seed, so one seed gives the two directions different streams.
    std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(i)};
    lanes_[i].rng.seed(seq);
  }
}

Verdict FaultModel::decide(Direction direction, ByteView datagram) {
  Bytes data;
  const Plan plan = decide_into(direction, datagram, data);
  Verdict v;
  static_cast<Fate&>(v) = plan;
  for (std::size_t i = 0; i < plan.copies; ++i) {
    v.copies.push_back(Copy{data, plan.slots[i].delay, plan.slots[i].hold});
  }
  return v;
}

Plan FaultModel::decide_into(Direction direction, ByteView datagram, Bytes& out) {
  Lane& lane = lanes_[static_cast<std::size_t>(direction)];
  const FaultSpec& spec = lane.spec;
  std::mt19937_64& rng = lane.rng;
  Plan v;
  out.clear();
  ++lane.seen;

  if (lane.burst_left > 0) {
    --lane.burst_left;
    v.dropped = v.in_burst = true;
    return v;
  }
  // With burst_every 100 and burst_len 3, datagrams 100, 101 and 102 are dropped. Datagrams lost
  // inside a burst still advance the count, and a length of 0 drops this one all the same.
  const bool scheduled = spec.burst_every > 0 && lane.seen % spec.burst_every == 0;
  if (scheduled || chance(rng, spec.burst_prob)) {
    lane.burst_left = spec.burst_len > 0 ? spec.burst_len - 1 : 0;
    v.dropped = v.in_burst = true;
    return v;
  }
  if (chance(rng, spec.loss)) {
    v.dropped = true;
    return v;
  }

  out.assign(datagram.begin(), datagram.end());
  const bool corrupt = chance(rng, spec.corrupt);
  const bool truncate = chance(rng, spec.truncate);
  if ((corrupt || truncate) && !out.empty()) {
    for (int draw = 0; draw < DAMAGE_DRAWS; ++draw) {
      // Each try damages a fresh copy, so flips from a rejected draw don't pile up. If accepts_
      // passes all the draws, out stays intact and neither damage flag is set here.
      damaged_.assign(out.begin(), out.end());
      // The new length runs from 0 to one less than the old, so a cut always shortens. Cut to
      // nothing, the datagram has no bits to flip and counts as truncated only.
      if (truncate) damaged_.resize(below(rng, damaged_.size()));
      if (corrupt) flip_bits(damaged_, 1 + static_cast<unsigned>(below(rng, 3)), rng);
      if (!accepts_ || !accepts_(damaged_)) {
        v.truncated = truncate;
        v.corrupted = corrupt && !damaged_.empty();
        out.swap(damaged_);
        break;
      }
    }
  }

  v.duplicated = chance(rng, spec.duplicate);
  v.reordered = chance(rng, spec.reorder);
  v.copies = v.duplicated ? 2 : 1;
  for (std::size_t i = 0; i < v.copies; ++i) {
    Plan::Slot& slot = v.slots[i];
    // Only the first copy is held, so a duplicate of a reordered datagram can overtake it.
    slot.hold = v.reordered && i == 0;
    if (spec.has_delay()) {
      const double jitter = spec.jitter_ms > 0.0 ? (2.0 * unit(rng) - 1.0) * spec.jitter_ms : 0.0;
      // Each copy draws its own jitter: a delay of 20 ms with jitter 30 spans -10 to 50 ms, which
      // the clamp turns into 0 to 0.05 seconds.
      slot.delay = std::max(0.0, spec.delay_ms + jitter) / 1000.0;
      v.delayed = v.delayed || slot.delay > 0.0;
    }
  }
  return v;
}

void Counters::count(const Fate& fate) noexcept {
  ++received;
  if (fate.dropped) {
    ++dropped;
    if (fate.in_burst) ++burst;
    return;
  }
  duplicated += fate.duplicated ? 1 : 0;
  reordered += fate.reordered ? 1 : 0;
  corrupted += fate.corrupted ? 1 : 0;
  truncated += fate.truncated ? 1 : 0;
  delayed += fate.delayed ? 1 : 0;
}

Counters& Counters::operator+=(const Counters& o) noexcept {
  received += o.received;
  forwarded += o.forwarded;
  dropped += o.dropped;
  burst += o.burst;
  duplicated += o.duplicated;
  reordered += o.reordered;
  corrupted += o.corrupted;
  truncated += o.truncated;
  delayed += o.delayed;
  overflowed += o.overflowed;
  queue_dropped += o.queue_dropped;
  failed += o.failed;
  stray += o.stray;
  return *this;
}

std::string Counters::fields() const {
  char text[512];
  // Thirteen counters of at most 20 digits plus their labels come to under 400 characters, so the
  // buffer holds any values. The arguments must follow the order of the labels.
  std::snprintf(text, sizeof text,
                "received=%" PRIu64 " forwarded=%" PRIu64 " dropped=%" PRIu64 " burst=%" PRIu64
                " duplicated=%" PRIu64 " reordered=%" PRIu64 " corrupted=%" PRIu64
                " truncated=%" PRIu64 " delayed=%" PRIu64 " overflowed=%" PRIu64 " failed=%" PRIu64
                " stray=%" PRIu64 " queue_dropped=%" PRIu64,
                received, forwarded, dropped, burst, duplicated, reordered, corrupted, truncated,
                delayed, overflowed, failed, stray, queue_dropped);
  return text;
}

std::string Counters::line(Direction direction) const {
  return std::string("impair: ") + direction_name(direction) + " " + fields();
}

}  // namespace impair
