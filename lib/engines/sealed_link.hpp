// Where a sealed transfer's packets meet its session on their way to and from the network: the
// driver seals what a machine hands out and opens what arrives, so that the machines themselves
// only ever see whole packets in the clear, and only packets that authenticated.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "net/endpoint.hpp"
#include "seal/sealed_session.hpp"
#include "wire/transmit.hpp"

namespace upload {

class SealedLink {
 public:
  // Datagrams sealed at once, at most: a driver's batch.
  static constexpr std::size_t BATCH = 32;

  // `session` must outlive the link. Makes the room for one batch, once.
  explicit SealedLink(seal::SealedSession& session);
  SealedLink(const SealedLink&) = delete;
  SealedLink& operator=(const SealedLink&) = delete;

  // Seals each of `batch` (at most BATCH) in its place: each then names one sealed datagram held
  // here, until the next call. Throws what SealedSession::seal throws.
  void seal(std::span<Transmit> batch);
  // The packet `d` carries, valid until the next call; nothing when it did not open (counted by
  // the session).
  std::optional<ByteView> open(const Datagram& d);

 private:
  seal::SealedSession& session_;
  std::vector<std::byte> out_;
  std::array<std::byte, MAX_DATAGRAM_SIZE> in_;
};

// A session with its link, for a holder that keeps both as one (a server's transfer, and then
// its entry among the recent clients, which answers a repeated FIN sealed).
struct SealedTransfer {
  explicit SealedTransfer(const seal::TransportKeys& keys) : session(keys), link(session) {}
  seal::SealedSession session;
  SealedLink link;
};

}  // namespace upload
