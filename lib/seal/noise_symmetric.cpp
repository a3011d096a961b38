/*
 * Keeps the running secrets of a handshake: a chaining key, a transcript hash h and the current
 * cipher key with its nonce. Mixing key material replaces the cipher key and restarts its nonce,
 * while each payload is bound to h and its ciphertext then hashed into h, so both ends must
 * process the same bytes in the same order.
 */
#include "seal/noise_symmetric.hpp"

#include <stdexcept>

namespace upload::seal {

void CipherState::initialize_key(const std::optional<Key>& key) noexcept {
  key_ = key;
  nonce_ = 0;
}

Bytes CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  if (!key_) return Bytes(plaintext.begin(), plaintext.end());
  if (nonce_ == REKEY_NONCE) throw std::overflow_error("nonce agotado");
  Aead aead(cipher_, *key_, Aead::Direction::seal);
  Bytes out(plaintext.size() + TAG_SIZE);
  aead.seal(nonce_, ad, plaintext, out);
  // Advanced only after a successful seal.
  ++nonce_;
  return out;
}

std::optional<Bytes> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (nonce_ == REKEY_NONCE) throw std::overflow_error("nonce agotado");
  if (ciphertext.size() < TAG_SIZE) return std::nullopt;
  Aead aead(cipher_, *key_, Aead::Direction::open);
  Bytes out(ciphertext.size() - TAG_SIZE);
  if (!aead.open(nonce_, ad, ciphertext, out)) return std::nullopt;
  ++nonce_;
  return out;
}

// The nonce is kept, not reset, and without a key this does nothing.
void CipherState::rekey() {
  if (key_) key_ = seal::rekey(cipher_, *key_);
}

SymmetricState::SymmetricState(Cipher cipher, std::string_view protocol_name)
    : cipher_state_(cipher) {
  const ByteView name = as_bytes(protocol_name);
  // A short name is padded with the zeros h_ starts with: "Noise_NN_25519_AESGCM_SHA256" has 28
  // bytes and gets 4. "Noise_NNpsk0_25519_ChaChaPoly_SHA256" has 36 and is hashed.
  if (name.size() <= HASH_SIZE) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = sha256(name);
  }
  chaining_key_ = Key(std::span<const std::byte, HASH_SIZE>(h_));
}

void SymmetricState::mix_key(ByteView input_key_material) {
  const Hkdf2 out = hkdf2(chaining_key_.bytes(), input_key_material);
  chaining_key_ = out.first;
  cipher_state_.initialize_key(out.second);
}

void SymmetricState::mix_hash(ByteView data) { h_ = sha256(h_, data); }

void SymmetricState::mix_key_and_hash(ByteView input_key_material) {
  const Hkdf3 out = hkdf3(chaining_key_.bytes(), input_key_material);
  chaining_key_ = out.first;
  // The middle output goes into h, which ties the transcript to the key material as well.
  mix_hash(out.second.bytes());
  cipher_state_.initialize_key(out.third);
}

Bytes SymmetricState::encrypt_and_hash(ByteView plaintext) {
  Bytes ciphertext = cipher_state_.encrypt_with_ad(h_, plaintext);
  mix_hash(ciphertext);
  return ciphertext;
}

std::optional<Bytes> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  std::optional<Bytes> plaintext = cipher_state_.decrypt_with_ad(h_, ciphertext);
  // Hashes the ciphertext, as the sender did, so h matches on both ends.
  if (plaintext) mix_hash(ciphertext);
  return plaintext;
}

SymmetricState::Split SymmetricState::split() const {
  const Hkdf2 out = hkdf2(chaining_key_.bytes(), {});
  return {out.first, out.second};
}

}  // namespace upload::seal
