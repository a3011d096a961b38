/*
 * Writes and reads the texts and header marks with which two ends agree on an upload, continue
 * one, turn on sealing and compare a file's size and digest at the end. The writers lay out the
 * payload and leave header and checksum to build_packet; the readers work on a packet already
 * decoded and refuse it when a part does not fit. Choices that need no text ride in header
 * numbers, the window in `seq` and marks in `ack`. No state is kept between calls, so the writer
 * and the reader of a message have to change together.
 */
#include "wire/wire_grammar.hpp"

#include <algorithm>
#include <charconv>
#include <span>

#include "support/errors.hpp"
#include "wire/sequence.hpp"

namespace upload {
namespace {

// claim_text writes this prefix and parse_claim strips it by its length, so a change here alters
// both sides of the claim.
constexpr std::string_view kClaimPrefix = "SHA256|";

// A decimal count with no sign, no spaces and no leading zeros (but "0").
std::optional<std::uint64_t> parse_count(std::string_view text) noexcept {
  // Zero is the one count that may start with 0: "0" passes and "007" does not, which leaves one
  // spelling per number.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" leaves `end` short of the
  // text's end; a value past 64 bits, such as 18446744073709551616, is reported through `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next "|"-separated field of `rest`, taken off it; nothing when no "|" follows it.
std::optional<std::string_view> take_field(std::string_view& rest) noexcept {
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view field = rest.substr(0, bar);
  // The bar goes too: "a|b|c" gives "a" and leaves "b|c". Without a bar `rest` stays as it was.
  rest.remove_prefix(bar + 1);
  return field;
}

// Two digits per byte, high half first and in lower case, the one form read_lower_hex accepts:
// 0xA3 becomes "a3".
std::string nonce_hex(const Nonce& nonce) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : nonce) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// `hex` read into `out`, lower case only, as the server writes what it sends: one spelling per
// value, so that what a client acts on is exactly what the server put on the wire.
bool read_lower_hex(std::string_view hex, std::span<std::uint8_t> out) noexcept {
  // Settling the exact length first keeps both indexes in the loop inside `hex`.
  if (hex.size() != 2 * out.size()) return false;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    // The bytes before a bad digit are already in `out` by now, so a caller must discard `out` on
    // false, as the two functions below do.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<Nonce> nonce_from_hex(std::string_view hex) noexcept {
  Nonce nonce{};
  if (!read_lower_hex(hex, nonce)) return std::nullopt;
  return nonce;
}

std::optional<Sha256Digest> prefix_from_hex(std::string_view hex) noexcept {
  Sha256Digest prefix{};
  if (!read_lower_hex(hex, prefix)) return std::nullopt;
  return prefix;
}

// "|{nonce}" after an offer or an acceptance, when there is a nonce.
std::string nonce_suffix(const std::optional<Nonce>& nonce) {
  return nonce ? "|" + nonce_hex(*nonce) : std::string();
}

// `text` split into what comes before a final "|{nonce}" and the nonce; the whole text and no
// nonce when it does not end so; nothing when a bar is followed by something that is no nonce.
struct WithNonce {
  std::string_view head;
  std::optional<Nonce> nonce;
};
// `head_bars` is the number of bars the text before the nonce has of its own. With 0, "word" comes
// back whole, "word|" plus 16 hex digits is split, and "word|x" gives nothing.
std::optional<WithNonce> split_nonce(std::string_view text, std::size_t head_bars) noexcept {
  std::size_t bars = 0;
  for (const char c : text) bars += c == '|' ? 1 : 0;
  if (bars == head_bars) return WithNonce{text, std::nullopt};
  if (bars != head_bars + 1) return std::nullopt;
  const std::size_t bar = text.rfind('|');
  const auto nonce = nonce_from_hex(text.substr(bar + 1));
  if (!nonce) return std::nullopt;
  return WithNonce{text.substr(0, bar), nonce};
}

// The window an acceptance's `seq` names: none below WINDOW_SIZE, at most MAX_WINDOW.
std::optional<std::size_t> offered_window(std::uint16_t seq) noexcept {
  // A `seq` of 15 or less, 0 included, offers no window; 16 gives 16, and 20000 is cut to 16384.
  if (seq < WINDOW_SIZE) return std::nullopt;
  return std::min<std::size_t>(seq, MAX_WINDOW);
}

}  // namespace

namespace {

// `packet`, a HANDSHAKE, with the mark of a client with a key in its `ack` field.
Bytes marked(Bytes packet, bool keyed) {
  if (!keyed) return packet;
  // `packet` must be well formed, since the result is used unchecked. The packet is built anew
  // because the checksum covers `ack`; `p->payload` points into `packet`, which outlives that
  // call.
  const auto p = parse_packet_view(packet);
  return build_packet(p->seq, KEYED_MARK, FLAG_HANDSHAKE, p->payload);
}

}  // namespace

Bytes create_upload_handshake(std::string_view filename, std::string_view protocol, bool keyed) {
  return marked(create_handshake_packet(UPLOAD_OPERATION, filename, protocol), keyed);
}

HandshakeParse parse_handshake(ByteView payload) {
  const std::string_view text = as_text(payload);
  // Checked before the text is cut, so the operation quoted in the error below is valid UTF-8 as
  // well; create_error_packet throws on text that is not.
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
  // The protocol starts after the last bar, so a name followed by a protocol may hold bars itself:
  // "{operation}|a|b|p" gives the name "a|b" and the protocol "p". With a single bar, everything
  // behind it is the name.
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
                           bool offer_continuation, const std::optional<Nonce>& nonce,
                           bool offer_sealing) {
  // Without verification the other arguments are ignored: `seq` is 0 and the payload empty.
  if (!offer_verification) return build_packet(0, HANDSHAKE_ACK_NUMBER, FLAG_ACK, ByteView{});
  // 0 stands for no window, and offered_window reads it back as none. A given window is brought
  // into 16 to 16384, so 4 goes out as 16.
  const std::size_t seq = window ? std::clamp(*window, WINDOW_SIZE, MAX_WINDOW) : 0;
  // One word carries both choices, hence four words; verify_offer takes them apart again.
  const std::string_view word = offer_sealing
                                    ? (offer_continuation ? SEAL_CONTINUE_OFFER : SEAL_OFFER)
                                    : (offer_continuation ? CONTINUE_OFFER : VERIFY_OFFER);
  const std::string offer = std::string(word) + nonce_suffix(nonce);
  return build_packet(static_cast<std::uint16_t>(seq), HANDSHAKE_ACK_NUMBER, FLAG_ACK,
                      as_bytes(offer));
}

std::optional<VerifyOffer> verify_offer(const PacketView& reply) noexcept {
  if (!is_ack(reply) || is_error(reply)) return std::nullopt;
  // The 0 says that an offer word has no bar of its own; a bar inside one would be taken for the
  // start of the nonce.
  const auto split = split_nonce(as_text(reply.payload), 0);
  if (!split) return std::nullopt;
  const std::string_view word = split->head;
  const bool sealing = word == SEAL_OFFER || word == SEAL_CONTINUE_OFFER;
  const bool continuation = word == CONTINUE_OFFER || word == SEAL_CONTINUE_OFFER;
  if (word != VERIFY_OFFER && !continuation && !sealing) return std::nullopt;
  return VerifyOffer{offered_window(reply.seq), continuation, split->nonce, sealing};
}

namespace {

// The length has two bytes, high byte first, so a part may be at most 65535 bytes long: 300 is
// written as 0x01 0x2C.
void append_with_length(Bytes& out, ByteView part) {
  out.push_back(static_cast<std::byte>((part.size() >> 8) & 0xFF));
  out.push_back(static_cast<std::byte>(part.size() & 0xFF));
  out.insert(out.end(), part.begin(), part.end());
}

// The part of `rest` that its first two bytes give the length of, taken off `rest`.
std::optional<ByteView> take_with_length(ByteView& rest) noexcept {
  if (rest.size() < 2) return std::nullopt;
  const std::size_t size =
      (std::to_integer<std::size_t>(rest[0]) << 8) | std::to_integer<std::size_t>(rest[1]);
  // The size test above keeps this subtraction from wrapping. A length beyond what is left yields
  // nothing and leaves `rest` untouched; a length of 0 yields an empty part, which still counts as
  // found.
  if (rest.size() - 2 < size) return std::nullopt;
  const ByteView part = rest.subspan(2, size);
  rest = rest.subspan(2 + size);
  return part;
}

}  // namespace

// The first two parts carry their lengths; the message runs to the end of the payload and needs
// none.
Bytes create_seal_request(ByteView request, ByteView acceptance, ByteView message) {
  Bytes payload;
  payload.reserve(4 + request.size() + acceptance.size() + message.size());
  append_with_length(payload, request);
  append_with_length(payload, acceptance);
  payload.insert(payload.end(), message.begin(), message.end());
  // build_packet alone would allow 65535 bytes, but a socket here receives at most
  // MAX_PACKET_SIZE. A part too long for its two length bytes is caught by this test as well.
  if (payload.size() > MAX_PAYLOAD) {
    throw PacketEncodingError("la petición de sellado no cabe en un paquete");
  }
  return build_packet(0, SEAL_MARK, FLAG_HANDSHAKE, payload);
}

std::optional<SealRequest> parse_seal_request(ByteView payload) noexcept {
  ByteView rest = payload;
  const auto request = take_with_length(rest);
  if (!request) return std::nullopt;
  const auto acceptance = take_with_length(rest);
  if (!acceptance) return std::nullopt;
  return SealRequest{*request, *acceptance, rest};
}

Bytes create_seal_acceptance(ByteView message) {
  return build_packet(0, SEAL_MARK, FLAG_ACK, message);
}

// The result depends on the two arguments alone, so ends that hold the same request and acceptance
// get the same bytes. The lengths keep the border between the parts: "ab" with "c" differs from
// "a" with "bc".
Bytes seal_prologue(ByteView request, ByteView acceptance) {
  constexpr std::string_view label = "upload sealed transfer 1";
  Bytes prologue(as_bytes(label).begin(), as_bytes(label).end());
  append_with_length(prologue, request);
  append_with_length(prologue, acceptance);
  return prologue;
}

std::string claim_text(const FileClaim& claim) {
  return std::string(kClaimPrefix) + std::to_string(claim.size) + "|" + to_hex(claim.digest);
}

Bytes create_claim_fin(const FileClaim& claim) {
  return build_packet(0, 0, FLAG_FIN, as_bytes(claim_text(claim)));
}

// Looks at the payload alone; the flags are for the caller to check, as confirms does.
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
  // The digits must reach right up to the bar, so "12x|" is refused, as is a size too large for
  // `claim.size`.
  if (ec != std::errc() || end != last) return std::nullopt;
  const auto digest = digest_from_hex(text.substr(bar + 1));
  if (!digest) return std::nullopt;
  claim.digest = *digest;
  return claim;
}

