// What the relay does to each datagram: the faults of one direction, drawn from a seeded
// generator so that the same seed and the same sequence of datagrams always give the same
// verdicts. No clock and no I/O here: the relay applies the verdicts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "wire/packet.hpp"

namespace impair {

using upload::Bytes;
using upload::ByteView;

// up: from the client to the server; down: from the server back to the client.
enum class Direction { up = 0, down = 1 };
inline constexpr std::array<Direction, 2> DIRECTIONS = {Direction::up, Direction::down};
const char* direction_name(Direction direction) noexcept;

// The faults of one direction. Rates are probabilities per datagram, from 0 to 1.
struct FaultSpec {
  double loss = 0.0;
  // A burst drops the datagram that starts it and the burst_len - 1 after it. It starts at
  // every burst_every-th datagram of the direction (counting from 1; 0: never) and, besides,
  // at any datagram with probability burst_prob. A start inside a running burst is ignored.
  std::uint64_t burst_every = 0;
  std::uint64_t burst_len = 1;
  double burst_prob = 0.0;
  double duplicate = 0.0;  // the copy follows the original at once
  // A reordered datagram is held back until reorder_depth later datagrams of its direction
  // (and its client, when the relay serves several) have gone out (0: no such limit) or until
  // reorder_ms have passed (0: no such limit).
  double reorder = 0.0;
  std::uint64_t reorder_depth = 3;
  double reorder_ms = 20.0;
  double corrupt = 0.0;   // flips 1 to 3 distinct bits
  double truncate = 0.0;  // cuts 1 to all bytes off the end
  // Every datagram waits delay_ms, plus or minus up to jitter_ms (never below 0). The relay's
  // delay line keeps the order of each direction, so jitter alone reorders nothing.
  double delay_ms = 0.0;
  double jitter_ms = 0.0;
  // A bottleneck in front of the delay: datagrams leave it one after another at rate_mbps
  // (megabits per second; 0: no bottleneck), waiting in a drop-tail queue that holds queue_ms
  // of sending at that rate. A datagram that finds the queue full is dropped.
  double rate_mbps = 0.0;
  double queue_ms = 50.0;

  bool has_delay() const noexcept { return delay_ms > 0.0 || jitter_ms > 0.0 || rate_mbps > 0.0; }
};

// What becomes of one datagram, but for its bytes.
struct Fate {
  bool dropped = false;
  bool in_burst = false;  // dropped by a burst (rather than by the loss rate)
  bool duplicated = false;
  bool reordered = false;
  bool corrupted = false;
  bool truncated = false;
  bool delayed = false;
};

// When each copy of a datagram leaves, for a caller that keeps the bytes in buffers of its own.
struct Plan : Fate {
  struct Slot {
    double delay = 0.0;  // seconds
    bool hold = false;   // a reordered one
  };
  std::size_t copies = 0;  // 0 when dropped, 2 when duplicated
  std::array<Slot, 2> slots{};
};

// One datagram to send, after its delay; `hold` marks a reordered one.
struct Copy {
  Bytes data;
  double delay = 0.0;  // seconds
  bool hold = false;
};

// What becomes of one datagram, with the bytes of each copy. `copies` is empty when it is
// dropped.
struct Verdict : Fate {
  std::vector<Copy> copies;
};

// Says whether damaged bytes would still be taken for a valid datagram by their receiver.
using Acceptance = std::function<bool(ByteView)>;

// The faults of both directions, each direction with its own generator, so that the verdicts
// of one direction do not depend on the traffic of the other.
class FaultModel {
 public:
  FaultModel(const FaultSpec& up, const FaultSpec& down, std::uint64_t seed);

  // The verdict for the next datagram of `direction`. Never throws but for bad_alloc.
  Verdict decide(Direction direction, ByteView datagram);
  // The same verdict, drawn alike, with the bytes that every copy carries written to `out`:
  // its storage is reused, so that a caller that passes the same buffers round allocates
  // nothing per datagram once they have grown. `out` is left empty when the datagram is dropped.
  Plan decide_into(Direction direction, ByteView datagram, Bytes& out);

  // When set, corruption and truncation are drawn again (a bounded number of times) while the
  // damaged bytes would still be accepted, so that damage is always detectable; damage that
  // stays undetectable after the last draw is left out (the datagram passes intact).
  void require_detectable(Acceptance accepts) { accepts_ = std::move(accepts); }

  const FaultSpec& spec(Direction direction) const noexcept {
    return lanes_[static_cast<std::size_t>(direction)].spec;
  }

 private:
  struct Lane {
    FaultSpec spec;
    std::mt19937_64 rng;
    std::uint64_t seen = 0;
    std::uint64_t burst_left = 0;
  };
  std::array<Lane, 2> lanes_;
  Acceptance accepts_;
  Bytes damaged_;  // the draws of damage, kept for its storage
};

// Flips `bits` distinct bits of `data` chosen by `rng` (all of them when it has fewer).
void flip_bits(Bytes& data, unsigned bits, std::mt19937_64& rng);

// The counts of one direction, as the relay reports them.
struct Counters {
  std::uint64_t received = 0;   // datagrams that arrived from the direction's source
  std::uint64_t forwarded = 0;  // datagrams sent on, copies included
  std::uint64_t dropped = 0;    // by loss or burst
  std::uint64_t burst = 0;      // of those dropped, by a burst
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t corrupted = 0;
  std::uint64_t truncated = 0;
  std::uint64_t delayed = 0;
  std::uint64_t overflowed = 0;     // dropped because the queue of waiting datagrams was full
  std::uint64_t queue_dropped = 0;  // dropped because the bottleneck's queue was full
  std::uint64_t failed = 0;         // sends that the system refused
  std::uint64_t stray = 0;          // from a source that is not this direction's peer

  void count(const Fate& fate) noexcept;
  Counters& operator+=(const Counters& other) noexcept;
  // "received=… forwarded=… …": keys and decimal values.
  std::string fields() const;
  // "impair: up received=… forwarded=… …": one line.
  std::string line(Direction direction) const;
};

}  // namespace impair
