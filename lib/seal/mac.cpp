#include "seal/mac.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>

#include "seal/hash.hpp"

namespace upload {

Sha256Digest hmac_sha256(ByteView key, std::string_view message) {
  // A MAC that goes on the wire is no secret: it leaves the wiped Key for a plain digest.
  const seal::Key mac = seal::hmac_sha256(key, as_bytes(message));
  Sha256Digest out{};
  static_assert(seal::Key::SIZE == std::tuple_size_v<Sha256Digest>);
  std::transform(mac.bytes().begin(), mac.bytes().end(), out.begin(),
                 [](std::byte b) { return static_cast<std::uint8_t>(b); });
  return out;
}

bool same_mac(const Sha256Digest& a, const Sha256Digest& b) noexcept {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace upload
