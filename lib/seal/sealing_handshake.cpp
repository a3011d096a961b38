#include "seal/sealing_handshake.hpp"

#include <array>

#include "seal/hash.hpp"

namespace upload::seal {
namespace {

constexpr std::string_view PSK_LABEL = "upload sealed transfer pre-shared key 1";
// Without a key, message 1 is the ephemeral key alone (32 bytes) and message 2 also carries a tag
// (48): padding message 1's payload to the same size keeps the server's answer no larger than
// the request, so that nobody can use the server to send more than was sent to it. With a key,
// message 1 carries a tag too.
constexpr std::size_t NN_PADDING = TAG_SIZE;

}  // namespace

Protocol sealing_protocol(bool keyed) noexcept {
  return {keyed ? Pattern::nn_psk0 : Pattern::nn, Cipher::aes_gcm};
}

Key pre_shared_key(ByteView key_file_bytes) {
  return hmac_sha256(key_file_bytes, as_bytes(PSK_LABEL));
}

SealInitiator::SealInitiator(ByteView prologue, const std::optional<Key>& psk)
    : state_({sealing_protocol(psk.has_value()), Role::initiator, prologue, psk, std::nullopt}) {
  const std::array<std::byte, NN_PADDING> padding{};
  message1_ = state_.write_message(psk ? ByteView{} : ByteView(padding));
}

std::optional<SealInitiator::Sealed> SealInitiator::read_message2(ByteView message2) {
  if (state_.step() != HandshakeState::Step::read_message2) return std::nullopt;
  std::optional<Bytes> payload = state_.read_message(message2);
  if (!payload) return std::nullopt;
  return Sealed{state_.split(), std::move(*payload)};
}

std::optional<Response> respond_to_seal(ByteView prologue, const std::optional<Key>& psk,
                                        ByteView message1, ByteView payload) {
  return respond({sealing_protocol(psk.has_value()), Role::responder, prologue, psk, std::nullopt},
                 message1, payload);
}

bool proves_key(ByteView prologue, const Key& psk, ByteView message1) {
  HandshakeState state({sealing_protocol(true), Role::responder, prologue, psk, std::nullopt});
  return state.read_message(message1).has_value();
}

}  // namespace upload::seal
