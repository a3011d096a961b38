/*
 * Fills a caller's buffer from libcrypto's generator and turns a failed request into an exception.
 */
#include "seal/random.hpp"

#include <openssl/rand.h>

#include "seal/crypto_error.hpp"

namespace upload {

void fill_random(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    seal::throw_crypto_error("no se pudieron obtener bytes aleatorios");
  }
}

}  // namespace upload
