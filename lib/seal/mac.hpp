// Keyed hashes for authenticating a sender: HMAC-SHA256 of a text, and a comparison whose time
// does not tell how much of a guess was right. In the program's namespace, where the client and
// the server name them; the HMAC is the one Noise uses (seal/hash.hpp).
#pragma once

#include <string_view>

#include "support/bytes.hpp"
#include "support/digest.hpp"

namespace upload {

// HMAC-SHA256 of `message` under `key`. Throws seal::CryptoError (a std::runtime_error) when
// libcrypto fails.
Sha256Digest hmac_sha256(ByteView key, std::string_view message);

// True when `a` and `b` are equal, in a time that does not depend on where they differ.
bool same_mac(const Sha256Digest& a, const Sha256Digest& b) noexcept;

}  // namespace upload
