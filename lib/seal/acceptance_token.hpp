// The tokens of a server's stateless acceptances. A server that checks a key accepts a handshake
// without keeping anything of it: the acceptance carries a token, and only the client's next
// message, which brings the acceptance back with the request and proves the key, commits a
// transfer. As a QUIC Retry token or a WireGuard cookie, the token is a MAC, under a secret
// known to the server alone, of what the acceptance answered (the client's address and its
// request), cut to a nonce's size: nobody else can make one, and one made for another address or
// request does not pass.
//
// The secret is replaced every TOKEN_EPOCH seconds and the one before it is still honoured, so
// that a token lives between one and two epochs: far longer than a client takes to answer its
// acceptance, far shorter than anyone would keep one. Secrets are wiped when they go.
#pragma once

#include "seal/secret.hpp"
#include "support/bytes.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::seal {

inline constexpr double TOKEN_EPOCH = 60.0;

class AcceptanceTokens {
 public:
  // Fresh secrets, their first epoch starting at `now` (monotonic seconds). Throws CryptoError
  // when the system's random source fails.
  explicit AcceptanceTokens(double now);

  // The token of an acceptance of what `bound` says, at `now`. Throws CryptoError.
  Nonce issue(double now, ByteView bound);
  // True when `token` is one that issue() gave for `bound` in this epoch or the one before, in a
  // time that does not tell how much of a guess was right. Throws CryptoError.
  bool honours(double now, ByteView bound, const Nonce& token);

 private:
  void rotate(double now);

  Key current_;
  Key previous_;
  double epoch_start_;
};

}  // namespace upload::seal
