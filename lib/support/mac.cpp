/*
 * Wraps libcrypto calls and turns their failure returns into exceptions, so a caller never goes on
 * with a MAC or random bytes that were not produced.
 */
#include "support/mac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace upload {

Sha256Digest hmac_sha256(ByteView key, std::string_view message) {
  Sha256Digest mac{};
  unsigned int length = 0;
  // The key size is passed as an int, so it must not exceed INT_MAX.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
           &length) == nullptr ||
      length != mac.size()) {
    throw std::runtime_error("no se pudo calcular el HMAC-SHA256");
  }
  return mac;
}

bool same_mac(const Sha256Digest& a, const Sha256Digest& b) noexcept {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void fill_random(std::span<std::uint8_t> out) {
  // Only 1 means success; 0 and -1 both end in the exception.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("no se pudieron obtener bytes aleatorios");
  }
}

}  // namespace upload
