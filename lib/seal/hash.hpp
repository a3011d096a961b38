// SHA-256 and the keyed functions Noise builds on it: HMAC-SHA256 and Noise's HKDF, which is
// RFC 5869's with an empty info and outputs chained by hand (Noise section 4.3).
#pragma once

#include <array>
#include <cstddef>

#include "seal/secret.hpp"
#include "support/bytes.hpp"

namespace upload::seal {

constexpr std::size_t HASH_SIZE = 32;
using Digest = std::array<std::byte, HASH_SIZE>;

// SHA-256 of `first` followed by `second` (Noise hashes h || data without building it).
// Throws CryptoError when libcrypto fails.
Digest sha256(ByteView first, ByteView second = {});

// HMAC-SHA256 of `first` followed by `second` under `key`, as a secret: every HMAC that Noise
// computes is a key or an input to one. Throws CryptoError when libcrypto fails.
Key hmac_sha256(ByteView key, ByteView first, ByteView second = {});

// Noise's HKDF(chaining_key, input_key_material) with two and with three outputs.
// Throws CryptoError when libcrypto fails.
struct Hkdf2 {
  Key first;
  Key second;
};
struct Hkdf3 {
  Key first;
  Key second;
  Key third;
};
Hkdf2 hkdf2(ByteView chaining_key, ByteView input_key_material);
Hkdf3 hkdf3(ByteView chaining_key, ByteView input_key_material);

}  // namespace upload::seal
