// A sealed transfer's datagrams over real packets, from a real handshake: every packet of the
// protocol goes through whole and hidden, and a tamper table over real sealed datagrams (each
// byte of the clear header and the packet number, the sealed packet and the tag flipped; cut
// short; replayed within the transfer and from an earlier one; forged in the clear) where each
// is dropped and counted and the genuine datagram still opens after them.
#include "seal/sealed_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "seal/noise_handshake.hpp"
#include "support/files.hpp"
#include "wire/packet.hpp"
#include "wire/sealed_frame.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using seal::Cipher;
using seal::SealedSession;

// The two ends of one NN handshake, as the client (initiator) and the server see it.
std::pair<seal::TransportKeys, seal::TransportKeys> handshake(Cipher cipher) {
  const seal::Protocol protocol{seal::Pattern::nn, cipher};
  const Bytes prologue = create_upload_handshake("a.bin", "sr");
  seal::HandshakeState client({protocol, seal::Role::initiator, prologue, std::nullopt, {}});
  seal::HandshakeState server({protocol, seal::Role::responder, prologue, std::nullopt, {}});
  const Bytes m1 = client.write_message({});
  EXPECT_TRUE(server.read_message(m1));
  const Bytes m2 = server.write_message({});
  EXPECT_TRUE(client.read_message(m2));
  return {client.split(), server.split()};
}

struct Ends {
  explicit Ends(Cipher cipher) {
    auto [c, s] = handshake(cipher);
    client.emplace(c);
    server.emplace(s);
  }
  std::optional<SealedSession> client;
  std::optional<SealedSession> server;
};

Bytes sealed(SealedSession& from, ByteView head, ByteView tail = {}) {
  Bytes out(seal::MAX_SEALED_DATAGRAM);
  out.resize(from.seal(head, tail, out));
  return out;
}

