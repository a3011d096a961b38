/*
 * Frames packets as a clear header followed by ciphertext and tag, and takes such datagrams apart
 * again. The header goes to the sealer and the opener as associated data, so altering it breaks
 * authentication. Each direction has its own keys and state.
 */
#include "seal/sealed_session.hpp"

#include <algorithm>
#include <stdexcept>

namespace upload::seal {

SealedSession::SealedSession(const TransportKeys& keys, std::uint64_t packets_per_key)
    : sealer_(keys.cipher, keys.send, packets_per_key),
      opener_(keys.cipher, keys.receive, packets_per_key) {}

std::size_t SealedSession::seal(ByteView head, ByteView tail, std::span<std::byte> out) {
  const std::size_t size = SEALED_HEADER_SIZE + head.size() + tail.size() + TAG_SIZE;
  if (out.size() < size) throw std::invalid_argument("búfer de salida demasiado pequeño");
  // Only read here: the sealer advances it once sealing succeeds.
  const std::uint64_t number = sealer_.next_packet_number();
  const SealedHeader header = encode_sealed_header(number);
  std::copy(header.begin(), header.end(), out.begin());
  return SEALED_HEADER_SIZE +
         sealer_.seal(number, header, head, tail, out.subspan(SEALED_HEADER_SIZE));
}

std::optional<std::size_t> SealedSession::open(ByteView datagram, std::span<std::byte> out) {
  const std::optional<std::uint64_t> number = parse_sealed_header(datagram);
  // A datagram of just header and tag passes, as an empty packet.
  if (!number || datagram.size() < SEALED_HEADER_SIZE + TAG_SIZE) {
    ++malformed_;
    return std::nullopt;
  }
  return opener_.open(*number, datagram.first(SEALED_HEADER_SIZE),
                      datagram.subspan(SEALED_HEADER_SIZE), out);
}

}  // namespace upload::seal
