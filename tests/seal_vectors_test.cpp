// The handshakes and their first transport messages against the published Noise test vectors
// (cacophony's, as mcginty/snow keeps them in tests/vectors/cacophony.txt). The transport
// messages there use Noise's implicit nonces 0, 1, 2…; explicit packet numbers from 0, sealed in
// order, must give the very same bytes.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "seal/noise_handshake.hpp"
#include "seal/opener.hpp"
#include "seal/sealer.hpp"
#include "support/hex.hpp"

namespace {

using upload::Bytes;
using upload::ByteView;
using upload::testing::from_hex;
using upload::testing::to_hex;
using namespace upload::seal;

// Hex of the bytes that both ends mix into their handshake hash before message 1. They never
// travel, so two ends given different prologues would fail at the first authentication tag: on
// message 2 with plain NN, already on message 1 with psk0.
constexpr const char* PROLOGUE = "4a6f686e2047616c74";
// Ephemeral keys are normally drawn at random; fixing them makes the handshake repeatable byte for
// byte. Each end's public key opens its message in the clear, so all four vectors share the first
// 32 bytes of message 1, and likewise of message 2.
constexpr const char* INITIATOR_EPHEMERAL =
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr const char* RESPONDER_EPHEMERAL =
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
// 32 bytes in hex, used by the psk0 vectors alone; see options_for.
constexpr const char* PSK = "54686973206973206d7920417573747269616e20706572737065637469766521";
// Every vector carries the same six payloads: message 1, message 2, then transport messages
// alternating initiator, responder, initiator, responder.
constexpr std::array<const char*, 6> PAYLOADS = {"4c756477696720766f6e204d69736573",
                                                 "4d757272617920526f746862617264",
                                                 "462e20412e20486179656b",
                                                 "4361726c204d656e676572",
                                                 "4a65616e2d426170746973746520536179",
                                                 "457567656e2042f6686d20766f6e2042617765726b"};

// messages[i] is what PAYLOADS[i] becomes on the wire, so one index serves both arrays.
struct Vector {
  const char* name;
  std::array<const char*, 6> messages;
};

// The sizes of message 1 tell the patterns apart. Plain NN has no key yet, so it is 32 bytes of
// ephemeral key plus the 16-byte payload as it stands, 48 in all; psk0 already encrypts the
// payload and adds a 16-byte tag, giving 64.
const Vector VECTORS[] = {
    {"Noise_NN_25519_ChaChaPoly_SHA256",
     {"ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d697"
      "36573",
      "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843a0ff96bdf86b579ef7dbf94e812"
      "a7470b903c20a85a87e3a1fe863264ae547",
      "eb1a3e3d80c1792b1bb9cb0e1382f8d8322bfb1ca7c4c8517bb686",
      "c781b198d2a974eb1da2c7d518c000cf6396de87ca540963c03713",
      "c77048eb6919fdfe8fe45842bfc5b8d1ff50d1e20c717453ccdfe6176d805b996d",
      "61834d7069dcfb7a1adf8d5ac910f83fa04c73a67789895c6f5f995c5db2ce88e49b124178"}},
    {"Noise_NN_25519_AESGCM_SHA256",
     {"ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d697"
      "36573",
      "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843934ff73eebb9d930ebf62b8e4db"
      "8133ca936872b5551efd7c9989c646d8cf0",
      "8d372b94914e80018211a344b8b1c5a2869492a0db46990c0362f3",
      "e183b0abd55550f9955fb05476d988c6f27628d7bbde111c39ccbc",
      "167293a79ad6a647114c4f4eb55bdf713a0d44ae48765c07fc4e57743100825021",
      "2b67a18ae246069c51687bee89141041d9d35a821f852975d169a4f80f75c735807a1fd157"}},
    {"Noise_NNpsk0_25519_ChaChaPoly_SHA256",
     {"ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c794479b962b8aff8485742ac32f905b"
      "a45369e2465fb59e138a93d67a0d1266b6a54",
      "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843d6062704d5a9c422a8e834423f8"
      "c1feada7e8d0d910a1a2cd030fb584221e3",
      "e632c3763d7669067383433197a3baddf146e9e70ad4b4e9e59e0f",
      "64c6bee32ea91c8474bb4c21d7a700109ad45af77b29764ba5eb1e",
      "e2fa0bed0603b62d3ccac2ecabbf3fe33f3e86514909b323361626266cb2471cc8",
      "0c01dc9cec1fe4ddd692e8dd32188aa351088dc91183639a53b57aa4692b5ebdef8b8ca111"}},
    {"Noise_NNpsk0_25519_AESGCM_SHA256",
     {"ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79447c37a89fc17813788d30df2d595"
      "01d6066f5f8aecc3406bbd9829f2d24a531b1",
      "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f1448088432f29d79368ef9de4e1ae7a362fb"
      "05bf0ad668e026bf5714554497b3a720461",
      "7c01e898a6201f36aecee532e29cd0b7f8ffa29d3366ad0dce39a6",
      "a9ff535aace3db6a1da1a7fb00fe2de2622bb373abad9fb42c00e0",
      "6cfc49a3e65472edc2d0152abe5ce950170a8a47c959f30bd48b5f0aacf29adbfd",
      "9bc86e6d974ed21ba04604a94aa68de21677eb409ead070c0cd569b069ee19ba142aa4c1a9"}},
};

// hex must hold 64 digits: the fixed-extent span takes 32 bytes from the start of the decoded
// buffer and compares no sizes.
Key key_from_hex(const char* hex) {
  const Bytes bytes = from_hex(hex);
  return Key(std::span<const std::byte, 32>(bytes.data(), 32));
}

HandshakeOptions options_for(const Protocol& protocol, Role role, const Bytes& prologue,
                             const char* ephemeral) {
  HandshakeOptions options{protocol, role, prologue, std::nullopt, key_from_hex(ephemeral)};
  // Both roles get the same pre-shared key. For plain NN it stays nullopt, as that pattern mixes
  // none in.
  if (protocol.pattern == Pattern::nn_psk0) options.psk = key_from_hex(PSK);
  return options;
}

// Seals payload `index` at packet number `pn` and checks the bytes; then opens them at the peer.
void transport_message(Sealer& sealer, Opener& opener, std::uint64_t pn, std::size_t index,
                       const Vector& vector) {
  // The helper runs four times in a test, so a failure has to say which message it was.
  SCOPED_TRACE("transport message " + std::to_string(index));
  const Bytes payload = from_hex(PAYLOADS[index]);
  // Room for the ciphertext, as long as the payload, and its tag: payload 2 has 11 bytes and
  // message 2 of the vector 27.
  Bytes sealed(payload.size() + TAG_SIZE);
  // Noise's transport messages carry no associated data, hence the empty argument; other data
  // there would change the tag. A failed ASSERT leaves this helper only, and the test goes on to
  // its next message.
  ASSERT_EQ(sealer.seal(pn, {}, payload, sealed), sealed.size());
  EXPECT_EQ(to_hex(sealed), vector.messages[index]);
  Bytes opened(payload.size());
  // Opening needs the same packet number and the peer's matching receive key, so this also checks
  // that the two ends' keys pair up.
  ASSERT_EQ(opener.open(pn, {}, sealed, opened), payload.size());
  EXPECT_EQ(opened, payload);
}

// Holds no state: it only carries the vector, and each test builds its own handshake ends.
class NoiseVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(NoiseVectors, HandshakeAndTransportGiveThePublishedBytes) {
  const Vector& vector = GetParam();
  const std::optional<Protocol> protocol = parse_protocol_name(vector.name);
  ASSERT_TRUE(protocol);
  // Parsing and printing must be inverses, so a name read as the wrong pattern or cipher shows up
  // here before any bytes are compared.
  EXPECT_EQ(protocol_name(*protocol), vector.name);
  const Bytes prologue = from_hex(PROLOGUE);
  HandshakeState initiator(options_for(*protocol, Role::initiator, prologue, INITIATOR_EPHEMERAL));
  HandshakeState responder(options_for(*protocol, Role::responder, prologue, RESPONDER_EPHEMERAL));

