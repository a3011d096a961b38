// How packet numbers map to keys in the transport phase. An AEAD key is good for a bounded number
// of packets (AES-GCM about 2^23, RFC 9001 section 6.6), so each direction's key changes every
// `packets_per_key` packet numbers: the key of epoch e = packet_number / packets_per_key is
// REKEY of epoch e - 1's key, and epoch 0's is the key the handshake split out. Both ends find
// the key from the packet number alone; no bit of the header says which key a packet used.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "seal/aead.hpp"

namespace upload::seal {

constexpr std::uint64_t DEFAULT_PACKETS_PER_KEY = std::uint64_t{1} << 23;
// The nonce REKEY uses is never a packet number, so the last one is just below it.
constexpr std::uint64_t LAST_PACKET_NUMBER = REKEY_NONCE - 1;

// `packets_per_key` itself; throws std::invalid_argument when it is 0, which names no epoch.
inline std::uint64_t checked_packets_per_key(std::uint64_t packets_per_key) {
  if (packets_per_key == 0) throw std::invalid_argument("packets_per_key debe ser positivo");
  return packets_per_key;
}

constexpr std::uint64_t epoch_of(std::uint64_t packet_number,
                                 std::uint64_t packets_per_key) noexcept {
  return packet_number / packets_per_key;
}

}  // namespace upload::seal
