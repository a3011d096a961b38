// Curve25519 Diffie-Hellman (RFC 7748) over libcrypto's EVP_PKEY_X25519, with keys as Noise
// carries them: 32 raw bytes each.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "seal/secret.hpp"

namespace upload::seal {

constexpr std::size_t DH_SIZE = 32;
using PublicKey = std::array<std::byte, DH_SIZE>;
using PrivateKey = Secret<DH_SIZE>;

struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key;
};

// A fresh key pair from libcrypto's random source. Throws CryptoError.
KeyPair generate_key_pair();

// The key pair whose private half is `private_key` (published test vectors fix the ephemeral
// keys this way). Throws CryptoError.
KeyPair key_pair_from(const PrivateKey& private_key);

// DH(private_key, peer): the shared secret. Returns nothing when the peer's key cannot give one
// (a point of small order gives the all-zero secret, which libcrypto refuses): the key came from
// the network, so this is a failed handshake and not an error. Throws CryptoError when libcrypto
// fails otherwise (no memory).
std::optional<Secret<DH_SIZE>> dh(const PrivateKey& private_key, const PublicKey& peer);

}  // namespace upload::seal
