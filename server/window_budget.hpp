// The memory that the receive windows of all running transfers may hold together, and the window
// each new transfer is offered out of it.
#pragma once

#include <algorithm>
#include <cstddef>

#include "wire/sequence.hpp"

namespace upload::server {

// By default the windows together may hold 256 MiB: eleven transfers at MAX_WINDOW, or
// hundreds at the windows that paths of a few Mbit/s or a few milliseconds need.
inline constexpr std::size_t DEFAULT_WINDOW_MEMORY = 256u << 20;

// Counts in packets of MAX_PAYLOAD bytes. Every transfer may hold WINDOW_SIZE packets whatever
// is left, as a sender that knows no better needs; what a transfer is offered beyond that comes
// out of the budget until the transfer ends. One thread only (the dispatcher's).
class WindowBudget {
 public:
  explicit WindowBudget(std::size_t memory_bytes) noexcept
      : available_(memory_bytes / MAX_PAYLOAD) {}

  // The window to offer a new transfer, taken from the budget: as much of MAX_WINDOW as is
  // left, and never less than WINDOW_SIZE.
  std::size_t reserve() noexcept {
    const std::size_t extra = std::min(MAX_WINDOW - WINDOW_SIZE, available_);
    available_ -= extra;
    return WINDOW_SIZE + extra;
  }
  // Gives back the window `reserve` offered.
  void release(std::size_t window) noexcept { available_ += window - WINDOW_SIZE; }

  // Packets beyond WINDOW_SIZE still to be offered.
  std::size_t available() const noexcept { return available_; }

 private:
  std::size_t available_;
};

}  // namespace upload::server
