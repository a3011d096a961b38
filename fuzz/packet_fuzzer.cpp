// The decoder meets every datagram that anyone sends to a client or to the server. Whatever the
// bytes, it must not crash or read outside them, and what it accepts must be exactly what the
// encoder would have produced for those fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "wire/packet.hpp"
#include "wire/sequence.hpp"
#include "wire/wire_grammar.hpp"

namespace {

using namespace upload;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "packet_fuzzer: %s\n", what);
  std::abort();
}

void require(bool condition, const char* what) {
  if (!condition) fail(what);
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// RFC 1071 the slow, obvious way, to hold the optimised checksum to: big-endian words, an odd
// byte padded with zero, end-around carry after every addition.
std::uint16_t reference_checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < size; i += 2) {
    const std::uint32_t high = data[i];
    const std::uint32_t low = i + 1 < size ? data[i + 1] : 0;
    total += (high << 8) | low;
    total = (total & 0xFFFFu) + (total >> 16);
  }
  return static_cast<std::uint16_t>(~total & 0xFFFFu);
}

// The checksum a packet with this header should carry: the header with its checksum field
// zero, followed by the payload, summed as one string.
std::uint16_t reference_packet_checksum(const std::uint8_t* header, ByteView payload) {
  Bytes joined(HEADER_SIZE + payload.size());
  std::memcpy(joined.data(), header, HEADER_SIZE);
  joined[7] = joined[8] = std::byte{0};
  if (!payload.empty()) std::memcpy(joined.data() + HEADER_SIZE, payload.data(), payload.size());
  return reference_checksum(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size());
}

// A client reads the server's acceptance for the verification offer and the window it names:
// whatever the fields, a window is one a sender may keep, and only an acceptance offers.
void check_offer(const PacketView& p) {
  const std::optional<VerifyOffer> offer = verify_offer(p);
  if (!offer) return;
  require(is_ack(p) && !is_error(p), "something other than an acceptance made an offer");
  if (offer->window) {
    require(*offer->window >= WINDOW_SIZE && *offer->window <= MAX_WINDOW,
            "an offered window outside what a sender may keep");
  }
  // The server's encoder gives back the same offer: continuation, sealing and nonce.
  const Bytes again =
      create_handshake_ack(true, offer->window, offer->continuation, offer->nonce, offer->sealing);
  const std::optional<VerifyOffer> back = verify_offer(*parse_packet_view(again));
  require(back && back->continuation == offer->continuation && back->sealing == offer->sealing &&
              back->nonce == offer->nonce && back->window == offer->window,
          "the re-encoded offer reads back another one");
}

// A client reads a continuation's acceptance for where to send from: only an acceptance names
// one, never as a plain offer too, and the server's encoder gives back the same offset and window.
void check_continuation(const PacketView& p) {
  const std::optional<ContinueAcceptance> accepted = continue_acceptance(p);
  if (!accepted) return;
  require(is_ack(p) && !is_error(p) && !is_fin(p) && p.ack == HANDSHAKE_ACK_NUMBER,
          "something other than an acceptance named an offset");
  require(!verify_offer(p), "an acceptance read both as a continuation and as an offer");
  const Bytes spelled = create_continue_ack(accepted->offset, std::nullopt, accepted->nonce,
                                            accepted->sealing, accepted->prefix);
  require(as_text(p.payload) == as_text(parse_packet_view(spelled)->payload),
          "an offset, nonce or prefix read from text that does not spell it");
  if (accepted->window) {
    require(*accepted->window >= WINDOW_SIZE && *accepted->window <= MAX_WINDOW,
            "a continuation's window outside what a sender may keep");
  }
  const Bytes again = create_continue_ack(accepted->offset, accepted->window, accepted->nonce,
                                          accepted->sealing, accepted->prefix);
  const std::optional<PacketView> decoded = parse_packet_view(again);
  require(decoded.has_value(), "the re-encoded acceptance does not decode");
  const std::optional<ContinueAcceptance> back = continue_acceptance(*decoded);
  require(back && back->offset == accepted->offset && back->window == accepted->window &&
              back->nonce == accepted->nonce && back->sealing == accepted->sealing &&
              back->prefix == accepted->prefix,
          "the re-encoded acceptance reads back another offset, window, nonce, offer to seal or "
          "prefix");
}

