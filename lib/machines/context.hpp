// What every engine half shares with the engine that made it: the adaptive retransmission
// timer, the counters and the trace. An engine keeps one across its calls, so that a second
// transfer starts from the timer the first one left.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "support/log.hpp"

namespace upload {

// What an engine did and what the network sent it wrong, counted over the engine's life.
struct TransferStats {
  std::uint64_t data_packets_sent = 0;  // every DATA transmission, first sends and resends
  std::uint64_t resends = 0;            // DATA transmissions after a timer expired
  std::uint64_t acks_accepted = 0;
  std::uint64_t dropped_foreign = 0;     // from a source other than the peer
  std::uint64_t dropped_corrupt = 0;     // too short or failed the checksum
  std::uint64_t dropped_unexpected = 0;  // decoded, but not what the engine waited for
  std::uint64_t dropped_stale = 0;       // queued before the transmission they would answer
  std::uint64_t dropped_unheld = 0;      // in the window, but beyond what the host lets it hold
};

// Timer and retry constants shared by both engines.
inline constexpr int MAX_RETRIES = 20;
inline constexpr double INITIAL_TIMEOUT = 0.5;
inline constexpr double ALPHA = 0.125;
inline constexpr double BETA = 0.25;
inline constexpr double MIN_TIMEOUT = 0.05;
inline constexpr double MAX_TIMEOUT = 1.0;
inline constexpr double DEV_RTT_WEIGHT = 4.0;

// With a receiver that verifies (one of ours), a timer that runs out again before anything is
// acknowledged doubles, up to this: a receiver that stalls for a few seconds does not use up
// the resends at the adaptive timeout's floor, and a dead one is given up within about 40 s.
// With any other receiver the timer stays as it is.
inline constexpr double BACKOFF_CEILING = 2.0;

// `timeout` doubled for each of `expiries` consecutive expiries, up to BACKOFF_CEILING (or
// `timeout` itself when that is longer).
double backed_off(double timeout, int expiries) noexcept;

class Context {
 public:
  // `rto_trace_format` takes the new timeout and the sample, both in seconds.
  Context(bool verbose, const log::Logger& logger, const char* rto_trace_format) noexcept
      : verbose_(verbose), logger_(logger), rto_trace_format_(rto_trace_format) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void set_verbose(bool verbose) noexcept { verbose_ = verbose; }
  bool verbose() const noexcept { return verbose_; }

  // Feeds one RTT sample (seconds) to the timer and traces the new timeout.
  void update_rto(double sample_rtt);

  // Writes one DEBUG trace line on the engine's logger when `verbose` is set.
  void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void vtrace(const char* fmt, va_list args) const __attribute__((format(printf, 2, 0)));

  const log::Logger& logger() const noexcept { return logger_; }

  double estimated_rtt = INITIAL_TIMEOUT;
  double dev_rtt = 0.0;
  double timeout = INITIAL_TIMEOUT;
  TransferStats stats;

 private:
  bool verbose_;
  const log::Logger& logger_;
  const char* rto_trace_format_;
};

}  // namespace upload
