/*
 * Judges packet numbers against a ring of bits, one per number, and marks those accepted; check()
 * reads the same ring that accept() slides forward.
 */
#include "seal/replay_window.hpp"

namespace upload::seal {

ReplayWindow::Verdict ReplayWindow::check(std::uint64_t packet_number) const noexcept {
  if (empty_ || packet_number > highest_) return Verdict::fresh;
  // The first test ruled out larger numbers, so this cannot wrap. With highest_ 5000, 2953 is
  // looked up and 2952 is too old.
  if (highest_ - packet_number >= WINDOW) return Verdict::too_old;
  return (words_[word_of(packet_number)] & bit_of(packet_number)) != 0 ? Verdict::replayed
                                                                       : Verdict::fresh;
}

void ReplayWindow::accept(std::uint64_t packet_number) noexcept {
  if (check(packet_number) != Verdict::fresh) return;
  if (empty_ || packet_number > highest_) {
    const std::uint64_t from = empty_ ? packet_number / 64 : highest_ / 64;
    const std::uint64_t to = packet_number / 64;
    if (empty_ || to - from >= WORDS) {
      words_.fill(0);
    } else {
      // Going from 5000 to 5130 clears words 79 and 80, slots 13 and 14.
      for (std::uint64_t word = from + 1; word <= to; ++word) words_[word % WORDS] = 0;
    }
    highest_ = packet_number;
    empty_ = false;
  }
  words_[word_of(packet_number)] |= bit_of(packet_number);
}

}  // namespace upload::seal
