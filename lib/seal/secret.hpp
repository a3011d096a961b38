// Fixed-size secrets (keys, chaining keys, private halves of key pairs) whose bytes are wiped
// with OPENSSL_cleanse whenever a copy goes, so that no key outlives its use in freed memory.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace upload::seal {

// Overwrites `bytes` with zeros in a way the compiler may not drop as a dead store.
inline void wipe(std::span<std::byte> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

template <std::size_t N>
class Secret {
 public:
  // All zero bytes: Noise's empty key is told apart by the holder (std::optional), never by value.
  Secret() noexcept = default;
  explicit Secret(std::span<const std::byte, N> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  Secret(const Secret&) noexcept = default;
  Secret& operator=(const Secret&) noexcept = default;
  ~Secret() { wipe(bytes_); }

  std::span<std::byte, N> bytes() noexcept { return bytes_; }
  std::span<const std::byte, N> bytes() const noexcept { return bytes_; }
  const unsigned char* data() const noexcept {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }

  static constexpr std::size_t SIZE = N;

 private:
  std::array<std::byte, N> bytes_{};
};

// Every symmetric key of the layer: ChaCha20-Poly1305 and AES-256-GCM both take 32 bytes, and
// Noise truncates SHA-256's outputs to nothing (HASHLEN is 32 as well).
using Key = Secret<32>;

}  // namespace upload::seal
