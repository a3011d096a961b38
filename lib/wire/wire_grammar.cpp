#include "wire/wire_grammar.hpp"

#include <algorithm>
#include <charconv>

#include "wire/sequence.hpp"

namespace upload {
namespace {

constexpr std::string_view kClaimPrefix = "SHA256|";

}  // namespace

Bytes create_upload_handshake(std::string_view filename, std::string_view protocol) {
  return create_handshake_packet(UPLOAD_OPERATION, filename, protocol);
}

HandshakeParse parse_handshake(ByteView payload) {
  const std::string_view text = as_text(payload);
  if (!is_valid_utf8(text)) {
    return {std::nullopt, "Handshake inválido: el texto no es UTF-8 válido"};
  }
  const std::size_t first = text.find('|');
  if (first == std::string_view::npos) {
    return {std::nullopt, "Handshake inválido: se esperaba \"UPLOAD|nombre|protocolo\""};
  }
  const std::string_view operation = text.substr(0, first);
  if (operation != UPLOAD_OPERATION) {
    return {std::nullopt, "Operación no soportada: " + std::string(operation)};
  }
  const std::size_t last = text.rfind('|');
  HandshakeRequest request;
  request.operation = operation;
  if (last == first) {
    request.filename = text.substr(first + 1);
  } else {
    request.filename = text.substr(first + 1, last - first - 1);
    request.protocol = text.substr(last + 1);
  }
  // The client leaves the field out when it has no engine name; an empty field says the same.
  if (request.protocol.empty()) request.protocol = DEFAULT_PROTOCOL;
  return {std::move(request), {}};
}

Bytes create_handshake_ack(bool offer_verification, std::optional<std::size_t> window) {
  if (!offer_verification) return build_packet(0, HANDSHAKE_ACK_NUMBER, FLAG_ACK, ByteView{});
  const std::size_t seq = window ? std::clamp(*window, WINDOW_SIZE, MAX_WINDOW) : 0;
  return build_packet(static_cast<std::uint16_t>(seq), HANDSHAKE_ACK_NUMBER, FLAG_ACK,
                      as_bytes(VERIFY_OFFER));
}

std::optional<VerifyOffer> verify_offer(const PacketView& reply) noexcept {
  if (!is_ack(reply) || is_error(reply) || as_text(reply.payload) != VERIFY_OFFER) {
    return std::nullopt;
  }
  if (reply.seq < WINDOW_SIZE) return VerifyOffer{};
  return VerifyOffer{std::min<std::size_t>(reply.seq, MAX_WINDOW)};
}

std::string claim_text(const FileClaim& claim) {
  return std::string(kClaimPrefix) + std::to_string(claim.size) + "|" + to_hex(claim.digest);
}

Bytes create_claim_fin(const FileClaim& claim) {
  return build_packet(0, 0, FLAG_FIN, as_bytes(claim_text(claim)));
}

std::optional<FileClaim> parse_claim(const PacketView& fin) noexcept {
  std::string_view text = as_text(fin.payload);
  if (text.substr(0, kClaimPrefix.size()) != kClaimPrefix) return std::nullopt;
  text.remove_prefix(kClaimPrefix.size());
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  FileClaim claim;
  const char* first = text.data();
  const char* last = text.data() + bar;
  const auto [end, ec] = std::from_chars(first, last, claim.size);
  if (ec != std::errc() || end != last) return std::nullopt;
  const auto digest = digest_from_hex(text.substr(bar + 1));
  if (!digest) return std::nullopt;
  claim.digest = *digest;
  return claim;
}

Bytes create_claim_confirmation(const FileClaim& claim) {
  return build_packet(0, FIN_ACK_NUMBER, FLAG_ACK | FLAG_FIN, as_bytes(claim_text(claim)));
}

bool confirms(const PacketView& reply, const FileClaim& claim) noexcept {
  if (!is_ack(reply) || !is_fin(reply) || is_error(reply)) return false;
  const auto echoed = parse_claim(reply);
  return echoed && *echoed == claim;
}

}  // namespace upload
