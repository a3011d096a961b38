// The one exception of the layer: libcrypto could not do what was asked (no memory, an algorithm
// missing from the build). A packet or handshake message that fails authentication is not one:
// those come from the network and are reported as values.
#pragma once

#include <stdexcept>
#include <string_view>

namespace upload::seal {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws CryptoError("{what}: {libcrypto's queued error text}") and empties libcrypto's error
// queue of this thread, so that no stale entry is blamed on a later call.
[[noreturn]] void throw_crypto_error(std::string_view what);

}  // namespace upload::seal
