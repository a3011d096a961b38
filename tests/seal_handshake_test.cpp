// The handshake's failures: a wrong psk or prologue, malformed messages and calls out of order
// all end in a refusal, never a crash and never a key.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "seal/noise_handshake.hpp"
#include "support/fixed_key.hpp"

namespace {

using upload::as_bytes;
using upload::Bytes;
using upload::ByteView;
using namespace upload::seal;

using upload::testing::key_of;

const Bytes PROLOGUE(as_bytes("UPLOAD|a.txt|sr").begin(), as_bytes("UPLOAD|a.txt|sr").end());

// Builds a state with the defaults most tests want. A test that names no ephemeral key leaves that
// option empty, and one that passes the same key to two states makes their messages differ only by
// what else was varied.
HandshakeState make(Pattern pattern, Role role, std::optional<Key> psk = std::nullopt,
                    ByteView prologue = PROLOGUE, std::optional<PrivateKey> ephemeral = {}) {
  // The constructor refuses nn_psk0 without a psk, so one is filled in here, the same for both
  // ends. For nn the psk must stay empty, as a psk there is refused too.
  if (pattern == Pattern::nn_psk0 && !psk) psk = key_of(std::byte{0x01});
  return HandshakeState({{pattern, Cipher::chacha_poly}, role, prologue, psk, ephemeral});
}

TEST(WrongPsk, ResponderRejectsMessageOneWithOrWithoutPayload) {
  // In NNpsk0 even an empty payload is encrypted, so message 1 is at least 32 key bytes and a
  // 16-byte tag, and the wrong psk shows in both rounds.
  for (const std::string payload : {"", "UPLOAD|a.txt|sr"}) {
    SCOPED_TRACE("payload '" + payload + "'");
    HandshakeState initiator = make(Pattern::nn_psk0, Role::initiator, key_of(std::byte{0x01}));
    HandshakeState responder = make(Pattern::nn_psk0, Role::responder, key_of(std::byte{0x02}));
    EXPECT_FALSE(responder.read_message(initiator.write_message(as_bytes(payload))));
    EXPECT_EQ(responder.step(), HandshakeState::Step::failed);
    // A failed state is final: writing or splitting throws, so a caller who ignored the refusal
    // still gets no keys.
    EXPECT_THROW(responder.write_message({}), HandshakeOrderError);
    EXPECT_THROW(responder.split(), HandshakeOrderError);
  }
}

// An initiator gets a message 2 from a handshake run under another psk (same ephemeral key, so
// only the psk differs): it rejects it at message 2's tag and gives no keys.
TEST(WrongPsk, InitiatorRejectsMessageTwoOfAnotherPsk) {
  const PrivateKey ephemeral = generate_key_pair().private_key;
  HandshakeState ours =
      make(Pattern::nn_psk0, Role::initiator, key_of(std::byte{0x01}), PROLOGUE, ephemeral);
  // Takes the place of our initiator towards the responder. With psk 0x02 its message 1 is
  // accepted, and with the shared ephemeral key the answer is made for the very key that ours
  // holds.
  HandshakeState other =
      make(Pattern::nn_psk0, Role::initiator, key_of(std::byte{0x02}), PROLOGUE, ephemeral);
  HandshakeState responder = make(Pattern::nn_psk0, Role::responder, key_of(std::byte{0x02}));
  // The message is thrown away, but the call is needed: before it, reading is out of turn and
  // would throw instead of testing the tag.
  ours.write_message({});
  ASSERT_TRUE(responder.read_message(other.write_message({})));
  EXPECT_FALSE(ours.read_message(responder.write_message(as_bytes("OK"))));
  EXPECT_THROW(ours.split(), HandshakeOrderError);
}

// Both ends mix the prologue into the handshake hash, which each tag covers. Nothing reports a
// difference until a tag is checked, so the pattern decides which message fails.
TEST(Prologue, ADifferenceFailsWhereTheFirstTagIs) {
  const Bytes other(as_bytes("UPLOAD|b.txt|sr").begin(), as_bytes("UPLOAD|b.txt|sr").end());
  {
    SCOPED_TRACE("NNpsk0: message 1 carries a tag");
    HandshakeState initiator = make(Pattern::nn_psk0, Role::initiator);
    HandshakeState responder = make(Pattern::nn_psk0, Role::responder, {}, other);
    EXPECT_FALSE(responder.read_message(initiator.write_message({})));
  }
  {
    SCOPED_TRACE("NN: message 1 has no key, message 2 fails");
    HandshakeState initiator = make(Pattern::nn, Role::initiator);
    HandshakeState responder = make(Pattern::nn, Role::responder, {}, other);
    // Message 1 of NN is read without error although the prologues differ, so its success says
    // nothing about the other end. The mismatch comes out only when the initiator checks message
    // 2.
    ASSERT_TRUE(responder.read_message(initiator.write_message({})));
    EXPECT_FALSE(initiator.read_message(responder.write_message({})));
  }
}

TEST(Malformed, MessagesOfTheWrongSizeOrKeyAreRefused) {
  struct Case {
    const char* name;
    Pattern pattern;
    Role reader;
    Bytes message;
  };
  const Bytes zero_key(32);  // a point of small order: X25519 gives the all-zero secret
  Bytes big(MAX_MESSAGE_SIZE + 1);
  // A message needs 32 bytes of key, and 16 more for the tag once there is a key to encrypt with.
  // So 47 bytes are one short for NNpsk0 message 1 and for NN message 2, while 48 zeros have the
  // right size and must fail on their content.
  const std::vector<Case> cases = {
      {"NN message 1 of 31 bytes", Pattern::nn, Role::responder, Bytes(31)},
      {"NNpsk0 message 1 without its tag", Pattern::nn_psk0, Role::responder, Bytes(32 + 15)},
      {"NN message 1 over the Noise bound", Pattern::nn, Role::responder, big},
      {"NN message 1 with a key of small order", Pattern::nn, Role::responder, zero_key},
      {"NN message 2 without its tag", Pattern::nn, Role::initiator, Bytes(32 + 15)},
      {"NN message 2 of zeros", Pattern::nn, Role::initiator, Bytes(48)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeState reader = make(c.pattern, c.reader);
    // An initiator may read only after writing message 1; without this the call would throw for
    // its order and never look at the bytes.
    if (c.reader == Role::initiator) reader.write_message({});
    // Bad bytes from the peer give an empty result, while exceptions are kept for the caller's own
    // mistakes in the order of calls.
    EXPECT_FALSE(reader.read_message(c.message));
    EXPECT_EQ(reader.step(), HandshakeState::Step::failed);
  }
}

TEST(Order, EveryCallOutOfTurnThrows) {
  using Call = std::function<void(HandshakeState&)>;
  const Call write = [](HandshakeState& s) { s.write_message({}); };
  // Where reading is in turn, 48 zero bytes are refused without a throw, so an exception here can
  // only come from the order.
  const Call read = [](HandshakeState& s) { (void)s.read_message(Bytes(48)); };
  const Call split = [](HandshakeState& s) { (void)s.split(); };
  struct Case {
    const char* name;
    Role role;
    std::vector<Call> before;
    Call wrong;
  };
  const std::vector<Case> cases = {
      {"initiator reads first", Role::initiator, {}, read},
      {"initiator splits first", Role::initiator, {}, split},
      {"initiator writes twice", Role::initiator, {write}, write},
      {"responder writes first", Role::responder, {}, write},
      {"responder splits first", Role::responder, {}, split},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeState state = make(Pattern::nn, c.role);
    // Brings the state to the point where the last call is wrong: one write is legal for an
    // initiator, the second is not.
    for (const Call& call : c.before) call(state);
    EXPECT_THROW(c.wrong(state), HandshakeOrderError);
  }
  HandshakeState initiator = make(Pattern::nn, Role::initiator);
  HandshakeState responder = make(Pattern::nn, Role::responder);
  ASSERT_TRUE(responder.read_message(initiator.write_message({})));
  ASSERT_TRUE(initiator.read_message(responder.write_message({})));
  // Splitting works once, after both messages. Equal hashes show that both ends went through the
  // same handshake, and a second split throws instead of handing out the same keys again.
  const TransportKeys keys = initiator.split();
  EXPECT_EQ(keys.handshake_hash, responder.split().handshake_hash);
  EXPECT_THROW(initiator.split(), HandshakeOrderError);
}

TEST(Options, PskPresenceMustMatchThePattern) {
  // The constructor is called directly because make would fill in the psk that the second check
  // leaves out. A psk that the pattern does not use is refused as firmly as a missing one.
  EXPECT_THROW(HandshakeState(
                   {{Pattern::nn, Cipher::aes_gcm}, Role::initiator, {}, key_of(std::byte{1}), {}}),
               std::invalid_argument);
  EXPECT_THROW(HandshakeState({{Pattern::nn_psk0, Cipher::aes_gcm}, Role::initiator, {}, {}, {}}),
               std::invalid_argument);
  // A well-formed Noise name with a pattern other than NN or NNpsk0 gives an empty result, not an
  // exception.
  EXPECT_FALSE(parse_protocol_name("Noise_XX_25519_AESGCM_SHA256"));
}

}  // namespace
