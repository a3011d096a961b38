/*
 * Keeps a shared packet allowance in one atomic counter, without a lock.
 */
#include "machines/held_budget.hpp"

namespace upload {

bool HeldBudget::take(std::size_t packets) noexcept {
  std::size_t left = available_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads left, so this check runs again on the current value before
    // anything is subtracted.
    if (left < packets) return false;
  } while (!available_.compare_exchange_weak(left, left - packets, std::memory_order_relaxed));
  return true;
}

void HeldBudget::give(std::size_t packets) noexcept {
  available_.fetch_add(packets, std::memory_order_relaxed);
}

}  // namespace upload
