// Random bytes from the system's cryptographic source, for the secrets behind a keyed server's
// acceptance tokens.
#pragma once

#include <cstdint>
#include <span>

namespace upload {

// Fills `out` from the system's cryptographic random source. Throws seal::CryptoError (a
// std::runtime_error) when it cannot.
void fill_random(std::span<std::uint8_t> out);

}  // namespace upload
