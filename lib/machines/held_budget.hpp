// The packets that the receiving halves of many transfers may hold ahead of their gaps, all
// together: a host that offers wide windows bounds its memory by what the network's gaps make
// its receivers hold, not by the windows it offered.
#pragma once

#include <atomic>
#include <cstddef>

namespace upload {

// Shared by receivers that run on different threads; each takes what it grows by and gives it
// back when it ends.
class HeldBudget {
 public:
  explicit HeldBudget(std::size_t packets) noexcept : available_(packets) {}
  HeldBudget(const HeldBudget&) = delete;
  HeldBudget& operator=(const HeldBudget&) = delete;

  // Takes `packets` if that many are left; otherwise takes nothing.
  bool take(std::size_t packets) noexcept;
  void give(std::size_t packets) noexcept;
  std::size_t available() const noexcept { return available_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> available_;
};

}  // namespace upload