// A sender reads how many numbers an ACK acknowledges: one for any bare ACK, a count of ours
// within its bound, nothing for any other payload; a count read back from our own encoder.
void check_ack_count(const PacketView& p) {
  const std::uint16_t count = acknowledged_count(p);
  require(count <= MAX_ACK_RANGE, "an ACK that acknowledges beyond the bound");
  require(!p.payload.empty() || count == 1, "a bare ACK that does not acknowledge its number");
  if (count < 2) return;
  const Bytes again = build_packet(0, p.ack, FLAG_ACK, ack_range_payload(count));
  const std::optional<PacketView> decoded = parse_packet_view(again);
  require(decoded && acknowledged_count(*decoded) == count, "a ranged ACK read back another count");
}

// A server reads a FIN's claim: the client's encoder gives back the same claim.
void check_claim(const PacketView& p) {
  const std::optional<FileClaim> claim = parse_claim(p);
  if (!claim) return;
  const Bytes again = create_claim_fin(*claim);
  const std::optional<PacketView> decoded = parse_packet_view(again);
  require(decoded && parse_claim(*decoded) == claim, "the re-encoded claim reads back another");
}

void check_decoding(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(reinterpret_cast<const std::byte*>(data), size);
  const std::optional<Packet> packet = parse_packet(bytes);
  const std::optional<PacketView> view = parse_packet_view(bytes);
  require(packet.has_value() == view.has_value(), "parse_packet and parse_packet_view disagree");

  if (size < HEADER_SIZE) {
    require(!packet, "a datagram shorter than the header decoded");
    return;
  }
  const std::uint16_t length = be16(data + 4);
  const std::size_t present = std::min<std::size_t>(length, size - HEADER_SIZE);
  const ByteView payload = bytes.subspan(HEADER_SIZE, present);
  const bool checksum_matches = reference_packet_checksum(data, payload) == be16(data + 7);
  require(packet.has_value() == checksum_matches, "decoding does not follow the checksum");
  if (!packet) return;

  require(packet->seq == be16(data) && packet->ack == be16(data + 2), "numbers misread");
  require(packet->length == length && packet->flags == data[6], "length or flags misread");
  require(packet->payload.size() == present, "payload of the wrong size");
  require(std::equal(packet->payload.begin(), packet->payload.end(), payload.begin()),
          "payload bytes differ from the datagram's");
  require(view->payload.data() == payload.data() && view->payload.size() == present,
          "the view's payload is not the datagram's own bytes");
  check_offer(*view);
  check_continuation(*view);
  check_claim(*view);
  check_ack_count(*view);

  // Everything the header declares arrived: the encoder must give back the same bytes (those
  // past the declared length are not part of the packet).
  if (packet->payload.size() == length) {
    const Bytes rebuilt = build_packet(packet->seq, packet->ack, packet->flags, packet->payload);
    require(rebuilt.size() == HEADER_SIZE + length, "re-encoded packet of the wrong size");
    require(std::memcmp(rebuilt.data(), data, rebuilt.size()) == 0,
            "re-encoding a decoded packet changed its bytes");
  }
}

// The other direction: fields and a payload taken from the input are encoded, and must decode
// to themselves; any one flipped bit outside the length field must then be caught.
void check_encoding(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return;
  const std::uint64_t seq = be16(data) + (std::uint64_t{data[4]} << 16);  // above 16 bits too
  const std::uint64_t ack = be16(data + 2);
  const std::uint8_t flags = data[5];
  const ByteView payload(reinterpret_cast<const std::byte*>(data + 6), size - 6);
  const Bytes encoded = build_packet(seq, ack, flags, payload);

  const auto p = parse_packet(encoded);
  require(p.has_value(), "an encoded packet does not decode");
  require(p->seq == seq % MAX_SEQ && p->ack == ack, "numbers do not survive encoding");
  require(p->flags == flags && p->length == payload.size(), "fields do not survive encoding");
  require(std::equal(p->payload.begin(), p->payload.end(), payload.begin(), payload.end()),
          "payload does not survive encoding");
  require(
      checksum(encoded) ==
          reference_checksum(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()),
      "checksum() differs from RFC 1071");

  // A bit chosen by the input. The length field is left alone: changing it changes which bytes
  // count as payload, and the checksum does not promise to catch that.
  std::size_t bit = (std::size_t{data[0]} * 131 + size * 7) % (encoded.size() * 8);
  if (bit / 8 == 4 || bit / 8 == 5) bit = (bit + 16) % (encoded.size() * 8);
  Bytes damaged = encoded;
  damaged[bit / 8] ^= static_cast<std::byte>(1u << (bit % 8));
  require(!parse_packet(damaged), "a packet with one flipped bit still decodes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_decoding(data, size);
  // Payloads past 65535 bytes are refused by the encoder; the decoder side above covers them.
  if (size <= 6 + MAX_ENCODABLE_PAYLOAD) check_encoding(data, size);
  return 0;
}
