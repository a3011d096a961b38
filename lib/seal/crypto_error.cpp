/*
 * Turns the oldest error in libcrypto's queue into the text of the exception it throws, and
 * discards the queue's remaining entries before throwing.
 */
#include "seal/crypto_error.hpp"

#include <openssl/err.h>

#include <array>
#include <string>

namespace upload::seal {

void throw_crypto_error(std::string_view what) {
  std::string text(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += ": ";
    text += buffer.data();
  }
  ERR_clear_error();
  throw CryptoError(text);
}

}  // namespace upload::seal
