// When a packet leaves one direction of the modelled path: the bottleneck sends one packet at a
// time, whichever flow it came from, after the queue before it; a queue that holds more than
// queue_ms of sending is full (drop-tail); then the delay, never overtaking an earlier packet of
// the direction. No clock here: the caller says when the packet arrived. Both relays use it, the
// UDP one and the IP one, so that their paths are the same path.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <optional>

#include "fault_model.hpp"

namespace impair {

class PathTiming {
 public:
  // When a packet of `bytes` arriving at `now` (seconds) is released after `delay`; nothing when
  // it finds the bottleneck's queue full, and is then dropped.
  std::optional<double> release(const FaultSpec& spec, std::size_t bytes, double delay,
                                double now) noexcept {
    double sent = now;
    if (spec.rate_mbps > 0.0) {
      const double start = std::max(now, link_free_);
      if (start - now > spec.queue_ms / 1000.0) return std::nullopt;
      sent = start + static_cast<double>(bytes) * 8.0 / (spec.rate_mbps * 1e6);
      link_free_ = sent;
    }
    // Each direction's line is then in release order, and a first-in first-out queue serves it.
    last_release_ = std::max(sent + delay, last_release_);
    return last_release_;
  }

 private:
  double link_free_ = 0.0;     // when the bottleneck is done sending
  double last_release_ = 0.0;  // of the latest packet
};

// A wait of `seconds` (none below 0) for ppoll().
inline timespec to_timespec(double seconds) {
  seconds = std::max(seconds, 0.0);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec =
      std::min(static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9), 999999999L);
  return ts;
}

}  // namespace impair
