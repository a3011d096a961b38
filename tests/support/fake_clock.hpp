// A clock that moves only when the test moves it, for engines driven without sleeping.
#pragma once

#include "support/clock.hpp"

namespace upload::testing {

struct FakeClock {
  double now = 1000.0;
  // Reads `now` each time it is called: the FakeClock must outlive the engine that holds it.
  Clock clock() {
    return [this] { return now; };
  }
  void advance(double seconds) { now += seconds; }
};

}  // namespace upload::testing