// ACK and FIN are both set because confirms requires both.
Bytes create_claim_confirmation(const FileClaim& claim) {
  return build_packet(0, FIN_ACK_NUMBER, FLAG_ACK | FLAG_FIN, as_bytes(claim_text(claim)));
}

bool confirms(const PacketView& reply, const FileClaim& claim) noexcept {
  if (!is_ack(reply) || !is_fin(reply) || is_error(reply)) return false;
  const auto echoed = parse_claim(reply);
  // An acknowledged FIN whose payload is no claim, or a claim with another size or digest,
  // confirms nothing.
  return echoed && *echoed == claim;
}

Bytes create_continue_request(std::string_view filename, std::string_view protocol,
                              const FileClaim& whole, bool keyed, bool from_start) {
  // The name goes last because it may hold bars, while the other fields are each read up to the
  // next bar; `protocol` must therefore contain none. The joined fields are passed on as the file
  // name with no protocol, which puts just the operation and a bar before them.
  const std::string fields = std::to_string(whole.size) + "|" + to_hex(whole.digest) + "|" +
                             std::string(protocol) + "|" + std::string(filename);
  return marked(
      create_handshake_packet(from_start ? RESTART_OPERATION : CONTINUE_OPERATION, fields), keyed);
}

std::optional<ContinueRequest> parse_continue_request(ByteView payload) {
  std::string_view rest = as_text(payload);
  if (!is_valid_utf8(rest)) return std::nullopt;
  const auto operation = take_field(rest);
  if (!operation || (*operation != CONTINUE_OPERATION && *operation != RESTART_OPERATION)) {
    return std::nullopt;
  }
  const auto size = take_field(rest);
  const auto hex = take_field(rest);
  const auto protocol = take_field(rest);
  // A take_field that finds no bar leaves `rest` alone, so the calls after it fail too and one
  // test can cover all three.
  if (!size || !hex || !protocol) return std::nullopt;
  const auto count = parse_count(*size);
  const auto digest = digest_from_hex(*hex);
  if (!count || !digest) return std::nullopt;
  ContinueRequest out;
  // Both operations become an ordinary upload request here; `from_start` records which of them
  // arrived.
  out.request.operation = UPLOAD_OPERATION;
  // What remains after the fourth bar is the whole name, with its own bars if it has them.
  out.request.filename = rest;
  out.request.protocol = protocol->empty() ? DEFAULT_PROTOCOL : *protocol;
  out.whole = {*count, *digest};
  out.from_start = *operation == RESTART_OPERATION;
  return out;
}

