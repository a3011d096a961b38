// The Noise handshakes NN and NNpsk0 (Noise revision 34, sections 5.3, 7.4 and 9) with DH 25519,
// hash SHA256 and either cipher, as a step machine with no I/O:
//
//   NN:      -> e                 NNpsk0:  -> psk, e
//            <- e, ee                      <- e, ee
//
// initiator write_message (message 1) -> responder read_message -> responder write_message
// (message 2) -> initiator read_message -> both split(). Each message carries a payload. The
// prologue (whatever both ends must agree on before they talk) is bound into the handshake hash,
// so a difference makes the handshake fail: in NNpsk0 at message 1, in NN at message 2.
//
// Where a wrong pre-shared key shows in NNpsk0: the psk is mixed into the key before message 1's
// payload is encrypted, so message 1 always carries a tag (16 bytes, even for an empty payload).
// A responder whose psk differs from the initiator's rejects message 1 at that tag: read_message
// returns nothing and no message 2 is ever written. An initiator that gets a message 2 made
// under another psk (or another message 1) rejects it at message 2's tag. No transport key comes
// out of a handshake with a wrong psk.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "seal/aead.hpp"
#include "seal/hash.hpp"
#include "seal/noise_symmetric.hpp"
#include "seal/secret.hpp"
#include "seal/x25519.hpp"
#include "support/bytes.hpp"

namespace upload::seal {

enum class Pattern { nn, nn_psk0 };

struct Protocol {
  Pattern pattern = Pattern::nn;
  Cipher cipher = Cipher::chacha_poly;
  friend bool operator==(const Protocol&, const Protocol&) = default;
};

// "Noise_NN_25519_ChaChaPoly_SHA256", "Noise_NNpsk0_25519_AESGCM_SHA256", ...
std::string protocol_name(Protocol protocol);
// The protocol a name gives, or nothing when it is not one of the four this layer implements.
std::optional<Protocol> parse_protocol_name(std::string_view name);

enum class Role { initiator, responder };

// Noise bounds every handshake message, payload included, to 65535 bytes.
constexpr std::size_t MAX_MESSAGE_SIZE = 65535;

struct HandshakeOptions {
  Protocol protocol;
  Role role = Role::initiator;
  // Copied by the handshake; the caller binds its request into the transcript through it.
  ByteView prologue;
  // Required for NNpsk0, refused for NN.
  std::optional<Key> psk;
  // The ephemeral private key; a fresh random one when empty (tests fix it as vectors do).
  std::optional<PrivateKey> ephemeral;
};

// What one end keeps of a finished handshake, and all it needs for the transport phase: a plain
// value that can be stored and rebuilt, so that a responder keeps no handshake state at all.
struct TransportKeys {
  Cipher cipher = Cipher::chacha_poly;
  Key send;
  Key receive;
  // The handshake hash h, for channel binding: equal at both ends of the same handshake.
  Digest handshake_hash{};
};

// A call that the handshake's state does not allow next: a fault of the caller, never of the
// peer.
class HandshakeOrderError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class HandshakeState {
 public:
  enum class Step {
    write_message1,
    read_message1,
    write_message2,
    read_message2,
    split,
    done,
    failed
  };

  // Initialize(): the protocol name, the prologue and (for NNpsk0) the psk. Throws
  // std::invalid_argument when a psk is missing for NNpsk0 or given for NN, CryptoError when
  // libcrypto fails.
  explicit HandshakeState(const HandshakeOptions& options);

  // WriteMessage: the next message, carrying `payload`. Throws HandshakeOrderError unless step()
  // is write_message1 for an initiator or write_message2 for a responder, std::invalid_argument
  // when the message would exceed MAX_MESSAGE_SIZE, CryptoError when libcrypto fails.
  Bytes write_message(ByteView payload);

  // ReadMessage: the payload of the peer's message, or nothing when the message is malformed
  // (too short or too long), carries a key that gives no DH result, or fails its tag; the state
  // is then `failed` for good, and every later call throws HandshakeOrderError. Throws
  // HandshakeOrderError unless step() is read_message1 (responder) or read_message2
  // (initiator), CryptoError when libcrypto fails.
  std::optional<Bytes> read_message(ByteView message);

  // Split(): this end's transport keys. Throws HandshakeOrderError unless both messages went
  // through (step() is split); afterwards step() is done.
  TransportKeys split();

  Step step() const noexcept { return step_; }
  Role role() const noexcept { return role_; }
  // h as it stands; after message 2, the handshake hash.
  const Digest& handshake_hash() const noexcept { return symmetric_.handshake_hash(); }

 private:
  void expect(Step step, const char* call) const;
  KeyPair take_ephemeral();

  Protocol protocol_;
  Role role_;
  std::optional<Key> psk_;
  std::optional<PrivateKey> preset_ephemeral_;
  std::optional<KeyPair> e_;
  std::optional<PublicKey> re_;
  SymmetricState symmetric_;
  Step step_;
};

// A responder in one call, for a server that keeps nothing between a client's message 1 and its
// own answer: reads `message1`, writes message 2 with `payload2` and splits. Returns nothing
// when message 1 fails (see HandshakeState::read_message). `options.role` is ignored.
// Throws like HandshakeState.
struct Response {
  Bytes payload1;
  Bytes message2;
  TransportKeys keys;
};
std::optional<Response> respond(HandshakeOptions options, ByteView message1, ByteView payload2);

}  // namespace upload::seal
