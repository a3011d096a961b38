/*
 * Makes X25519 key pairs and computes shared secrets through libcrypto's EVP interface. Both ways
 * to a key pair end in key_pair_from(), which derives the public half from the private one. In
 * dh(), failures to load keys or set up the context throw, while a failure once the peer's key is
 * involved gives an empty result, so the caller can tell the two apart. Smart pointers free the
 * libcrypto objects on every path.
 */
#include "seal/x25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "seal/crypto_error.hpp"

namespace upload::seal {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Pkey private_pkey(const PrivateKey& private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), DH_SIZE));
  if (!key) throw_crypto_error("no se pudo cargar la clave privada X25519");
  return key;
}

}  // namespace

KeyPair generate_key_pair() {
  const PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw_crypto_error("no se pudo generar un par de claves X25519");
  }
  // Takes ownership of the generated key, so it is freed even if reading it out throws.
  const Pkey key(raw);
  PrivateKey private_key;
  // In and out: the buffer's capacity going in, the bytes written coming out, hence the check
  // against DH_SIZE after the call.
  std::size_t length = DH_SIZE;
  if (EVP_PKEY_get_raw_private_key(
          key.get(), reinterpret_cast<unsigned char*>(private_key.bytes().data()), &length) != 1 ||
      length != DH_SIZE) {
    throw_crypto_error("no se pudo leer la clave privada X25519");
  }
  return key_pair_from(private_key);
}

KeyPair key_pair_from(const PrivateKey& private_key) {
  const Pkey key = private_pkey(private_key);
  KeyPair pair{private_key, {}};
  std::size_t length = DH_SIZE;
  if (EVP_PKEY_get_raw_public_key(
          key.get(), reinterpret_cast<unsigned char*>(pair.public_key.data()), &length) != 1 ||
      length != DH_SIZE) {
    throw_crypto_error("no se pudo calcular la clave pública X25519");
  }
  return pair;
}

std::optional<Secret<DH_SIZE>> dh(const PrivateKey& private_key, const PublicKey& peer) {
  const Pkey own = private_pkey(private_key);
  const Pkey theirs(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(peer.data()), DH_SIZE));
  // X25519 accepts any 32 bytes as a public key, so a failure here does not come from the peer's
  // choice of bytes.
  if (!theirs) throw_crypto_error("no se pudo cargar la clave pública X25519");
  const PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) {
    throw_crypto_error("no se pudo preparar el acuerdo X25519");
  }
  if (EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) {
    // Empties libcrypto's error queue, since this outcome is reported by the return value and a
    // leftover entry could be mistaken for the cause of a later failure.
    ERR_clear_error();
    return std::nullopt;
  }
  Secret<DH_SIZE> shared;
  std::size_t length = DH_SIZE;
  // libcrypto refuses an all-zero result, which a low-order peer key produces whatever the private
  // key; such a peer therefore gets nothing rather than a predictable secret.
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(shared.bytes().data()),
                      &length) != 1 ||
      length != DH_SIZE) {
    ERR_clear_error();
    return std::nullopt;
  }
  return shared;
}

}  // namespace upload::seal
