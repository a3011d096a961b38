// The sending half of one direction of a sealed transfer: every datagram is sealed under an
// explicit packet number that is its AEAD nonce (as WireGuard does), so packets may arrive lost,
// repeated or out of order. A number is used once: a resend is a new packet with a new number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "seal/aead.hpp"
#include "seal/key_schedule.hpp"
#include "seal/secret.hpp"
#include "support/bytes.hpp"

namespace upload::seal {

// No packet number is left under these keys: the two ends must handshake again.
class KeysExhausted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Sealer {
 public:
  // `key` is this direction's key from the handshake (TransportKeys::send). Throws
  // std::invalid_argument when packets_per_key is 0, CryptoError when libcrypto fails.
  Sealer(Cipher cipher, const Key& key, std::uint64_t packets_per_key = DEFAULT_PACKETS_PER_KEY);

  // The lowest number seal() still accepts; it only goes up.
  std::uint64_t next_packet_number() const noexcept { return next_; }

  // Seals `plaintext` as packet `packet_number` with `ad` (the clear header that carries the
  // number, typically): writes ciphertext || tag, plaintext.size() + TAG_SIZE bytes, to the
  // front of `out` and returns that size; next_packet_number() is then packet_number + 1. Numbers
  // may be skipped, never reused; skipping whole epochs costs one REKEY each. `out` may be the
  // memory of `plaintext`. Throws std::invalid_argument when packet_number is below
  // next_packet_number() or `out` is too small, KeysExhausted when packet_number is above
  // LAST_PACKET_NUMBER, CryptoError when libcrypto fails; nothing changes when it throws.
  std::size_t seal(std::uint64_t packet_number, ByteView ad, ByteView plaintext,
                   std::span<std::byte> out);
  // As above, for a plaintext in two pieces, `head` then `tail`, neither overlapping `out`.
  std::size_t seal(std::uint64_t packet_number, ByteView ad, ByteView head, ByteView tail,
                   std::span<std::byte> out);

  // The epoch of the key sealed with last (0 before the first packet).
  std::uint64_t epoch() const noexcept { return epoch_; }

 private:
  Cipher cipher_;
  std::uint64_t packets_per_key_;
  Key key_;
  Aead aead_;
  std::uint64_t epoch_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace upload::seal
