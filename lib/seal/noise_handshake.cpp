/*
 * Runs the two-message Noise exchange for either role, feeding each token to the SymmetricState in
 * the same order on both ends, since any difference in order would give different keys and a
 * failed tag. step_ gates the calls: write_message and read_message alternate by role, and split
 * turns the finished state into transport keys. respond drives the whole responder side in one
 * call.
 */
#include "seal/noise_handshake.hpp"

#include <algorithm>

namespace upload::seal {

namespace {

constexpr std::string_view PREFIX = "Noise_";
constexpr std::string_view SUFFIX = "_25519_";
constexpr std::string_view HASH = "_SHA256";

std::string_view pattern_name(Pattern pattern) { return pattern == Pattern::nn ? "NN" : "NNpsk0"; }

bool uses_psk(Pattern pattern) { return pattern == Pattern::nn_psk0; }

}  // namespace

std::string protocol_name(Protocol protocol) {
  std::string name(PREFIX);
  name += pattern_name(protocol.pattern);
  name += SUFFIX;
  name += cipher_name(protocol.cipher);
  name += HASH;
  return name;
}

// Builds each supported name and compares it whole, so it accepts exactly what protocol_name
// produces and the two cannot drift apart.
std::optional<Protocol> parse_protocol_name(std::string_view name) {
  for (const Pattern pattern : {Pattern::nn, Pattern::nn_psk0}) {
    for (const Cipher cipher : {Cipher::chacha_poly, Cipher::aes_gcm}) {
      if (protocol_name({pattern, cipher}) == name) return Protocol{pattern, cipher};
    }
  }
  return std::nullopt;
}

HandshakeState::HandshakeState(const HandshakeOptions& options)
    : protocol_(options.protocol),
      role_(options.role),
      psk_(options.psk),
      preset_ephemeral_(options.ephemeral),
      symmetric_(options.protocol.cipher, protocol_name(options.protocol)),
      step_(options.role == Role::initiator ? Step::write_message1 : Step::read_message1) {
  if (uses_psk(protocol_.pattern) != psk_.has_value()) {
    throw std::invalid_argument(uses_psk(protocol_.pattern) ? "NNpsk0 necesita una clave"
                                                            : "NN no lleva clave");
  }
  // Mixed in even when empty: h still changes to SHA-256(h), so both ends must do it.
  symmetric_.mix_hash(options.prologue);
}

void HandshakeState::expect(Step step, const char* call) const {
  if (step_ != step) {
    throw HandshakeOrderError(std::string(call) + " fuera de orden en el handshake");
  }
}

Bytes HandshakeState::write_message(ByteView payload) {
  const bool first = role_ == Role::initiator;
  expect(first ? Step::write_message1 : Step::write_message2, "write_message");
  // Only message 1 of NN travels before any key exists, so its payload is in clear and has no tag.
  const std::size_t tag = (first && !uses_psk(protocol_.pattern)) ? 0 : TAG_SIZE;
  // Checked before any state changes, so the caller can try again with a shorter payload. With a
  // 32-byte public key and a 16-byte tag, the largest payload is 65535 - 32 - 16 = 65487 bytes, or
  // 65503 for NN's message 1.
  if (DH_SIZE + payload.size() + tag > MAX_MESSAGE_SIZE) {
    throw std::invalid_argument("mensaje de handshake demasiado largo");
  }
  if (first && psk_) symmetric_.mix_key_and_hash(psk_->bytes());
  // "e": the responder took its key pair when it read message 1.
  if (first) e_ = take_ephemeral();
  Bytes message(e_->public_key.begin(), e_->public_key.end());
  symmetric_.mix_hash(e_->public_key);
  // The psk alone would give the same key in every handshake with the same chaining key, each
  // starting at nonce 0; mixing in the fresh public key makes the key differ.
  if (uses_psk(protocol_.pattern)) symmetric_.mix_key(e_->public_key);
  if (!first) {
    // "ee": the responder has re from message 1, which was already checked to give a secret.
    const std::optional<Secret<DH_SIZE>> shared = dh(e_->private_key, *re_);
    // read_message ran this same DH with the same key pair and would have failed there, so this is
    // an internal error and not a bad message.
    if (!shared) throw std::logic_error("DH sin resultado tras haberlo comprobado");
    symmetric_.mix_key(shared->bytes());
  }
  const Bytes sealed = symmetric_.encrypt_and_hash(payload);
  message.insert(message.end(), sealed.begin(), sealed.end());
  step_ = first ? Step::read_message2 : Step::split;
  return message;
}

std::optional<Bytes> HandshakeState::read_message(ByteView message) {
  const bool first = role_ == Role::responder;
  expect(first ? Step::read_message1 : Step::read_message2, "read_message");
  // Marked as failed in advance, so every early return and every exception below leaves the
  // handshake unusable; only the last assignment to step_ lifts it.
  step_ = Step::failed;
  const std::size_t tag = (first && !uses_psk(protocol_.pattern)) ? 0 : TAG_SIZE;
  // The shortest valid message is 32 bytes for NN's message 1 and 32 + 16 = 48 for the others,
  // which also makes the fixed-size copy of the key below safe from reading past the end.
  if (message.size() < DH_SIZE + tag || message.size() > MAX_MESSAGE_SIZE) return std::nullopt;
  if (first && psk_) symmetric_.mix_key_and_hash(psk_->bytes());
  // "e"
  PublicKey re{};
  std::copy_n(message.begin(), DH_SIZE, re.begin());
  re_ = re;
  symmetric_.mix_hash(re);
  if (uses_psk(protocol_.pattern)) symmetric_.mix_key(re);
  if (!first) {
    // "ee"
    const std::optional<Secret<DH_SIZE>> shared = dh(e_->private_key, re);
    if (!shared) return std::nullopt;
    symmetric_.mix_key(shared->bytes());
  }
  std::optional<Bytes> payload = symmetric_.decrypt_and_hash(message.subspan(DH_SIZE));
  if (!payload) return std::nullopt;
  if (first) {
    // The responder's "ee" of message 2 will use this key: refuse one that gives no secret now,
    // while the failure is still the peer's message and not our own write. After the payload,
    // so that a message 1 without the key costs no key pair and no DH.
    e_ = take_ephemeral();
    if (!dh(e_->private_key, re)) return std::nullopt;
  }
  step_ = first ? Step::write_message2 : Step::split;
  return payload;
}

// A preset key serves once: it is cleared after use, so a further call would generate a random
// pair.
KeyPair HandshakeState::take_ephemeral() {
  KeyPair pair = preset_ephemeral_ ? key_pair_from(*preset_ephemeral_) : generate_key_pair();
  preset_ephemeral_.reset();
  return pair;
}

TransportKeys HandshakeState::split() {
  expect(Step::split, "split");
  const SymmetricState::Split keys = symmetric_.split();
  step_ = Step::done;
  // No key of the handshake outlives it: the ephemeral private key goes now.
  e_.reset();
  preset_ephemeral_.reset();
  // Both ends derive the same two keys in the same order; the responder swaps them so that its
  // send key is the initiator's receive key.
  if (role_ == Role::initiator) {
    return {protocol_.cipher, keys.initiator_to_responder, keys.responder_to_initiator,
            symmetric_.handshake_hash()};
  }
  return {protocol_.cipher, keys.responder_to_initiator, keys.initiator_to_responder,
          symmetric_.handshake_hash()};
}

// Takes the options by value, so forcing the role leaves the caller's copy alone. A payload2 that
// is too long throws only after message 1 has been accepted.
std::optional<Response> respond(HandshakeOptions options, ByteView message1, ByteView payload2) {
  options.role = Role::responder;
  HandshakeState state(options);
  std::optional<Bytes> payload1 = state.read_message(message1);
  if (!payload1) return std::nullopt;
  Bytes message2 = state.write_message(payload2);
  return Response{std::move(*payload1), std::move(message2), state.split()};
}

}  // namespace upload::seal
