// The memory that the receive windows of all running transfers may hold together, and the window
// each new transfer is offered.
#pragma once

#include <algorithm>
#include <cstddef>

#include "machines/held_budget.hpp"
#include "wire/sequence.hpp"

namespace upload::server {

// By default the windows together may hold 256 MiB: eleven transfers holding MAX_WINDOW
// packets each ahead of their gaps, or thousands holding what the gaps of a shared path open.
inline constexpr std::size_t DEFAULT_WINDOW_MEMORY = 256u << 20;

// Counts in packets of MAX_PAYLOAD bytes. Every transfer may hold WINDOW_SIZE packets whatever is
// left, as a sender that knows no better needs; what its receiving half holds beyond that, ahead
// of a gap, comes out of the budget while it holds it. Every selective-repeat transfer is
// offered the window that the whole budget could hold, up to MAX_WINDOW: a window taken from the
// budget at the handshake would leave the transfers that come after the first few at
// WINDOW_SIZE (3.6 Mbit/s over a 50 ms round trip) while the others held almost nothing.
class WindowBudget {
 public:
  explicit WindowBudget(std::size_t memory_bytes) noexcept
      : beyond_basic_(memory_bytes / MAX_PAYLOAD), held_(beyond_basic_) {}

  std::size_t offer() const noexcept {
    return WINDOW_SIZE + std::min(MAX_WINDOW - WINDOW_SIZE, beyond_basic_);
  }
  // What the receiving halves take from and give back to; shared by the loops' threads.
  HeldBudget& held() noexcept { return held_; }

 private:
  const std::size_t beyond_basic_;
  HeldBudget held_;
};

}  // namespace upload::server
