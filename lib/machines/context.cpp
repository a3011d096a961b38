/*
 * Derives the retransmission timeout from round-trip samples and passes trace lines to the log
 * when verbose.
 */
#include "machines/context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace upload {

double backed_off(double timeout, int expiries) noexcept {
  const double doubled = std::ldexp(timeout, std::clamp(expiries, 0, 30));
  // From 0.5 s, two expiries give 2 s and three still give 2 s; the outer max keeps a longer
  // timeout from being shortened.
  return std::max(timeout, std::min(doubled, BACKOFF_CEILING));
}

void Context::update_rto(double sample_rtt) {
  estimated_rtt = (1.0 - ALPHA) * estimated_rtt + ALPHA * sample_rtt;
  // Against the estimate just updated, not the previous one.
  dev_rtt = (1.0 - BETA) * dev_rtt + BETA * std::fabs(sample_rtt - estimated_rtt);
  // From the initial 0.5 and 0, a 0.1 s sample gives 0.45 + 4 * 0.0875 = 0.8 s.
  timeout = std::clamp(estimated_rtt + DEV_RTT_WEIGHT * dev_rtt, MIN_TIMEOUT, MAX_TIMEOUT);
  trace(rto_trace_format_, timeout, sample_rtt);
}

void Context::trace(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  vtrace(fmt, args);
  va_end(args);
}

void Context::vtrace(const char* fmt, va_list args) const {
  if (verbose()) log::vwrite(log::Level::Debug, logger_.name(), fmt, args);
}

}  // namespace upload