  // The order is fixed: each message is mixed into the state of both ends, so the responder must
  // read message 1 before it writes message 2.
  const Bytes message1 = initiator.write_message(from_hex(PAYLOADS[0]));
  EXPECT_EQ(to_hex(message1), vector.messages[0]);
  EXPECT_EQ(responder.read_message(message1), from_hex(PAYLOADS[0]));
  const Bytes message2 = responder.write_message(from_hex(PAYLOADS[1]));
  EXPECT_EQ(to_hex(message2), vector.messages[1]);
  EXPECT_EQ(initiator.read_message(message2), from_hex(PAYLOADS[1]));

  // Both patterns end after two messages, and only then are the transport keys due. The keys come
  // out crossed: one end's send key is the other's receive key.
  const TransportKeys initiator_keys = initiator.split();
  const TransportKeys responder_keys = responder.split();
  // The file's "handshake_hash" field is left out: it is not the h of Noise's section 5.2 that
  // these messages imply (a hand computation from the section's definitions and dissononce
  // both give another value); the two ends must agree, and the interoperability test checks h
  // against dissononce's.
  EXPECT_EQ(initiator_keys.handshake_hash, responder_keys.handshake_hash);

  // One sealer and opener pair for each direction, kept for both of its messages.
  Sealer initiator_sealer(protocol->cipher, initiator_keys.send);
  Opener responder_opener(protocol->cipher, responder_keys.receive);
  Sealer responder_sealer(protocol->cipher, responder_keys.send);
  Opener initiator_opener(protocol->cipher, initiator_keys.receive);
  // Packet numbers count within a direction, not across the conversation: messages 2 and 4 are the
  // initiator's numbers 0 and 1, messages 3 and 5 the responder's 0 and 1.
  transport_message(initiator_sealer, responder_opener, 0, 2, vector);
  transport_message(responder_sealer, initiator_opener, 0, 3, vector);
  transport_message(initiator_sealer, responder_opener, 1, 4, vector);
  transport_message(responder_sealer, initiator_opener, 1, 5, vector);
}

// The one-call responder must answer exactly as the step-by-step one does.
TEST_P(NoiseVectors, OneCallResponderGivesTheSameMessageAndKeys) {
  const Vector& vector = GetParam();
  const Protocol protocol = *parse_protocol_name(vector.name);
  const Bytes prologue = from_hex(PROLOGUE);
  // Message 1 comes straight from the vector, so no initiator takes part and a fault there cannot
  // hide one here.
  const std::optional<Response> response =
      respond(options_for(protocol, Role::responder, prologue, RESPONDER_EPHEMERAL),
              from_hex(vector.messages[0]), from_hex(PAYLOADS[1]));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->payload1, from_hex(PAYLOADS[0]));
  EXPECT_EQ(to_hex(response->message2), vector.messages[1]);

  // Message 3 is the first that the responder sends, hence packet number 0 below. Its bytes depend
  // on the send key, so a match shows that the one call derives the same key as split().
  Sealer sealer(protocol.cipher, response->keys.send);
  const Bytes payload = from_hex(PAYLOADS[3]);
  Bytes sealed(payload.size() + TAG_SIZE);
  sealer.seal(0, {}, payload, sealed);
  EXPECT_EQ(to_hex(sealed), vector.messages[3]);
}

INSTANTIATE_TEST_SUITE_P(Cacophony, NoiseVectors, ::testing::ValuesIn(VECTORS),
                         [](const ::testing::TestParamInfo<Vector>& info) {
                           std::string name = info.param.name;
                           // GoogleTest allows only letters and digits in these names, so
                           // Noise_NN_25519_AESGCM_SHA256 runs as NoiseNN25519AESGCMSHA256. The
                           // names must also stay distinct once the underscores are gone, as these
                           // four do.
                           std::erase(name, '_');
                           return name;
                         });

}  // namespace
