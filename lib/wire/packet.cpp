#include "wire/packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "support/errors.hpp"

namespace upload {
namespace {

// One's-complement sum of `data` read as little-endian 16-bit words: a byte at an even
// position is a low byte, one at an odd position a high byte. That is exactly how the payload
// pairs up behind the odd-sized header, and, byte-swapped, it is the big-endian sum of RFC 1071
// (the one's-complement sum does not depend on byte order). The words are added as 64-bit words,
// sixteen bytes per step in two independent sums, each carry out of one counted back in: 2^64 is
// 1 modulo 2^16 - 1, so the folded total is the same (RFC 1071, section 2), and it is zero only
// for data all zero, as a word-by-word sum is.
std::uint32_t ones_sum_le(ByteView data) noexcept {
  const std::byte* p = data.data();
  const std::size_t n = data.size();
  const auto word = [p](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, p + at, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  };
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t carries = 0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    carries += __builtin_add_overflow(a, word(i), &a) ? 1 : 0;
    carries += __builtin_add_overflow(b, word(i + 8), &b) ? 1 : 0;
  }
  std::uint64_t acc = (a & 0xFFFFFFFFu) + (a >> 32) + (b & 0xFFFFFFFFu) + (b >> 32) + carries;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = word(i);
    acc += (v & 0xFFFFFFFFu) + (v >> 32);
  }
  for (; i < n; ++i) {
    const auto byte = std::to_integer<std::uint64_t>(p[i]);
    acc += (i % 2 == 0) ? byte : (byte << 8);
  }
  while (acc >> 16) acc = (acc & 0xFFFFu) + (acc >> 16);
  return static_cast<std::uint32_t>(acc);
}

std::uint16_t fold_complement(std::uint64_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFFu);
}

std::uint16_t swap16(std::uint32_t v) noexcept {
  return static_cast<std::uint16_t>(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu));
}

std::uint16_t read_u16(const std::byte* p) noexcept {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) |
                                    std::to_integer<unsigned>(p[1]));
}

void write_u16(std::byte* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::byte>(v >> 8);
  p[1] = static_cast<std::byte>(v & 0xFFu);
}

// Sum of the header fields as the checksum sees them: seq, ack, length, flags as a high byte,
// and the two checksum bytes as zero.
std::uint16_t checksum_of(std::uint16_t seq, std::uint16_t ack, std::uint16_t length,
                          std::uint8_t flags, ByteView payload) noexcept {
  const std::uint64_t sum =
      std::uint64_t{seq} + ack + length + (std::uint64_t{flags} << 8) + ones_sum_le(payload);
  return fold_complement(sum);
}

Bytes join(const Header& header, ByteView payload) {
  Bytes packet(HEADER_SIZE + payload.size());
  std::memcpy(packet.data(), header.data(), HEADER_SIZE);
  if (!payload.empty()) std::memcpy(packet.data() + HEADER_SIZE, payload.data(), payload.size());
  return packet;
}

}  // namespace

std::uint16_t checksum(ByteView data) {
  return static_cast<std::uint16_t>(~swap16(ones_sum_le(data)) & 0xFFFFu);
}

std::uint16_t packet_checksum(const Header& h, ByteView payload) {
  return checksum_of(read_u16(&h[0]), read_u16(&h[2]), read_u16(&h[4]),
                     std::to_integer<std::uint8_t>(h[6]), payload);
}

Header encode_header(std::uint64_t seq, std::uint64_t ack, std::uint8_t flags, ByteView payload) {
  if (payload.size() > MAX_ENCODABLE_PAYLOAD) {
    throw PacketEncodingError("carga útil demasiado grande: " + std::to_string(payload.size()) +
                              " bytes (máximo 65535)");
  }
  const auto s = static_cast<std::uint16_t>(seq % MAX_SEQ);
  const auto a = static_cast<std::uint16_t>(ack % MAX_SEQ);
  const auto len = static_cast<std::uint16_t>(payload.size());
  Header h{};
  write_u16(&h[0], s);
  write_u16(&h[2], a);
  write_u16(&h[4], len);
  h[6] = static_cast<std::byte>(flags);
  write_u16(&h[7], checksum_of(s, a, len, flags, payload));
  return h;
}

Bytes build_packet(std::uint64_t seq, std::uint64_t ack, std::uint8_t flags, ByteView payload) {
  return join(encode_header(seq, ack, flags, payload), payload);
}

std::optional<PacketView> parse_packet_view(ByteView data) noexcept {
  if (data.size() < HEADER_SIZE) return std::nullopt;
  PacketView p;
  p.seq = read_u16(&data[0]);
  p.ack = read_u16(&data[2]);
  p.length = read_u16(&data[4]);
  p.flags = std::to_integer<std::uint8_t>(data[6]);
  const std::uint16_t received = read_u16(&data[7]);
  const std::size_t available = data.size() - HEADER_SIZE;
  p.payload = data.subspan(HEADER_SIZE, std::min<std::size_t>(p.length, available));
  if (checksum_of(p.seq, p.ack, p.length, p.flags, p.payload) != received) return std::nullopt;
  return p;
}

std::optional<Packet> parse_packet(ByteView data) {
  const auto view = parse_packet_view(data);
  if (!view) return std::nullopt;
  return Packet{view->seq, view->ack, view->length, view->flags,
                Bytes(view->payload.begin(), view->payload.end())};
}

Bytes create_handshake_packet(std::string_view operation, std::string_view filename,
                              std::string_view protocol) {
  std::string text;
  text.reserve(operation.size() + filename.size() + protocol.size() + 2);
  text.append(operation).append("|").append(filename);
  if (!protocol.empty()) text.append("|").append(protocol);
  if (!is_valid_utf8(text)) {
    throw PacketEncodingError("el texto del HANDSHAKE no es UTF-8 válido");
  }
  return build_packet(0, 0, FLAG_HANDSHAKE, as_bytes(text));
}

Bytes create_data_packet(std::uint64_t seq, ByteView payload) {
  return build_packet(seq, 0, FLAG_DATA, payload);
}

Bytes create_ack_packet(std::uint64_t seq) { return build_packet(0, seq, FLAG_ACK); }

Bytes create_fin_packet() { return build_packet(0, 0, FLAG_FIN); }

Bytes create_error_packet(std::string_view message) {
  if (!is_valid_utf8(message)) {
    throw PacketEncodingError("el texto del ERROR no es UTF-8 válido");
  }
  return build_packet(0, 0, FLAG_ERROR, as_bytes(message));
}

}  // namespace upload
