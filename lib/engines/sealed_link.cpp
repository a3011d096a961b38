/*
 * Seals outgoing datagrams into one buffer cut into BATCH equal slots and opens incoming ones into
 * a second buffer, both through the one session.
 */
#include "engines/sealed_link.hpp"

#include <stdexcept>

namespace upload {

SealedLink::SealedLink(seal::SealedSession& session)
    : session_(session), out_(BATCH * seal::MAX_SEALED_DATAGRAM) {}

void SealedLink::seal(std::span<Transmit> batch) {
  if (batch.size() > BATCH) throw std::invalid_argument("SealedLink::seal: batch too large");
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Slot i starts at a fixed offset, however short the earlier datagrams came out, so the
    // results of one batch never overlap.
    const std::span<std::byte> room(out_.data() + i * seal::MAX_SEALED_DATAGRAM,
                                    seal::MAX_SEALED_DATAGRAM);
    Transmit& t = batch[i];
    const std::size_t size = session_.seal(t.head, t.tail, room);
    t.head = room.first(size);
    // Head and tail are now one sealed run; a tail left in place would follow it in the clear.
    t.tail = {};
  }
}

std::optional<ByteView> SealedLink::open(const Datagram& d) {
  const std::optional<std::size_t> size = session_.open(d.whole(), in_);
  if (!size) return std::nullopt;
  return ByteView(in_.data(), *size);
}

}  // namespace upload
