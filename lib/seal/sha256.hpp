// SHA-256 of a byte stream fed in pieces, through OpenSSL's libcrypto (its assembly uses the
// CPU's SHA extensions where they exist, several times faster than portable code).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "support/bytes.hpp"
#include "support/digest.hpp"

struct SHA256state_st;

// In the program's namespace rather than seal's: the files, the server and the client name it so;
// it lives here because it is crypto.
namespace upload {

class Sha256 {
 public:
  // The bytes of a saved state: the eight chaining words, the bit count and the block not yet
  // compressed.
  static constexpr std::size_t STATE_SIZE = 108;
  using State = std::array<std::uint8_t, STATE_SIZE>;

  // Throws seal::CryptoError (a std::runtime_error) when libcrypto fails.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(ByteView bytes);
  // The digest of everything fed so far; the stream then starts again from empty.
  Sha256Digest finish();

  // How many bytes were fed since the start.
  std::uint64_t fed() const noexcept;
  // The state after everything fed so far, to be taken up again by restore(), in this process
  // or another: a hash that goes on where an earlier run of the program stopped.
  State save() const noexcept;
  // The hash in the `state` that save() gave after `fed` bytes; nothing when the state does not
  // describe a hash of exactly `fed` bytes.
  static std::optional<Sha256> restore(const State& state, std::uint64_t fed);

 private:
  std::unique_ptr<SHA256state_st> ctx_;
};

}  // namespace upload
