/*
 * Seals and opens messages with ChaCha20-Poly1305 or AES-256-GCM through one OpenSSL context per
 * object, fixed to one direction when it is built. The constructor sets the cipher and nonce
 * length, then the key; each message then sets its nonce, feeds the associated data, feeds the
 * text and finishes with the tag. Since every call changes that shared context, one object must
 * not be used from two threads at once. A nonce must not be used twice to seal under the same key,
 * and keeping to that is left to the caller.
 */
#include "seal/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <stdexcept>

#include "seal/crypto_error.hpp"

namespace upload::seal {

namespace {

// Noise's bound on any message; a datagram is smaller still.
constexpr std::size_t MAX_PLAINTEXT = 65535;
constexpr int NONCE_SIZE = 12;

const EVP_CIPHER* evp_cipher(Cipher cipher) noexcept {
  return cipher == Cipher::chacha_poly ? EVP_chacha20_poly1305() : EVP_aes_256_gcm();
}

unsigned char* out_bytes(std::span<std::byte> out) noexcept {
  return reinterpret_cast<unsigned char*>(out.data());
}
const unsigned char* in_bytes(ByteView in) noexcept {
  return reinterpret_cast<const unsigned char*>(in.data());
}

}  // namespace

std::string_view cipher_name(Cipher cipher) noexcept {
  return cipher == Cipher::chacha_poly ? "ChaChaPoly" : "AESGCM";
}

void Aead::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

Aead::Aead(Cipher cipher, const Key& key, Direction direction)
    : cipher_(cipher), direction_(direction), ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw_crypto_error("no se pudo crear el contexto del cifrado");
  const int encrypt = direction_ == Direction::seal ? 1 : 0;
  // Cipher and nonce length go in before any key or nonce, because the length has to be settled
  // when a nonce is set.
  if (EVP_CipherInit_ex(ctx_.get(), evp_cipher(cipher_), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, NONCE_SIZE, nullptr) != 1) {
    throw_crypto_error("no se pudo preparar el cifrado");
  }
  rekey(key);
}

Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

// The null cipher and the -1 keep the cipher and direction already set, so the context is reused
// and only the key changes.
void Aead::rekey(const Key& key) {
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    throw_crypto_error("no se pudo poner la clave del cifrado");
  }
}

// Places the 64-bit counter in the 12-byte nonce, with four leading zero bytes: little-endian for
// ChaCha20-Poly1305, big-endian for AES-GCM. For nonce 0x0102, the first sets iv[4]=02 and
// iv[5]=01, the second iv[10]=01 and iv[11]=02. Both ends must agree on this layout or no tag will
// match.
void Aead::set_nonce(std::uint64_t nonce) {
  std::array<unsigned char, NONCE_SIZE> iv{};
  for (int i = 0; i < 8; ++i) {
    const auto byte = static_cast<unsigned char>(nonce >> (8 * i));
    if (cipher_ == Cipher::chacha_poly) {
      iv[4 + i] = byte;
    } else {
      iv[NONCE_SIZE - 1 - i] = byte;
    }
  }
  // The key stays; only the nonce (and the AEAD's running state) is reset.
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv.data(), -1) != 1) {
    throw_crypto_error("no se pudo poner el nonce del cifrado");
  }
}

std::size_t Aead::seal(std::uint64_t nonce, ByteView ad, ByteView plaintext,
                       std::span<std::byte> out) {
  return seal(nonce, ad, plaintext, {}, out);
}

