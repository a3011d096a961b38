// The time source of the engines: seconds from a monotonic clock, replaceable so that tests can
// step time instead of sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace upload {

using Clock = std::function<double()>;

inline double monotonic_seconds() noexcept {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace upload
