// The handshake that seals a transfer between our two ends, as the client and the server run it:
// which Noise protocol, the pre-shared key a key file gives, and each end's step.
//
//   client                                      server
//   HANDSHAKE (SEAL_MARK) message 1: -> [psk,] e    (the client's ephemeral key; with a key,
//                                                    already under the psk: a wrong key fails here)
//   ACK (SEAL_MARK) message 2: <- e, ee              (the server's ephemeral key, and the
//                                                    acceptance that counts, encrypted)
//
// Both ends then split the keys of the transport phase; every packet after that is sealed. The
// prologue binds the request and its acceptance (wire/wire_grammar.hpp, seal_prologue()).
#pragma once

#include <optional>

#include "seal/noise_handshake.hpp"
#include "support/bytes.hpp"

namespace upload::seal {

// NN without a key, NNpsk0 with one; AES-256-GCM, which the CPU's AES instructions make about
// twice as fast as ChaCha20-Poly1305 on the machines we measured; SHA-256.
Protocol sealing_protocol(bool keyed) noexcept;

// The pre-shared key that a key file's bytes give: HMAC-SHA256 under them of a fixed label, so
// that a key file of any length gives the 32 bytes Noise takes. Throws CryptoError.
Key pre_shared_key(ByteView key_file_bytes);

// The client's side: message 1 at once, then message 2 read once.
class SealInitiator {
 public:
  // Throws CryptoError when libcrypto fails.
  SealInitiator(ByteView prologue, const std::optional<Key>& psk);

  // Message 1, the same for every attempt: a server that lost its answer answers it again.
  const Bytes& message1() const noexcept { return message1_; }
  // The transport keys and what message 2 carried, or nothing when message 2 does not
  // authenticate (another server, a wrong key, an altered request or acceptance). Once only.
  struct Sealed {
    TransportKeys keys;
    Bytes payload;
  };
  std::optional<Sealed> read_message2(ByteView message2);

 private:
  HandshakeState state_;
  Bytes message1_;
};

// The server's side in one step, keeping nothing between the client's message and its answer:
// message 2, carrying `payload` encrypted, and the keys; or nothing when message 1 does not
// authenticate (with a key: a client without it). Throws CryptoError.
std::optional<Response> respond_to_seal(ByteView prologue, const std::optional<Key>& psk,
                                        ByteView message1, ByteView payload);

// True when message 1 authenticates under `psk`: the client holds the key and answers the
// acceptance the prologue names. Reads without answering, so that a server can judge a client
// before it commits anything to it. Throws CryptoError.
bool proves_key(ByteView prologue, const Key& psk, ByteView message1);

}  // namespace upload::seal
