// The frame of a sealed datagram, between our two ends once their handshake has given them keys:
//
//    0       1       2       3       4       5       6       7       8       9 ...      n-16 .. n-1
//   +-------+-------+-------+-------+-------+-------+-------+-------+-------+-----------+---------+
//   | kind  |                    packet number                      | packet, sealed | tag (16) |
//   +-------+-------+-------+-------+-------+-------+-------+-------+-------+-----------+---------+
//
// `kind` is SEALED_KIND. The packet number (64 bits, big-endian) is unique per datagram and
// direction: a resend is a new datagram with a new number, never the old nonce again. It is the
// AEAD's nonce, and the 9 clear bytes are its associated data, so neither can be changed unseen.
// Inside is one whole packet of packet.hpp, header and checksum included: its numbers and kind
// are hidden from the path as well as its payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "support/bytes.hpp"

namespace upload {

inline constexpr std::uint8_t SEALED_KIND = 0x53;  // "S"
inline constexpr std::size_t SEALED_HEADER_SIZE = 9;
using SealedHeader = std::array<std::byte, SEALED_HEADER_SIZE>;

SealedHeader encode_sealed_header(std::uint64_t packet_number) noexcept;

// The packet number of a datagram framed as a sealed one (its kind, and room for the header);
// nothing for any other. Says nothing of whether the rest authenticates.
std::optional<std::uint64_t> parse_sealed_header(ByteView datagram) noexcept;

}  // namespace upload
