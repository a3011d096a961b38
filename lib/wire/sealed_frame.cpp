/*
 * Writes and reads the clear header of a sealed datagram one byte at a time, so the host's byte
 * order plays no part.
 */
#include "wire/sealed_frame.hpp"

namespace upload {

SealedHeader encode_sealed_header(std::uint64_t packet_number) noexcept {
  SealedHeader h{};
  h[0] = std::byte{SEALED_KIND};
  for (std::size_t i = 0; i < 8; ++i) {
    // The highest byte goes first: i = 0 shifts by 56 bits, i = 7 by none.
    h[1 + i] = static_cast<std::byte>((packet_number >> (8 * (7 - i))) & 0xFF);
  }
  return h;
}

std::optional<std::uint64_t> parse_sealed_header(ByteView datagram) noexcept {
  if (datagram.size() < SEALED_HEADER_SIZE || datagram[0] != std::byte{SEALED_KIND}) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (std::size_t i = 1; i < SEALED_HEADER_SIZE; ++i) {
    number = (number << 8) | std::to_integer<std::uint64_t>(datagram[i]);
  }
  return number;
}

}  // namespace upload
