// One sealed transfer's two directions, from the keys its handshake split: whole packets in,
// sealed datagrams out (wire/sealed_frame.hpp), and back. The only way a packet of a sealed
// transfer reaches the network or the machines, so that nothing unauthenticated is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "seal/noise_handshake.hpp"
#include "seal/opener.hpp"
#include "seal/sealer.hpp"
#include "support/bytes.hpp"
#include "wire/packet.hpp"
#include "wire/sealed_frame.hpp"

namespace upload::seal {

// What sealing adds to a packet: the clear header and the tag.
inline constexpr std::size_t SEALING_OVERHEAD = SEALED_HEADER_SIZE + TAG_SIZE;
// The largest sealed datagram: a whole packet of MAX_PAYLOAD bytes, sealed (1434 bytes, below
// the 1472 that a 1500-byte MTU carries in one IPv4 datagram and the 1452 in one IPv6 datagram).
inline constexpr std::size_t MAX_SEALED_DATAGRAM = MAX_PACKET_SIZE + SEALING_OVERHEAD;

class SealedSession {
 public:
  // `keys` are this end's, from its handshake's split(). Throws CryptoError when libcrypto fails,
  // std::invalid_argument when packets_per_key is 0.
  explicit SealedSession(const TransportKeys& keys,
                         std::uint64_t packets_per_key = DEFAULT_PACKETS_PER_KEY);

  // Seals the packet made of `head` then `tail` under the next packet number, as one datagram
  // written to the front of `out`; returns its size (the packet's + SEALING_OVERHEAD). Throws
  // std::invalid_argument when `out` is too small or overlaps the packet, KeysExhausted when
  // no packet number is left, CryptoError when libcrypto fails.
  std::size_t seal(ByteView head, ByteView tail, std::span<std::byte> out);

  // The packet a datagram carries, written to the front of `out` (which may not overlap it);
  // its size, or nothing when the datagram is not a sealed one, fails authentication, repeats a
  // number already opened or is older than the replay window: then it is counted and nothing
  // else changes. Throws std::invalid_argument when `out` cannot hold the packet, CryptoError
  // when libcrypto fails (never for a bad datagram).
  std::optional<std::size_t> open(ByteView datagram, std::span<std::byte> out);

  // Datagrams dropped: not framed as sealed (too short, another kind)...
  std::uint64_t malformed() const noexcept { return malformed_; }
  // ...and framed, but refused by the opener, by reason.
  const DropCounts& refused() const noexcept { return opener_.drops(); }
  std::uint64_t dropped() const noexcept { return malformed_ + opener_.drops().total(); }
  std::uint64_t sealed() const noexcept { return sealer_.next_packet_number(); }
  std::uint64_t opened() const noexcept { return opener_.opened(); }

 private:
  Sealer sealer_;
  Opener opener_;
  std::uint64_t malformed_ = 0;
};

}  // namespace upload::seal
