#include "seal/sha256.hpp"

// The one-call-per-step interface that OpenSSL 3 marks deprecated is the only one whose state
// can be saved and restored; it runs the same assembly as the EVP interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>
#include <optional>

#include "seal/crypto_error.hpp"

namespace upload {
namespace {

void put_u32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | static_cast<std::uint32_t>(at[3]);
}

constexpr std::size_t kWords = 8;
constexpr std::size_t kBlock = SHA256_CBLOCK;
// The chaining words, the two halves of the bit count and the pending count, then the block.
constexpr std::size_t kCounters = 3;
static_assert(Sha256::STATE_SIZE == (kWords + kCounters) * 4 + kBlock);

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<SHA256_CTX>()) {
  if (SHA256_Init(ctx_.get()) != 1) seal::throw_crypto_error("no se pudo iniciar SHA-256");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) {
  if (!bytes.empty()) SHA256_Update(ctx_.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  SHA256_Final(digest.data(), ctx_.get());
  SHA256_Init(ctx_.get());
  return digest;
}

std::uint64_t Sha256::fed() const noexcept {
  return (static_cast<std::uint64_t>(ctx_->Nh) << 32 | ctx_->Nl) / 8;
}

Sha256::State Sha256::save() const noexcept {
  State out{};
  std::uint8_t* at = out.data();
  for (std::size_t i = 0; i < kWords; ++i, at += 4) put_u32(at, ctx_->h[i]);
  put_u32(at, ctx_->Nl);
  put_u32(at + 4, ctx_->Nh);
  put_u32(at + 8, ctx_->num);
  // The pending block is bytes, whatever the type of the array that holds them.
  std::memcpy(at + 12, ctx_->data, kBlock);
  return out;
}

std::optional<Sha256> Sha256::restore(const State& state, std::uint64_t fed) {
  if (fed > UINT64_MAX / 8) return std::nullopt;
  const std::uint8_t* at = state.data() + kWords * 4;
  const std::uint32_t nl = get_u32(at);
  const std::uint32_t nh = get_u32(at + 4);
  const std::uint32_t num = get_u32(at + 8);
  const std::uint64_t bits = fed * 8;
  if (nl != static_cast<std::uint32_t>(bits) || nh != static_cast<std::uint32_t>(bits >> 32) ||
      num != fed % kBlock) {
    return std::nullopt;
  }
  Sha256 hash;
  // Before its first whole block a hash still holds the starting words: a state of fewer bytes
  // with other words is no hash of them.
  if (fed < kBlock) {
    for (std::size_t i = 0; i < kWords; ++i) {
      if (hash.ctx_->h[i] != get_u32(state.data() + 4 * i)) return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < kWords; ++i) hash.ctx_->h[i] = get_u32(state.data() + 4 * i);
  hash.ctx_->Nl = nl;
  hash.ctx_->Nh = nh;
  hash.ctx_->num = num;
  std::memcpy(hash.ctx_->data, at + 12, kBlock);
  return hash;
}

}  // namespace upload
