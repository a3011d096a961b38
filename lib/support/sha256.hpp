// SHA-256 of a byte stream fed in pieces, through OpenSSL's libcrypto (its assembly uses the
// CPU's SHA extensions where they exist, several times faster than portable code).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/bytes.hpp"

namespace upload {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  // Throws std::runtime_error when libcrypto cannot set up a context.
  Sha256();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;

  void update(ByteView bytes);
  // The digest of everything fed so far; the stream then starts again from empty.
  Sha256Digest finish();

 private:
  struct ContextFree {
    void operator()(void* ctx) const noexcept;
  };
  std::unique_ptr<void, ContextFree> ctx_;
};

// The digest as 64 lower-case hexadecimal digits, as sha256sum prints it.
std::string to_hex(const Sha256Digest& digest);
// The digest of 64 hexadecimal digits (either case), or nothing.
std::optional<Sha256Digest> digest_from_hex(std::string_view hex);

}  // namespace upload
