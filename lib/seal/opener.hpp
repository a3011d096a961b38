// The receiving half of one direction of a sealed transfer. A datagram is checked against the
// replay window first (cheap), then authenticated, and only then changes any state: a forged
// packet moves neither the window nor the keys. What is dropped is counted by reason; nothing
// from the network is ever an exception.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "seal/aead.hpp"
#include "seal/key_schedule.hpp"
#include "seal/replay_window.hpp"
#include "seal/secret.hpp"
#include "support/bytes.hpp"

namespace upload::seal {

struct DropCounts {
  // The tag did not authenticate the packet (forged, damaged, truncated below a tag, sealed
  // under other keys), or its number lies beyond every key this end holds.
  std::uint64_t failed_authentication = 0;
  // Already opened, within the window.
  std::uint64_t replayed = 0;
  // Older than the window, or of an epoch whose key is already wiped.
  std::uint64_t too_old = 0;

  std::uint64_t total() const noexcept { return failed_authentication + replayed + too_old; }
};

class Opener {
 public:
  // `key` is this direction's key from the handshake (TransportKeys::receive); packets_per_key
  // must equal the sender's. Throws std::invalid_argument when packets_per_key is 0,
  // CryptoError when libcrypto fails.
  Opener(Cipher cipher, const Key& key, std::uint64_t packets_per_key = DEFAULT_PACKETS_PER_KEY);

  // Opens packet `packet_number` (ciphertext || tag in `sealed`, with `ad`): on success writes
  // sealed.size() - TAG_SIZE bytes of plaintext to the front of `out`, records the number and
  // returns the size. Otherwise returns nothing, counts the reason in drops() and changes nothing
  // else; `out` then holds nothing of the packet. `out` may be the memory of `sealed`.
  // Throws std::invalid_argument when `out` is shorter than sealed.size() - TAG_SIZE,
  // CryptoError when libcrypto fails (never for a bad packet).
  std::optional<std::size_t> open(std::uint64_t packet_number, ByteView ad, ByteView sealed,
                                  std::span<std::byte> out);

  const DropCounts& drops() const noexcept { return drops_; }
  std::uint64_t opened() const noexcept { return opened_; }
  // The epoch of the newest key a packet has authenticated under.
  std::uint64_t epoch() const noexcept { return slots_[current_].epoch; }
  const ReplayWindow& window() const noexcept { return window_; }

 private:
  // The keys of the previous epoch (late packets), the current one and the next (the sender may
  // move on first); each keyed once into its own context. Older keys are overwritten, which
  // wipes them.
  struct Slot {
    std::uint64_t epoch;
    Key key;
    Aead aead;
  };
  Slot* slot_for(std::uint64_t epoch) noexcept;
  void advance();

  Cipher cipher_;
  std::uint64_t packets_per_key_;
  std::array<Slot, 3> slots_;
  std::size_t previous_ = 0;
  std::size_t current_ = 1;
  std::size_t next_ = 2;
  bool has_previous_ = false;
  ReplayWindow window_;
  DropCounts drops_;
  std::uint64_t opened_ = 0;
};

}  // namespace upload::seal
