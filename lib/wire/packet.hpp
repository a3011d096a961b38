// The wire format. Every datagram this system sends or accepts is one packet:
//
//    0       1       2       3       4       5       6       7       8       9 ...
//   +-------+-------+-------+-------+-------+-------+-------+-------+-------+------------
//   |      seq      |      ack      |    length     | flags |   checksum    | payload ...
//   +-------+-------+-------+-------+-------+-------+-------+-------+-------+------------
//
// All fields are unsigned and big-endian, with no padding, so every field after the first
// pair sits at an odd or unaligned offset: fields are written and read byte by byte.
// The checksum is the Internet checksum (RFC 1071) of the header, with the checksum field
// zero, followed by the payload. The header is 9 bytes long, so the payload starts at an odd
// offset of the summed string: payload byte 0 is a low byte, byte 1 a high byte, and so on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.hpp"
#include "support/utf8.hpp"

namespace upload {

inline constexpr std::size_t HEADER_SIZE = 9;
inline constexpr std::size_t MAX_PAYLOAD = 1400;
inline constexpr std::size_t MAX_PACKET_SIZE = HEADER_SIZE + MAX_PAYLOAD;  // 1409
inline constexpr std::uint32_t MAX_SEQ = 65536;
inline constexpr std::size_t MAX_ENCODABLE_PAYLOAD = 65535;

inline constexpr std::uint8_t FLAG_DATA = 0x01;
inline constexpr std::uint8_t FLAG_ACK = 0x02;
inline constexpr std::uint8_t FLAG_FIN = 0x04;
inline constexpr std::uint8_t FLAG_HANDSHAKE = 0x08;
inline constexpr std::uint8_t FLAG_ERROR = 0x10;

using Header = std::array<std::byte, HEADER_SIZE>;

// A decoded packet that owns its payload.
struct Packet {
  std::uint16_t seq = 0;
  std::uint16_t ack = 0;
  std::uint16_t length = 0;  // as declared in the header, also when fewer bytes arrived
  std::uint8_t flags = 0;
  Bytes payload;  // the payload bytes that arrived, at most `length` of them
};

// The same fields, with the payload still inside the datagram it was decoded from. Valid only
// while that datagram's bytes live; the receive paths use it so that decoding copies nothing.
struct PacketView {
  std::uint16_t seq = 0;
  std::uint16_t ack = 0;
  std::uint16_t length = 0;
  std::uint8_t flags = 0;
  ByteView payload;
};

// Internet checksum of `data` (an odd length is padded with one zero byte).
std::uint16_t checksum(ByteView data);

// Checksum of a header (its checksum field taken as zero) followed by `payload`, without
// building the joined string.
std::uint16_t packet_checksum(const Header& header, ByteView payload);

// The 9 header bytes of a packet with these fields and payload, checksum included. `seq` and
// `ack` keep their low 16 bits. Throws PacketEncodingError when the payload exceeds 65535 bytes.
Header encode_header(std::uint64_t seq, std::uint64_t ack, std::uint8_t flags, ByteView payload);

// The whole packet: encode_header followed by the payload. Throws as encode_header does.
Bytes build_packet(std::uint64_t seq, std::uint64_t ack, std::uint8_t flags, ByteView payload = {});

// Decodes one datagram. No packet when it is shorter than the header or fails the checksum.
// Bytes past the declared length are ignored; a payload cut short is taken as it arrived.
// Never throws.
std::optional<PacketView> parse_packet_view(ByteView data) noexcept;
std::optional<Packet> parse_packet(ByteView data);

// The HANDSHAKE text is "{operation}|{filename}|{protocol}", or "{operation}|{filename}" when
// the protocol is empty. Texts are taken as UTF-8 and inserted unchanged; throws
// PacketEncodingError when one is not valid UTF-8 or the joined text is too long.
Bytes create_handshake_packet(std::string_view operation, std::string_view filename,
                              std::string_view protocol = {});
Bytes create_data_packet(std::uint64_t seq, ByteView payload);
Bytes create_ack_packet(std::uint64_t seq);
Bytes create_fin_packet();
Bytes create_error_packet(std::string_view message);

inline bool is_data(const PacketView& p) { return (p.flags & FLAG_DATA) != 0; }
inline bool is_ack(const PacketView& p) { return (p.flags & FLAG_ACK) != 0; }
inline bool is_fin(const PacketView& p) { return (p.flags & FLAG_FIN) != 0; }
inline bool is_handshake(const PacketView& p) { return (p.flags & FLAG_HANDSHAKE) != 0; }
inline bool is_error(const PacketView& p) { return (p.flags & FLAG_ERROR) != 0; }
inline bool is_data(const Packet& p) { return (p.flags & FLAG_DATA) != 0; }
inline bool is_ack(const Packet& p) { return (p.flags & FLAG_ACK) != 0; }
inline bool is_fin(const Packet& p) { return (p.flags & FLAG_FIN) != 0; }
inline bool is_handshake(const Packet& p) { return (p.flags & FLAG_HANDSHAKE) != 0; }
inline bool is_error(const Packet& p) { return (p.flags & FLAG_ERROR) != 0; }

}  // namespace upload
