// A sliding window over the packet numbers already opened, as RFC 6479 draws it: a ring of
// 64-bit words in which the window moves by clearing whole words ahead of it, never by shifting
// the map. It covers the WINDOW numbers up to the highest accepted one; anything older is
// refused without a look at the map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace upload::seal {

class ReplayWindow {
 public:
  static constexpr std::uint64_t WINDOW = 2048;

  enum class Verdict { fresh, replayed, too_old };

  // Whether `packet_number` may still be opened: fresh when it lies ahead of every accepted
  // number, or within the window and not yet accepted. Changes nothing, so that a packet is
  // checked before it is authenticated and a forged one costs no state.
  Verdict check(std::uint64_t packet_number) const noexcept;

  // Records `packet_number` as opened, sliding the window when it is the highest yet. Call only
  // after the packet authenticated and check() found it fresh; an older or repeated number is
  // ignored.
  void accept(std::uint64_t packet_number) noexcept;

  // The highest accepted number; meaningless before the first accept().
  std::uint64_t highest() const noexcept { return highest_; }
  bool empty() const noexcept { return empty_; }

 private:
  // One word more than the window, so that the word the window's oldest number falls in is never
  // the word being cleared for the newest.
  static constexpr std::size_t WORDS = WINDOW / 64 + 1;

  static std::size_t word_of(std::uint64_t packet_number) noexcept {
    return static_cast<std::size_t>((packet_number / 64) % WORDS);
  }
  static std::uint64_t bit_of(std::uint64_t packet_number) noexcept {
    return std::uint64_t{1} << (packet_number % 64);
  }

  std::array<std::uint64_t, WORDS> words_{};
  std::uint64_t highest_ = 0;
  bool empty_ = true;
};

}  // namespace upload::seal
