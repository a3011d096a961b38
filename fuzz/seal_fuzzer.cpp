// Arbitrary bytes where the sealing layer reads the network: as the payload of a request to seal
// and as handshake message 1 to a responder, as message 2 to an initiator, and as a sealed packet
// to an opener with fixed keys. Invariants: nothing crashes or throws, and whatever opens is
// exactly what our sealer makes of that plaintext under that number and header (so it was sealed
// with our key).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "seal/acceptance_token.hpp"
#include "seal/noise_handshake.hpp"
#include "seal/opener.hpp"
#include "seal/sealed_session.hpp"
#include "seal/sealer.hpp"
#include "seal/sealing_handshake.hpp"
#include "wire/sealed_frame.hpp"
#include "wire/wire_grammar.hpp"

namespace {

using namespace upload::seal;
using upload::Bytes;
using upload::ByteView;

Key fixed_key(std::byte fill) {
  Key key;
  for (std::byte& b : key.bytes()) b = fill;
  return key;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ByteView input(reinterpret_cast<const std::byte*>(data), size);
  const std::uint8_t selector = data[0];
  const ByteView rest = input.subspan(1);
  const Protocol protocol{(selector & 2) != 0 ? Pattern::nn_psk0 : Pattern::nn,
                          (selector & 4) != 0 ? Cipher::aes_gcm : Cipher::chacha_poly};
  const std::optional<Key> psk = protocol.pattern == Pattern::nn_psk0
                                     ? std::optional<Key>(fixed_key(std::byte{7}))
                                     : std::nullopt;
  const PrivateKey ephemeral = fixed_key(std::byte{9});
  switch (selector % 8 % 2 + (selector >= 128 ? 2 : 0)) {
    case 0: {
      // The payload of a request to seal, as a server with a key reads it before it keeps
      // anything: its parts add up to it and are put back the same, and neither the token's check
      // nor the key's proof fails on any of them.
      if (const auto parts = upload::parse_seal_request(rest)) {
        check(4 + parts->request.size() + parts->acceptance.size() + parts->message.size() ==
              rest.size());
        if (rest.size() <= upload::MAX_PAYLOAD) {
          const Bytes again =
              upload::create_seal_request(parts->request, parts->acceptance, parts->message);
          check(std::equal(rest.begin(), rest.end(), again.begin() + upload::HEADER_SIZE,
                           again.end()));
        }
        AcceptanceTokens tokens(0.0);
        const upload::Nonce token{};
        check(!tokens.honours(0.0, parts->request, token) ||
              tokens.issue(0.0, parts->request) == token);
        (void)proves_key(upload::seal_prologue(parts->request, parts->acceptance),
                         fixed_key(std::byte{7}), parts->message);
      }
      HandshakeState responder({protocol, Role::responder, {}, psk, ephemeral});
      if (responder.read_message(rest)) {
        responder.write_message({});
        (void)responder.split();
      } else {
        check(responder.step() == HandshakeState::Step::failed);
      }
      break;
    }
    case 1: {
      HandshakeState initiator({protocol, Role::initiator, {}, psk, ephemeral});
      initiator.write_message({});
      if (initiator.read_message(rest)) (void)initiator.split();
      break;
    }
    default: {
      if ((selector & 8) != 0) {
        // A whole datagram to a sealed transfer's receiving end: whatever opens is a packet our
        // own end sealed, and whatever does not is counted once.
        TransportKeys keys;
        keys.cipher = protocol.cipher;
        keys.send = fixed_key(std::byte{5});
        keys.receive = fixed_key(std::byte{5});
        SealedSession session(keys, 4);
        Bytes out(rest.size());
        const std::optional<std::size_t> opened = session.open(rest, out);
        if (opened) {
          SealedSession twin(keys, 4);
          Bytes again(*opened + SEALING_OVERHEAD);
          const auto number = upload::parse_sealed_header(rest);
          check(number.has_value());
          // The twin seals from 0: only a datagram numbered 0 can be compared byte for byte.
          if (*number == 0) {
            again.resize(twin.seal(ByteView(out).first(*opened), {}, again));
            check(again == Bytes(rest.begin(), rest.end()));
          }
        } else {
          check(session.dropped() == 1);
        }
        break;
      }
      // 8 bytes of packet number, 1 byte of header length, the header, then the sealed bytes.
      if (rest.size() < 9) return 0;
      std::uint64_t pn = 0;
      for (int i = 0; i < 8; ++i) pn = pn << 8 | static_cast<std::uint64_t>(rest[i]);
      const std::size_t ad_size =
          std::min<std::size_t>(static_cast<std::size_t>(rest[8]), rest.size() - 9);
      const ByteView ad = rest.subspan(9, ad_size);
      const ByteView sealed = rest.subspan(9 + ad_size);
      if (sealed.size() > 65535 + TAG_SIZE) return 0;
      constexpr std::uint64_t PER_KEY = 4;
      Opener opener(protocol.cipher, fixed_key(std::byte{5}), PER_KEY);
      Bytes out(sealed.size());
      const std::optional<std::size_t> opened = opener.open(pn, ad, sealed, out);
      if (opened) {
        Sealer sealer(protocol.cipher, fixed_key(std::byte{5}), PER_KEY);
        Bytes again(*opened + TAG_SIZE);
        sealer.seal(pn, ad, ByteView(out).first(*opened), again);
        check(again == Bytes(sealed.begin(), sealed.end()));
      } else {
        check(opener.drops().total() == 1);
      }
      break;
    }
  }
  return 0;
}
