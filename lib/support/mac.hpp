// Keyed hashes for authenticating a sender: HMAC-SHA256 through OpenSSL's libcrypto, a
// comparison whose time does not tell how much of a guess was right, and random bytes for
// nonces.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "support/bytes.hpp"
#include "support/sha256.hpp"

namespace upload {

// HMAC-SHA256 of `message` under `key`. Throws std::runtime_error when libcrypto fails.
Sha256Digest hmac_sha256(ByteView key, std::string_view message);

// True when `a` and `b` are equal, in a time that does not depend on where they differ.
bool same_mac(const Sha256Digest& a, const Sha256Digest& b) noexcept;

// Fills `out` from the system's cryptographic random source. Throws std::runtime_error when it
// cannot.
void fill_random(std::span<std::uint8_t> out);

}  // namespace upload