std::optional<Bytes> opened(SealedSession& to, ByteView datagram) {
  Bytes out(seal::MAX_SEALED_DATAGRAM);
  const auto size = to.open(datagram, out);
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

bool contains(ByteView haystack, ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

class SealedSessions : public ::testing::TestWithParam<Cipher> {};

TEST_P(SealedSessions, EveryPacketGoesThroughWholeAndHidden) {
  Ends ends(GetParam());
  const Bytes text = testing::pattern_bytes(MAX_PAYLOAD, 7);
  const Header data = encode_data_header(65535, true, text);
  const FileClaim claim{123456, {}};
  // DATA from the client as its engine hands it out: a header and a payload left in place.
  const Bytes d = sealed(*ends.client, data, text);
  EXPECT_EQ(d.size(), MAX_PACKET_SIZE + seal::SEALING_OVERHEAD);
  EXPECT_LE(d.size(), std::size_t{1472}) << "one IPv4 datagram at an MTU of 1500";
  EXPECT_FALSE(contains(d, ByteView(text).first(32))) << "the file shows on the wire";
  Bytes whole(data.begin(), data.end());
  whole.insert(whole.end(), text.begin(), text.end());
  EXPECT_EQ(opened(*ends.server, d), whole);

  for (const Bytes& packet :
       {create_ack_packet(7), create_claim_fin(claim), create_claim_confirmation(claim),
        create_error_packet("Upload interrumpido"), create_fin_packet()}) {
    EXPECT_EQ(opened(*ends.server, sealed(*ends.client, packet)), packet);
    EXPECT_EQ(opened(*ends.client, sealed(*ends.server, packet)), packet);
  }
  // A resend is a new datagram under a new number.
  const Bytes again = sealed(*ends.client, data, text);
  EXPECT_NE(again, d);
  EXPECT_EQ(parse_sealed_header(again), parse_sealed_header(d).value() + 6);
  EXPECT_EQ(opened(*ends.server, again), whole);
  EXPECT_EQ(ends.server->dropped(), 0u);
}

// What the network may send instead of a genuine datagram.
struct Forgery {
  std::string name;
  Bytes datagram;
  enum class Why { malformed, failed, replayed } why;
};

TEST_P(SealedSessions, ForgedDatagramsAreDroppedCountedAndHarmless) {
  Ends ends(GetParam());
  Ends earlier(GetParam());
  const Bytes ack = create_ack_packet(41);
  const Bytes first = sealed(*ends.server, create_ack_packet(40));
  const Bytes genuine = sealed(*ends.server, ack);
  std::vector<Forgery> forgeries;
  for (std::size_t i = 0; i < genuine.size(); ++i) {
    Bytes flipped = genuine;
    // The high bit: a number changed in its low bit could name the datagram before it, which
    // the window refuses before any check of the tag.
    flipped[i] ^= std::byte{0x80};
    const auto why = i == 0 ? Forgery::Why::malformed : Forgery::Why::failed;
    const std::string part = i == 0                                ? "kind"
                             : i < SEALED_HEADER_SIZE              ? "packet number"
                             : i < genuine.size() - seal::TAG_SIZE ? "packet"
                                                                   : "tag";
    forgeries.push_back({"byte " + std::to_string(i) + " (" + part + ") flipped", flipped, why});
  }
  for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, SEALED_HEADER_SIZE,
                                 SEALED_HEADER_SIZE + seal::TAG_SIZE - 1, genuine.size() - 1}) {
    const Bytes cut(genuine.begin(), genuine.begin() + static_cast<std::ptrdiff_t>(keep));
    const auto why =
        keep < SEALED_HEADER_SIZE + seal::TAG_SIZE ? Forgery::Why::malformed : Forgery::Why::failed;
    forgeries.push_back({"cut to " + std::to_string(keep) + " bytes", cut, why});
  }
  // In the clear: what a blind attacker who knows the ports sends to end or skip a transfer.
  for (const Bytes& clear : {create_ack_packet(41), create_error_packet("Servidor ocupado"),
                             create_fin_packet(), create_claim_confirmation(FileClaim{1, {}})}) {
    forgeries.push_back({"a packet in the clear", clear, Forgery::Why::malformed});
  }
  // Numbers that the receiver has not opened yet, so that only the keys can refuse them.
  for (int i = 0; i < 5; ++i) {
    sealed(*earlier.server, ack);
    sealed(*ends.client, ack);
  }
  // A packet under the keys of an earlier transfer.
  forgeries.push_back(
      {"from an earlier transfer", sealed(*earlier.server, ack), Forgery::Why::failed});
  // Sealed by the receiver itself (a reflection of its own datagram).
  forgeries.push_back({"reflected", sealed(*ends.client, ack), Forgery::Why::failed});

  ASSERT_TRUE(opened(*ends.client, first));
  forgeries.push_back({"replayed", first, Forgery::Why::replayed});

  std::uint64_t malformed = 0, failed = 0, replayed = 0;
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(opened(*ends.client, f.datagram));
    (f.why == Forgery::Why::malformed ? malformed
     : f.why == Forgery::Why::failed  ? failed
                                      : replayed)++;
    EXPECT_EQ(ends.client->malformed(), malformed);
    EXPECT_EQ(ends.client->refused().failed_authentication, failed);
    EXPECT_EQ(ends.client->refused().replayed, replayed);
  }
  EXPECT_EQ(opened(*ends.client, genuine), ack) << "the genuine datagram after them all";
  EXPECT_FALSE(opened(*ends.client, genuine)) << "and only once";
  EXPECT_EQ(ends.client->refused().replayed, replayed + 1);
}

// Keys change every packets_per_key numbers without a word on the wire; lowered here so that a
// transfer crosses several changes, with datagrams reordered across each.
TEST_P(SealedSessions, KeysChangeInStepAcrossLongTransfers) {
  auto [c, s] = handshake(GetParam());
  SealedSession client(c, 4);
  SealedSession server(s, 4);
  const Bytes payload = testing::pattern_bytes(100, 3);
  std::vector<Bytes> datagrams;
  for (int i = 0; i < 24; ++i) datagrams.push_back(sealed(client, create_ack_packet(1), payload));
  for (std::size_t i = 0; i + 1 < datagrams.size(); i += 2)
    std::swap(datagrams[i], datagrams[i + 1]);
  for (const Bytes& d : datagrams) EXPECT_TRUE(opened(server, d));
  EXPECT_EQ(server.opened(), 24u);
  EXPECT_EQ(server.dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SealedSessions,
                         ::testing::Values(Cipher::chacha_poly, Cipher::aes_gcm),
                         [](const auto& info) {
                           return info.param == Cipher::aes_gcm ? "AesGcm" : "ChaChaPoly";
                         });

}  // namespace
}  // namespace upload
