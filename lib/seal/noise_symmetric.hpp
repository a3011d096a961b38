// Noise's CipherState and SymmetricState (revision 34, sections 5.1 and 5.2), with SHA-256 as
// HASH and either AEAD. The handshake drives them; nothing here touches the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "seal/aead.hpp"
#include "seal/hash.hpp"
#include "seal/secret.hpp"
#include "support/bytes.hpp"

namespace upload::seal {

// A key k that may be empty and the implicit nonce n that counts the messages under it.
class CipherState {
 public:
  explicit CipherState(Cipher cipher) noexcept : cipher_(cipher) {}

  void initialize_key(const std::optional<Key>& key) noexcept;
  bool has_key() const noexcept { return key_.has_value(); }
  std::uint64_t nonce() const noexcept { return nonce_; }

  // EncryptWithAd: ENCRYPT(k, n++, ad, plaintext), or the plaintext itself while k is empty.
  // Throws std::overflow_error once n would reach 2^64-1, CryptoError when libcrypto fails.
  Bytes encrypt_with_ad(ByteView ad, ByteView plaintext);
  // DecryptWithAd: the plaintext, or nothing when the tag fails (n then stays as it was).
  // Throws like encrypt_with_ad.
  std::optional<Bytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);
  // Rekey(): k = REKEY(k). Throws CryptoError.
  void rekey();

  const std::optional<Key>& key() const noexcept { return key_; }

 private:
  Cipher cipher_;
  std::optional<Key> key_;
  std::uint64_t nonce_ = 0;
};

class SymmetricState {
 public:
  // InitializeSymmetric(protocol_name). Throws CryptoError.
  SymmetricState(Cipher cipher, std::string_view protocol_name);

  // Each throws CryptoError when libcrypto fails; decrypt_and_hash returns nothing on a failed tag
  // and then leaves h as it was.
  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  void mix_key_and_hash(ByteView input_key_material);
  Bytes encrypt_and_hash(ByteView plaintext);
  std::optional<Bytes> decrypt_and_hash(ByteView ciphertext);

  // Split(): the initiator's sending key first, then the responder's.
  struct Split {
    Key initiator_to_responder;
    Key responder_to_initiator;
  };
  Split split() const;

  const Digest& handshake_hash() const noexcept { return h_; }
  bool has_key() const noexcept { return cipher_state_.has_key(); }

 private:
  CipherState cipher_state_;
  Key chaining_key_;
  Digest h_{};
};

}  // namespace upload::seal