std::size_t Aead::seal(std::uint64_t nonce, ByteView ad, ByteView head, ByteView tail,
                       std::span<std::byte> out) {
  if (direction_ != Direction::seal) throw std::logic_error("Aead::seal en un objeto que abre");
  const std::size_t size = head.size() + tail.size();
  // This bound also keeps the casts of the sizes to int below from overflowing.
  if (size > MAX_PLAINTEXT) throw std::invalid_argument("texto demasiado largo");
  if (ad.size() > INT_MAX) throw std::invalid_argument("datos asociados demasiado largos");
  if (out.size() < size + TAG_SIZE)
    throw std::invalid_argument("búfer de salida demasiado pequeño");
  set_nonce(nonce);
  int length = 0;
  int tail_length = 0;
  int final_length = 0;
  // Associated data goes in first, with a null output, so it is authenticated but not written. The
  // head call is made even for an empty head because it overwrites `length`, which the associated
  // data had set, and the tail is placed by it. With a head of 20 bytes and a tail of 1000, the
  // tail starts at 20 and the tag at 1020.
  if ((!ad.empty() && EVP_EncryptUpdate(ctx_.get(), nullptr, &length, in_bytes(ad),
                                        static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx_.get(), out_bytes(out), &length, in_bytes(head),
                        static_cast<int>(head.size())) != 1 ||
      (!tail.empty() && EVP_EncryptUpdate(ctx_.get(), out_bytes(out) + length, &tail_length,
                                          in_bytes(tail), static_cast<int>(tail.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx_.get(), out_bytes(out) + length + tail_length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_SIZE),
                          out_bytes(out) + size) != 1) {
    throw_crypto_error("no se pudo cifrar");
  }
  return size + TAG_SIZE;
}

// Misuse by the caller throws, while a message that is too short or fails authentication gives
// nullopt, so bad input from a peer is an ordinary result.
std::optional<std::size_t> Aead::open(std::uint64_t nonce, ByteView ad, ByteView sealed,
                                      std::span<std::byte> out) {
  if (direction_ != Direction::open) throw std::logic_error("Aead::open en un objeto que sella");
  if (sealed.size() > MAX_PLAINTEXT + TAG_SIZE) {
    throw std::invalid_argument("mensaje demasiado largo");
  }
  if (ad.size() > INT_MAX) throw std::invalid_argument("datos asociados demasiado largos");
  if (sealed.size() < TAG_SIZE) return std::nullopt;
  const std::size_t size = sealed.size() - TAG_SIZE;
  if (out.size() < size) throw std::invalid_argument("búfer de salida demasiado pequeño");
  // The tag is copied out first: opening in place overwrites the ciphertext, not the tag, but a
  // caller's `out` may end anywhere inside `sealed`.
  std::array<unsigned char, TAG_SIZE> tag{};
  std::copy_n(in_bytes(sealed) + size, TAG_SIZE, tag.begin());
  set_nonce(nonce);
  int length = 0;
  // This writes plaintext to `out` before anything is authenticated; it counts as genuine only
  // once the final call below has checked the tag.
  if ((!ad.empty() && EVP_DecryptUpdate(ctx_.get(), nullptr, &length, in_bytes(ad),
                                        static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(ctx_.get(), out_bytes(out), &length, in_bytes(sealed),
                        static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_SIZE),
                          tag.data()) != 1) {
    throw_crypto_error("no se pudo descifrar");
  }
  int final_length = 0;
  if (EVP_DecryptFinal_ex(ctx_.get(), out_bytes(out) + length, &final_length) != 1) {
    // A tag that does not match: nothing of the forged plaintext may reach the caller.
    OPENSSL_cleanse(out.data(), size);
    return std::nullopt;
  }
  return size;
}

// Derives the next key by encrypting 32 zero bytes under REKEY_NONCE, in place, and keeping the
// ciphertext without its tag. The old key cannot be worked out from the new one. No ordinary
// message may use that nonce: its known plaintext would reveal the same keystream, which is the
// new key.
Key rekey(Cipher cipher, const Key& key) {
  Aead aead(cipher, key, Aead::Direction::seal);
  std::array<std::byte, 32 + TAG_SIZE> block{};
  aead.seal(REKEY_NONCE, {}, std::span<const std::byte>(block.data(), 32), block);
  Key next(std::span<const std::byte, 32>(block.data(), 32));
  // The block still holds the new key in the clear, so it is wiped before the stack is reused.
  OPENSSL_cleanse(block.data(), block.size());
  return next;
}

}  // namespace upload::seal
