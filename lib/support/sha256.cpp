/*
 * Keeps an OpenSSL digest context initialised from construction on, so one object can hash several
 * streams in turn: update() any number of times, then finish(), which readies it for the next. A
 * moved-from object holds no context and must be assigned a new one before further use.
 */
#include "support/sha256.hpp"

#include <openssl/evp.h>

#include <optional>
#include <stdexcept>

namespace upload {
namespace {

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Also resets a context that was already used, which is why the constructor and finish() share it.
void init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("no se pudo iniciar SHA-256");
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Sha256::ContextFree::operator()(void* ctx) const noexcept { EVP_MD_CTX_free(as_ctx(ctx)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::runtime_error("no se pudo crear el contexto de SHA-256");
  // If this throws, the already constructed ctx_ still frees the context.
  init(as_ctx(ctx_.get()));
}

void Sha256::update(ByteView bytes) {
  // An empty view, whose data() may be null, leaves the stream unchanged.
  if (!bytes.empty()) EVP_DigestUpdate(as_ctx(ctx_.get()), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(as_ctx(ctx_.get()), digest.data(), &len);
  // A finalised context takes no more data until it is initialised again.
  init(as_ctx(ctx_.get()));
  return digest;
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<Sha256Digest> digest_from_hex(std::string_view hex) {
  Sha256Digest digest{};
  if (hex.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "7f" gives 7 << 4 | 15, which is 0x7F.
    digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return digest;
}

}  // namespace upload
