#include "wire/wire_grammar.hpp"

#include <algorithm>
#include <charconv>

#include "wire/sequence.hpp"

namespace upload {
namespace {

constexpr std::string_view kClaimPrefix = "SHA256|";

// A decimal count with no sign, no spaces and no leading zeros (but "0").
std::optional<std::uint64_t> parse_count(std::string_view text) noexcept {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next "|"-separated field of `rest`, taken off it; nothing when no "|" follows it.
std::optional<std::string_view> take_field(std::string_view& rest) noexcept {
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view field = rest.substr(0, bar);
  rest.remove_prefix(bar + 1);
  return field;
}

// The window an acceptance's `seq` names: none below WINDOW_SIZE, at most MAX_WINDOW.
std::optional<std::size_t> offered_window(std::uint16_t seq) noexcept {
  if (seq < WINDOW_SIZE) return std::nullopt;
  return std::min<std::size_t>(seq, MAX_WINDOW);
}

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

Bytes create_handshake_ack(bool offer_verification, std::optional<std::size_t> window,
                           bool offer_continuation) {
  if (!offer_verification) return build_packet(0, HANDSHAKE_ACK_NUMBER, FLAG_ACK, ByteView{});
  const std::size_t seq = window ? std::clamp(*window, WINDOW_SIZE, MAX_WINDOW) : 0;
  return build_packet(static_cast<std::uint16_t>(seq), HANDSHAKE_ACK_NUMBER, FLAG_ACK,
                      as_bytes(offer_continuation ? CONTINUE_OFFER : VERIFY_OFFER));
}

std::optional<VerifyOffer> verify_offer(const PacketView& reply) noexcept {
  if (!is_ack(reply) || is_error(reply)) return std::nullopt;
  const std::string_view offer = as_text(reply.payload);
  const bool continuation = offer == CONTINUE_OFFER;
  if (offer != VERIFY_OFFER && !continuation) return std::nullopt;
  return VerifyOffer{offered_window(reply.seq), continuation};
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

Bytes create_continue_request(std::string_view filename, std::string_view protocol,
                              const FileClaim& whole) {
  const std::string fields = std::to_string(whole.size) + "|" + to_hex(whole.digest) + "|" +
                             std::string(protocol) + "|" + std::string(filename);
  return create_handshake_packet(CONTINUE_OPERATION, fields);
}

std::optional<ContinueRequest> parse_continue_request(ByteView payload) {
  std::string_view rest = as_text(payload);
  if (!is_valid_utf8(rest)) return std::nullopt;
  const auto operation = take_field(rest);
  if (!operation || *operation != CONTINUE_OPERATION) return std::nullopt;
  const auto size = take_field(rest);
  const auto hex = take_field(rest);
  const auto protocol = take_field(rest);
  if (!size || !hex || !protocol) return std::nullopt;
  const auto count = parse_count(*size);
  const auto digest = digest_from_hex(*hex);
  if (!count || !digest) return std::nullopt;
  ContinueRequest out;
  out.request.operation = UPLOAD_OPERATION;
  out.request.filename = rest;
  out.request.protocol = protocol->empty() ? DEFAULT_PROTOCOL : *protocol;
  out.whole = {*count, *digest};
  return out;
}

Bytes create_continue_ack(std::uint64_t offset, std::optional<std::size_t> window) {
  const std::size_t seq = window ? std::clamp(*window, WINDOW_SIZE, MAX_WINDOW) : 0;
  const std::string text = std::string(CONTINUE_OPERATION) + "|" + std::to_string(offset);
  return build_packet(static_cast<std::uint16_t>(seq), HANDSHAKE_ACK_NUMBER, FLAG_ACK,
                      as_bytes(text));
}

std::optional<ContinueAcceptance> continue_acceptance(const PacketView& reply) noexcept {
  if (!is_ack(reply) || is_error(reply) || is_fin(reply) || reply.ack != HANDSHAKE_ACK_NUMBER) {
    return std::nullopt;
  }
  std::string_view rest = as_text(reply.payload);
  const auto operation = take_field(rest);
  if (!operation || *operation != CONTINUE_OPERATION) return std::nullopt;
  const auto offset = parse_count(rest);
  if (!offset) return std::nullopt;
  return ContinueAcceptance{*offset, offered_window(reply.seq)};
}

Bytes create_continuable_refusal(std::string_view text) {
  return build_packet(0, CONTINUABLE_MARK, FLAG_ERROR, as_bytes(text));
}

}  // namespace upload
