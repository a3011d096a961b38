// The two AEADs Noise names, over libcrypto, with Noise's nonce encodings (section 12):
// ChaChaPoly is ChaCha20-Poly1305 with a nonce of 4 zero bytes then the 64-bit counter little
// endian; AESGCM is AES-256-GCM with 4 zero bytes then the counter big endian. Tags are 16 bytes
// and follow the ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "seal/secret.hpp"
#include "support/bytes.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace upload::seal {

enum class Cipher { chacha_poly, aes_gcm };

constexpr std::size_t TAG_SIZE = 16;
// Noise reserves the largest nonce for REKEY: no message is ever sealed with it.
constexpr std::uint64_t REKEY_NONCE = ~std::uint64_t{0};

// The cipher's name in a Noise protocol name: "ChaChaPoly" or "AESGCM".
std::string_view cipher_name(Cipher cipher) noexcept;

// One key in one direction, keyed once: each seal or open only sets the nonce on a context that
// lives as long as this object, so a packet costs one pass over its bytes and no allocation.
class Aead {
 public:
  enum class Direction { seal, open };

  // Throws CryptoError when libcrypto cannot make or key the context.
  Aead(Cipher cipher, const Key& key, Direction direction);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Replaces the key, reusing the context. Throws CryptoError.
  void rekey(const Key& key);

  // ENCRYPT(k, nonce, ad, plaintext): writes the ciphertext and its tag, plaintext.size() +
  // TAG_SIZE bytes, to the front of `out` and returns that size. `out` may be the very memory of
  // `plaintext` (sealing in place) but must not overlap it otherwise. Only for Direction::seal.
  // Throws std::invalid_argument when `out` is too small or the plaintext exceeds 65535 bytes,
  // std::logic_error on an opening object, CryptoError when libcrypto fails.
  std::size_t seal(std::uint64_t nonce, ByteView ad, ByteView plaintext, std::span<std::byte> out);
  // As above, for a plaintext that lies in two pieces, `head` then `tail` (a packet's header
  // kept by its sender and a payload left where the file's chunks hold it): each byte is still
  // read once, and nothing is joined first. `out` must not overlap either piece.
  std::size_t seal(std::uint64_t nonce, ByteView ad, ByteView head, ByteView tail,
                   std::span<std::byte> out);

  // DECRYPT(k, nonce, ad, sealed): on success writes sealed.size() - TAG_SIZE bytes of plaintext
  // to the front of `out` and returns that size. Returns nothing when `sealed` is shorter than a
  // tag or its tag does not authenticate it under this key, nonce and `ad`; whatever had been
  // written to `out` is then wiped. `out` may be the memory of `sealed` (opening in place).
  // Only for Direction::open. Throws std::invalid_argument when `out` is too small or `sealed`
  // exceeds 65535 + TAG_SIZE bytes, std::logic_error on a sealing object, CryptoError when
  // libcrypto fails for a reason other than the tag.
  std::optional<std::size_t> open(std::uint64_t nonce, ByteView ad, ByteView sealed,
                                  std::span<std::byte> out);

  Cipher cipher() const noexcept { return cipher_; }

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
  };
  void set_nonce(std::uint64_t nonce);

  Cipher cipher_;
  Direction direction_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

// Noise's REKEY(k): the first 32 bytes of ENCRYPT(k, 2^64-1, empty, 32 zero bytes).
// Throws CryptoError when libcrypto fails.
Key rekey(Cipher cipher, const Key& key);

}  // namespace upload::seal
