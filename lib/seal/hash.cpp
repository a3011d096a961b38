/*
 * Computes SHA-256 and HMAC-SHA256 over two byte ranges fed in turn, and builds Noise's key
 * derivation on the HMAC. hkdf2 and hkdf3 first condense their input into a temporary key, then
 * expand it with one HMAC call per output, each output feeding the next. A libcrypto failure
 * leaves through throw_crypto_error.
 */
#include "seal/hash.hpp"

#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "seal/crypto_error.hpp"

namespace upload::seal {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

const unsigned char* bytes_of(ByteView view) noexcept {
  return reinterpret_cast<const unsigned char*>(view.data());
}

const std::byte ONE{0x01};
const std::byte TWO{0x02};
const std::byte THREE{0x03};

}  // namespace

Digest sha256(ByteView first, ByteView second) {
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Digest digest{};
  unsigned int length = 0;
  // The chain stops at the first failing step, so a null context is never passed on to libcrypto.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) !=
          1 ||
      length != digest.size()) {
    throw_crypto_error("SHA-256 falló");
  }
  return digest;
}

Key hmac_sha256(ByteView key, ByteView first, ByteView second) {
  // One call on the concatenation would need a copy of secret bytes; HMAC's one-shot form takes a
  // single buffer, so the two parts go through a MAC context instead.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw_crypto_error("HMAC-SHA256 no está disponible");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so the fetched handle can go before the
  // null check, which then has nothing to release.
  EVP_MAC_free(mac);
  if (ctx == nullptr) throw_crypto_error("HMAC-SHA256 falló");
  const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> owner(ctx, &EVP_MAC_CTX_free);
  char digest_name[] = "SHA256";
  // A size of 0 makes libcrypto measure the name with strlen.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                               OSSL_PARAM_construct_end()};
  Key out;
  std::size_t length = 0;
  if (EVP_MAC_init(ctx, bytes_of(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx, bytes_of(first), first.size()) != 1 ||
      EVP_MAC_update(ctx, bytes_of(second), second.size()) != 1 ||
      EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.bytes().data()), &length,
                    out.bytes().size()) != 1 ||
      length != out.bytes().size()) {
    throw_crypto_error("HMAC-SHA256 falló");
  }
  return out;
}

Hkdf2 hkdf2(ByteView chaining_key, ByteView input_key_material) {
  const Key temp = hmac_sha256(chaining_key, input_key_material);
  Key first = hmac_sha256(temp.bytes(), ByteView(&ONE, 1));
  // The second output is HMAC(temp, first || 0x02): the previous output and a counter byte.
  Key second = hmac_sha256(temp.bytes(), first.bytes(), ByteView(&TWO, 1));
  return {first, second};
}

// For the same inputs the first two outputs equal hkdf2's; the third is HMAC(temp, second ||
// 0x03).
Hkdf3 hkdf3(ByteView chaining_key, ByteView input_key_material) {
  const Key temp = hmac_sha256(chaining_key, input_key_material);
  Key first = hmac_sha256(temp.bytes(), ByteView(&ONE, 1));
  Key second = hmac_sha256(temp.bytes(), first.bytes(), ByteView(&TWO, 1));
  Key third = hmac_sha256(temp.bytes(), second.bytes(), ByteView(&THREE, 1));
  return {first, second, third};
}

}  // namespace upload::seal