Bytes create_continue_ack(std::uint64_t offset, std::optional<std::size_t> window,
                          const std::optional<Nonce>& nonce, bool offer_sealing,
                          const std::optional<Sha256Digest>& prefix) {
  const std::size_t seq = window ? std::clamp(*window, WINDOW_SIZE, MAX_WINDOW) : 0;
  // The prefix must come before the nonce, the order continue_acceptance reads them in; an absent
  // one leaves no bar behind.
  const std::string text =
      std::string(offer_sealing ? SEAL_CONTINUE_OPERATION : CONTINUE_OPERATION) + "|" +
      std::to_string(offset) + (prefix ? "|" + to_hex(*prefix) : std::string()) +
      nonce_suffix(nonce);
  return build_packet(static_cast<std::uint16_t>(seq), HANDSHAKE_ACK_NUMBER, FLAG_ACK,
                      as_bytes(text));
}

std::optional<ContinueAcceptance> continue_acceptance(const PacketView& reply) noexcept {
  if (!is_ack(reply) || is_error(reply) || is_fin(reply) || reply.ack != HANDSHAKE_ACK_NUMBER) {
    return std::nullopt;
  }
  // "{operation}|{offset}", then a prefix's 64 hex digits and a nonce's 16, each optional, in
  // that order: their lengths tell the two apart.
  std::string_view rest = as_text(reply.payload);
  const auto operation = take_field(rest);
  if (!operation || (*operation != CONTINUE_OPERATION && *operation != SEAL_CONTINUE_OPERATION)) {
    return std::nullopt;
  }
  const std::size_t bar = rest.find('|');
  const auto offset = parse_count(rest.substr(0, bar));
  if (!offset) return std::nullopt;
  // The bar stays in front, so what follows is 17 characters for a nonce, 65 for a prefix or 82
  // for both.
  rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar);
  std::optional<Sha256Digest> prefix;
  // A lone nonce is too short to enter here. At exactly 65 characters the prefix stands alone and
  // the second test is skipped; with more, index 65 exists and must hold the nonce's bar. That
  // order keeps the index in range.
  if (rest.size() > 2 * std::tuple_size_v<Sha256Digest> &&
      (rest.size() == 1 + 2 * std::tuple_size_v<Sha256Digest> ||
       rest[1 + 2 * std::tuple_size_v<Sha256Digest>] == '|')) {
    prefix = prefix_from_hex(rest.substr(1, 2 * std::tuple_size_v<Sha256Digest>));
    if (!prefix) return std::nullopt;
    rest.remove_prefix(1 + 2 * std::tuple_size_v<Sha256Digest>);
  }
  std::optional<Nonce> nonce;
  if (!rest.empty()) {
    if (rest[0] != '|') return std::nullopt;
    // A final bar with nothing behind it is refused here, since a nonce needs all its digits.
    nonce = nonce_from_hex(rest.substr(1));
    if (!nonce) return std::nullopt;
  }
  return ContinueAcceptance{*offset, offered_window(reply.seq), nonce,
                            *operation == SEAL_CONTINUE_OPERATION, prefix};
}

// The mark rides in `ack`, where create_error_packet puts 0, so the payload is free for the
// message.
Bytes create_continuable_refusal(std::string_view text) {
  return build_packet(0, CONTINUABLE_MARK, FLAG_ERROR, as_bytes(text));
}

}  // namespace upload
