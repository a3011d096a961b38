#include "seal/acceptance_token.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "seal/hash.hpp"
#include "seal/random.hpp"

namespace upload::seal {
namespace {

constexpr std::string_view TOKEN_LABEL = "upload acceptance token 1";

void fill_secret(Key& key) {
  auto bytes = key.bytes();
  fill_random(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
}

Nonce token_of(const Key& secret, ByteView bound) {
  const Key mac = hmac_sha256(secret.bytes(), as_bytes(TOKEN_LABEL), bound);
  Nonce token{};
  std::transform(mac.bytes().begin(), mac.bytes().begin() + token.size(), token.begin(),
                 [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
  return token;
}

bool same_token(const Nonce& a, const Nonce& b) noexcept {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

AcceptanceTokens::AcceptanceTokens(double now) : epoch_start_(now) {
  fill_secret(current_);
  fill_secret(previous_);
}

Nonce AcceptanceTokens::issue(double now, ByteView bound) {
  rotate(now);
  return token_of(current_, bound);
}

bool AcceptanceTokens::honours(double now, ByteView bound, const Nonce& token) {
  rotate(now);
  // Both compared, whichever matches: the time taken tells nothing of which epoch it was.
  const bool current = same_token(token_of(current_, bound), token);
  const bool previous = same_token(token_of(previous_, bound), token);
  return current || previous;
}

void AcceptanceTokens::rotate(double now) {
  if (now - epoch_start_ < TOKEN_EPOCH) return;
  if (now - epoch_start_ < 2 * TOKEN_EPOCH) {
    previous_ = current_;
  } else {
    // Idle for two epochs or more: no token of the last secret may still be honoured either.
    fill_secret(previous_);
  }
  fill_secret(current_);
  epoch_start_ = now;
}

}  // namespace upload::seal
