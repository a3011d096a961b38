#include "seal/opener.hpp"

#include <openssl/crypto.h>

#include <stdexcept>

namespace upload::seal {

Opener::Opener(Cipher cipher, const Key& key, std::uint64_t packets_per_key)
    : cipher_(cipher),
      packets_per_key_(checked_packets_per_key(packets_per_key)),
      // The previous slot holds epoch 0's key as a placeholder until there is a previous epoch.
      slots_{Slot{0, key, Aead(cipher, key, Aead::Direction::open)},
             Slot{0, key, Aead(cipher, key, Aead::Direction::open)},
             Slot{1, rekey(cipher, key), Aead(cipher, key, Aead::Direction::open)}} {
  slots_[next_].aead.rekey(slots_[next_].key);
}

Opener::Slot* Opener::slot_for(std::uint64_t epoch) noexcept {
  const std::uint64_t current = slots_[current_].epoch;
  if (epoch == current) return &slots_[current_];
  if (epoch == current + 1) return &slots_[next_];
  if (has_previous_ && epoch + 1 == current) return &slots_[previous_];
  return nullptr;
}

void Opener::advance() {
  // The oldest slot becomes the new next epoch: its key is overwritten with the next derivation,
  // once per epoch, whatever the number of packets.
  const std::size_t reused = previous_;
  previous_ = current_;
  current_ = next_;
  next_ = reused;
  has_previous_ = true;
  Slot& slot = slots_[next_];
  slot.key = rekey(cipher_, slots_[current_].key);
  slot.aead.rekey(slot.key);
  slot.epoch = slots_[current_].epoch + 1;
}

std::optional<std::size_t> Opener::open(std::uint64_t packet_number, ByteView ad, ByteView sealed,
                                        std::span<std::byte> out) {
  if (sealed.size() >= TAG_SIZE && out.size() < sealed.size() - TAG_SIZE) {
    throw std::invalid_argument("búfer de salida demasiado pequeño");
  }
  switch (window_.check(packet_number)) {
    case ReplayWindow::Verdict::replayed:
      ++drops_.replayed;
      return std::nullopt;
    case ReplayWindow::Verdict::too_old:
      ++drops_.too_old;
      return std::nullopt;
    case ReplayWindow::Verdict::fresh:
      break;
  }
  if (packet_number > LAST_PACKET_NUMBER) {
    // Never sealed by any sender: that nonce belongs to REKEY.
    ++drops_.failed_authentication;
    return std::nullopt;
  }
  const std::uint64_t epoch = epoch_of(packet_number, packets_per_key_);
  Slot* slot = slot_for(epoch);
  if (slot == nullptr) {
    if (epoch < slots_[current_].epoch) {
      ++drops_.too_old;
    } else {
      ++drops_.failed_authentication;
    }
    return std::nullopt;
  }
  const std::optional<std::size_t> size = slot->aead.open(packet_number, ad, sealed, out);
  if (!size) {
    ++drops_.failed_authentication;
    return std::nullopt;
  }
  window_.accept(packet_number);
  ++opened_;
  if (slot == &slots_[next_]) advance();
  return size;
}

}  // namespace upload::seal
