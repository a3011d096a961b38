/*
 * Encrypts packets under strictly rising numbers, moving the key forward whenever a number falls
 * in a later epoch. The arguments are checked first, then the key catches up, then the packet is
 * sealed and its number spent.
 */
#include "seal/sealer.hpp"

namespace upload::seal {

Sealer::Sealer(Cipher cipher, const Key& key, std::uint64_t packets_per_key)
    : cipher_(cipher),
      packets_per_key_(checked_packets_per_key(packets_per_key)),
      key_(key),
      aead_(cipher, key, Aead::Direction::seal) {}

std::size_t Sealer::seal(std::uint64_t packet_number, ByteView ad, ByteView plaintext,
                         std::span<std::byte> out) {
  return seal(packet_number, ad, plaintext, {}, out);
}

std::size_t Sealer::seal(std::uint64_t packet_number, ByteView ad, ByteView head, ByteView tail,
                         std::span<std::byte> out) {
  const std::size_t size = head.size() + tail.size();
  if (packet_number > LAST_PACKET_NUMBER) {
    throw KeysExhausted("no quedan números de paquete para estas claves");
  }
  if (packet_number < next_) throw std::invalid_argument("número de paquete ya usado");
  if (out.size() < size + TAG_SIZE)
    throw std::invalid_argument("búfer de salida demasiado pequeño");
  const std::uint64_t epoch = epoch_of(packet_number, packets_per_key_);
  if (epoch != epoch_) {
    Key key = key_;
    // From epoch 2 to epoch 5 this runs three times. It works on a copy, so a failed step leaves
    // key_ and epoch_ matching the key in aead_.
    for (std::uint64_t e = epoch_; e < epoch; ++e) key = rekey(cipher_, key);
    aead_.rekey(key);
    key_ = key;
    epoch_ = epoch;
  }
  const std::size_t sealed = aead_.seal(packet_number, ad, head, tail, out);
  next_ = packet_number + 1;
  return sealed;
}

}  // namespace upload::seal
