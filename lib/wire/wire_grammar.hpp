// What rides inside the packets of a transfer: the handshake text, the special ACK numbers, and
// the verification extension that our own client and server agree on. The bytes of the header
// itself are packet.hpp's; this file gives the payloads and numbers their meaning.
//
// A transfer, as every peer speaks it:
//   client HANDSHAKE "UPLOAD|{name}|{engine}"  ->  server ACK (ack 65535) or ERROR "{reason}"
//   client DATA ...                            ->  server ACK per DATA packet
//   client FIN                                 ->  server ACK
//
// The verification extension (both ends ours). Every packet keeps the header and flags above:
//   * The server's handshake ACK carries the payload VERIFY_OFFER. A client that does not know
//     the extension ignores an ACK's payload.
//   * Its `seq` field (0 in a plain acceptance) may name the number of DATA packets the server
//     holds for a selective-repeat transfer, from WINDOW_SIZE to MAX_WINDOW: its window. A
//     client that does not know the extension ignores an ACK's `seq`, and the acceptance stays
//     no larger than before, so no larger than the shortest request it answers.
//   * A client that saw a window may keep that many DATA packets in flight in selective repeat,
//     with the congestion control of machines/paced_sender.hpp; the receiver then accepts
//     packets that far above its lowest missing one. Without the field both ends keep
//     WINDOW_SIZE.
//   * A client that saw the offer marks every DATA packet with VERIFIED_DATA_MARK in the `ack`
//     field (zero otherwise, and ignored by receivers that do not know the extension), and
//     numbers its DATA packets with the full 16 bits (packet index modulo 65536) in both engines.
//     Its receiver tells the numbering from the mark of each packet.
//   * Its FIN carries the claim "SHA256|{size}|{64 hex digits}": the file's size in bytes and its
//     SHA-256. A receiver that does not know the extension ignores a FIN's payload.
//   * The server answers that FIN only once the file is durable under its final name, with a
//     packet flagged ACK|FIN whose payload repeats the claim: no ACK of a DATA packet (flags ACK
//     alone, empty payload) can pass for it. When the file cannot be kept it answers ERROR with
//     the reason instead, at once, also in the middle of a transfer.
//
// Ranged acknowledgements, within the extension, between a sender and a receiver of this
// generation (one whose acceptance offers sealing, whether or not the transfer is sealed):
//   * A selective-repeat sender under congestion control marks a DATA packet with
//     RANGED_DATA_MARK instead of VERIFIED_DATA_MARK when its acknowledgement may wait: every
//     first transmission but the file's last packet. A resend, and the last packet, keep
//     VERIFIED_DATA_MARK and are acknowledged at once.
//   * A receiver may then answer two such packets that arrive in order, with no gap held, with
//     one ACK: `ack` the later number, payload the count of consecutive numbers it acknowledges,
//     ending there (two bytes, big-endian). One left waiting is acknowledged alone (an empty
//     payload, as always) after MAX_ACK_DELAY, or at once when anything else arrives. Whatever
//     is not in order (a gap, a copy, a packet that fills a gap) is acknowledged at once.
//
// Continuation, within the extension: a server that keeps the beginning of an interrupted file
// says so with CONTINUE_OFFER ("VERIFY2") instead of VERIFY_OFFER.
//   * A client that wants to continue, having seen that offer, sends a HANDSHAKE whose payload
//     is "CONTINUE|{size}|{64 hex digits}|{engine}|{name}": the size and SHA-256 of the whole
//     source, taken before anything is sent. A server that does not know it refuses the
//     operation.
//   * The server answers with an acceptance (ACK, `ack` HANDSHAKE_ACK_NUMBER, `seq` the window
//     as above) whose payload is "CONTINUE|{offset}": the bytes of that file it already holds,
//     from which the client sends. DATA packets are then numbered from 0 at the offset, and the
//     FIN's claim covers the whole file.
//   * A handshake for a name that is being received by a transfer whose client declared its
//     source this way is refused "Archivo en uso" with CONTINUABLE_MARK in the ERROR's `ack`
//     field: a client that wants to continue then sends its continuation, which takes the
//     transfer over when it declares the same name, size and digest. So is a handshake for a
//     name whose transfer was not declared, when it comes from the IPv4 address of that
//     transfer's client or reaches a server with a key (whose sealing then proves the key).
//   * What the server holds may come from a transfer whose client declared nothing (a plain
//     upload cut short): it cannot tell whether those bytes begin the declared source, so its
//     acceptance names their SHA-256 after the offset, "CONTINUE|{offset}|{64 hex digits}"
//     (lower case, as the nonce after it: a client reads no other spelling). The client
//     compares it with the same bytes of its file before it sends anything, and sends from the
//     offset only when they match. When they differ it declares its source again as
//     "RESTART|{size}|{64 hex digits}|{engine}|{name}" (a continuation that takes nothing the
//     server holds, from a socket of its own, taking its own transfer over), and is accepted
//     with offset 0.
//
// Keyed uploads, within the extension: a client that holds the server's shared secret marks its
// handshakes (and its continuation) with KEYED_MARK in the `ack` field. A server with a key
// refuses every handshake without the mark ("Se requiere clave"), and puts a nonce of NONCE_SIZE
// bytes after its offer: "VERIFY3|{16 hex digits}" (and after a continuation's acceptance:
// "SCONTINUE|0|{16 hex digits}"), the token of its stateless acceptance (see "Sealing" below).
// The key itself is proven by the sealing handshake, in which it is the pre-shared key.
//
// Sealing, within the extension: a server that seals offers SEAL_OFFER ("VERIFY3") instead of
// VERIFY_OFFER, and SEAL_CONTINUE_OFFER ("VERIFY4") instead of CONTINUE_OFFER, with the same
// fields after it. A client that seals answers the acceptance with a HANDSHAKE marked SEAL_MARK
// in its `ack` field whose payload is
//   | request length (2, BE) | request | acceptance length (2, BE) | acceptance | message 1 |
// the payload of the request it sent, the acceptance as it arrived (header included), and the
// first message of a Noise handshake (NN, or NNpsk0 with a key). The server answers with an ACK
// marked SEAL_MARK carrying the second message, whose payload is the acceptance that counts: the
// transfer's window and a continuation's offset are read from it, not from the clear one. The
// prologue of that handshake, seal_prologue(), binds the request and the acceptance, so that
// neither can have been altered unseen. From then on every packet of the transfer, both ways,
// travels sealed (wire/sealed_frame.hpp); nothing in the clear is taken.
//
// A server with a key accepts statelessly: its clear acceptance names no window, a continuation's
// names offset 0, and its nonce is a token made from the client's address and request
// (seal/acceptance_token.hpp). It keeps nothing until the request to seal brings that acceptance
// back and proves the key; only then does it commit the transfer and make the acceptance that
// counts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/digest.hpp"
#include "wire/packet.hpp"

namespace upload {

// ---- handshake ----------------------------------------------------------------------------

inline constexpr std::string_view UPLOAD_OPERATION = "UPLOAD";
// The engine of a handshake without an engine field, as the client's own default.
inline constexpr std::string_view DEFAULT_PROTOCOL = "stop_and_wait";

// The server accepts a handshake with this ACK number: no sender waits for it at the start of a
// transfer, so a late copy of the acceptance cannot pass for the ACK of DATA 0.
inline constexpr std::uint16_t HANDSHAKE_ACK_NUMBER = 0xFFFF;
// A receiving half answers a plain FIN with ACK 0.
inline constexpr std::uint16_t FIN_ACK_NUMBER = 0;

// A server with a key names one of these in each acceptance; see "Keyed uploads" above.
inline constexpr std::size_t NONCE_SIZE = 8;
using Nonce = std::array<std::uint8_t, NONCE_SIZE>;

struct HandshakeRequest {
  std::string operation;
  std::string filename;
  std::string protocol;  // as sent; DEFAULT_PROTOCOL when the field is absent or empty
  friend bool operator==(const HandshakeRequest&, const HandshakeRequest&) = default;
};

// A request, or the text of the refusal that answers the handshake.
struct HandshakeParse {
  std::optional<HandshakeRequest> request;
  std::string refusal;  // empty when `request` holds a value
};

// The client's HANDSHAKE packet for an upload; `keyed`: marked as from a client with a key.
// Throws PacketEncodingError as create_handshake_packet does.
Bytes create_upload_handshake(std::string_view filename, std::string_view protocol,
                              bool keyed = false);

// Reads a HANDSHAKE payload. The operation is the text before the first "|" and the engine the
// text after the last; the name is everything between, bars included. With a single "|" there
// is no engine field. Refuses, in this order: text that is not UTF-8, text without any "|",
// and an operation other than UPLOAD (compared exactly). Never throws for any payload.
HandshakeParse parse_handshake(ByteView payload);

// The server's acceptance; with `offer_verification` it carries VERIFY_OFFER (CONTINUE_OFFER
// with `offer_continuation`; SEAL_OFFER or SEAL_CONTINUE_OFFER with `offer_sealing`), and with a
// `window` (clamped to WINDOW_SIZE..MAX_WINDOW) also the window it holds.
Bytes create_handshake_ack(bool offer_verification, std::optional<std::size_t> window = {},
                           bool offer_continuation = false,
                           const std::optional<Nonce>& nonce = std::nullopt,
                           bool offer_sealing = false);

// ---- verification extension --------------------------------------------------------------

inline constexpr std::string_view VERIFY_OFFER = "VERIFY1";
inline constexpr std::string_view CONTINUE_OFFER = "VERIFY2";
inline constexpr std::uint16_t VERIFIED_DATA_MARK = 0x5646;  // "VF"

// What an acceptance offers: verification, and the window the receiver holds (none when the
// offer names no window; then WINDOW_SIZE holds).
struct VerifyOffer {
  std::optional<std::size_t> window;
  bool continuation = false;   // the server can continue an interrupted file
  std::optional<Nonce> nonce;  // the server checks a key: the claim's MAC covers this
  bool sealing = false;        // the server seals the transfer when the client asks
};

// The offer a handshake reply makes, or nothing when it is no acceptance or offers no
// verification. A window above MAX_WINDOW is taken as MAX_WINDOW; a `seq` below WINDOW_SIZE
// names none.
std::optional<VerifyOffer> verify_offer(const PacketView& reply) noexcept;

// True when a handshake reply is an acceptance that offers verification.
inline bool offers_verification(const PacketView& reply) noexcept {
  return verify_offer(reply).has_value();
}

inline constexpr std::uint16_t RANGED_DATA_MARK = 0x5647;  // "VG"

// A DATA packet of a sender that verifies (whose acknowledgement may wait or not).
inline bool is_verified_data(const PacketView& p) noexcept {
  return is_data(p) && (p.ack == VERIFIED_DATA_MARK || p.ack == RANGED_DATA_MARK);
}

// A DATA packet whose acknowledgement may wait for the next one: see "Ranged acknowledgements".
inline bool may_wait_for_ack(const PacketView& p) noexcept {
  return is_data(p) && p.ack == RANGED_DATA_MARK;
}

// The DATA header of a packet with wire number `seq`; marked when `verified`, with the mark of a
// packet whose acknowledgement may wait when `ranged` too.
inline Header encode_data_header(std::uint64_t seq, bool verified, ByteView payload,
                                 bool ranged = false) {
  const std::uint16_t mark = !verified ? 0 : ranged ? RANGED_DATA_MARK : VERIFIED_DATA_MARK;
  return encode_header(seq, mark, FLAG_DATA, payload);
}

// How long a receiver keeps the acknowledgement of a packet that may wait, seconds: about what
// a packet takes at 2 Mbit/s, so that on any faster path the next one comes first.
inline constexpr double MAX_ACK_DELAY = 0.005;
// The most numbers one ACK acknowledges; a count above it is not ours, and the ACK is dropped.
inline constexpr std::uint16_t MAX_ACK_RANGE = 64;

// The payload of an ACK for `count` consecutive numbers (2 to MAX_ACK_RANGE).
inline std::array<std::byte, 2> ack_range_payload(std::uint16_t count) noexcept {
  return {static_cast<std::byte>(count >> 8), static_cast<std::byte>(count & 0xFF)};
}

// The consecutive numbers an ACK acknowledges, ending at its `ack`: 1 for an empty payload (any
// peer's ACK), the count of a ranged one, 0 for any other payload (not an acknowledgement of
// DATA: a late acceptance, or nothing of ours).
inline std::uint16_t acknowledged_count(const PacketView& ack) noexcept {
  if (ack.payload.empty()) return 1;
  if (ack.payload.size() != 2) return 0;
  const auto count = static_cast<std::uint16_t>((std::to_integer<unsigned>(ack.payload[0]) << 8) |
                                                std::to_integer<unsigned>(ack.payload[1]));
  return count >= 1 && count <= MAX_ACK_RANGE ? count : 0;
}

// What a sender says of the file it sent.
struct FileClaim {
  std::uint64_t size = 0;
  Sha256Digest digest{};
  friend bool operator==(const FileClaim&, const FileClaim&) = default;
};

// "SHA256|{size}|{hex}".
std::string claim_text(const FileClaim& claim);

// A FIN carrying `claim`.
Bytes create_claim_fin(const FileClaim& claim);

// The claim a FIN carries, or nothing for a plain FIN or a payload that is not exactly a claim.
std::optional<FileClaim> parse_claim(const PacketView& fin) noexcept;

// The server's answer to a FIN with `claim`, sent once the file is kept under its final name.
Bytes create_claim_confirmation(const FileClaim& claim);

// True when `reply` is the confirmation of exactly `claim`.
bool confirms(const PacketView& reply, const FileClaim& claim) noexcept;

// ---- continuation ------------------------------------------------------------------------

inline constexpr std::string_view CONTINUE_OPERATION = "CONTINUE";
inline constexpr std::uint16_t CONTINUABLE_MARK = 0x4354;  // "CT"

inline constexpr std::string_view RESTART_OPERATION = "RESTART";

// What a client that continues declares: the request, and the whole source's size and digest.
struct ContinueRequest {
  HandshakeRequest request;  // its operation is UPLOAD, as the plain request's
  FileClaim whole;
  // RESTART_OPERATION: what the server holds of the name did not begin this source; nothing of
  // it is taken, and the upload starts at byte 0.
  bool from_start = false;
  friend bool operator==(const ContinueRequest&, const ContinueRequest&) = default;
};

// The HANDSHAKE of a client that continues (marked when `keyed`), or starts again with
// `from_start`. Throws PacketEncodingError as create_handshake_packet does.
Bytes create_continue_request(std::string_view filename, std::string_view protocol,
                              const FileClaim& whole, bool keyed = false, bool from_start = false);

// The continuation a HANDSHAKE payload asks for, or nothing when it is no continuation or a
// malformed one (an empty engine is the default one; the name is everything after the fourth
// "|", bars included). Never throws for any payload but std::bad_alloc.
std::optional<ContinueRequest> parse_continue_request(ByteView payload);

// The acceptance of a continuation: send from `offset`; with the `nonce` of a server with a key;
// with the SHA-256 of the first `offset` bytes when the server cannot vouch that they begin the
// declared source (`prefix`).
Bytes create_continue_ack(std::uint64_t offset, std::optional<std::size_t> window = {},
                          const std::optional<Nonce>& nonce = std::nullopt,
                          bool offer_sealing = false,
                          const std::optional<Sha256Digest>& prefix = std::nullopt);

// What an acceptance of a continuation names: where to send from, and the window as
// verify_offer() reads it.
struct ContinueAcceptance {
  std::uint64_t offset = 0;
  std::optional<std::size_t> window;
  std::optional<Nonce> nonce;
  bool sealing = false;  // SEAL_CONTINUE_OPERATION: the server seals the transfer when asked
  // The SHA-256 of the bytes before `offset`, for the client to check before it sends.
  std::optional<Sha256Digest> prefix;
};

// The acceptance of a continuation that `reply` is, or nothing for any other packet.
std::optional<ContinueAcceptance> continue_acceptance(const PacketView& reply) noexcept;

// The ERROR that refuses a name in use by a transfer that a continuation may take over.
Bytes create_continuable_refusal(std::string_view text);

inline bool is_continuable_refusal(const PacketView& p) noexcept {
  return is_error(p) && p.ack == CONTINUABLE_MARK;
}

// ---- keyed uploads -----------------------------------------------------------------------

inline constexpr std::uint16_t KEYED_MARK = 0x4B59;  // "KY"

// A handshake (or continuation) from a client with a key.
inline bool is_keyed_handshake(const PacketView& p) noexcept {
  return is_handshake(p) && p.ack == KEYED_MARK;
}

// ---- sealing ------------------------------------------------------------------------------
inline constexpr std::string_view SEAL_OFFER = "VERIFY3";
inline constexpr std::string_view SEAL_CONTINUE_OFFER = "VERIFY4";
inline constexpr std::uint16_t SEAL_MARK = 0x534C;  // "SL"
// A sealing server's acceptance of a continuation: "SCONTINUE|{offset}", with the same fields.
inline constexpr std::string_view SEAL_CONTINUE_OPERATION = "SCONTINUE";

// The client's request to seal the transfer its acceptance opened: the payload of the
// `request` it sent, the `acceptance` as it arrived, and the Noise handshake's first `message`.
// Throws PacketEncodingError when they do not fit in a packet.
Bytes create_seal_request(ByteView request, ByteView acceptance, ByteView message);
// The parts of a request to seal's payload, viewing it; nothing when the lengths do not add up.
struct SealRequest {
  ByteView request;
  ByteView acceptance;
  ByteView message;
};
std::optional<SealRequest> parse_seal_request(ByteView payload) noexcept;
inline bool is_seal_request(const PacketView& p) noexcept {
  return is_handshake(p) && !is_error(p) && p.ack == SEAL_MARK;
}
// The server's answer to it: the handshake's second message.
Bytes create_seal_acceptance(ByteView message);
inline bool is_seal_acceptance(const PacketView& p) noexcept {
  return is_ack(p) && !is_error(p) && !is_handshake(p) && p.ack == SEAL_MARK;
}
// What the sealing handshake binds: `request`, the payload of the HANDSHAKE the acceptance
// answers (an upload's or a continuation's), and `acceptance`, that acceptance as it arrived,
// header included, each with its length before it.
Bytes seal_prologue(ByteView request, ByteView acceptance);

// ---- flags read without decoding ---------------------------------------------------------

// The flags byte of a datagram that may be a packet, without checking its checksum; 0 for one
// shorter than the header. For routing only: decide nothing on it without parse_packet_view.
inline std::uint8_t peek_flags(ByteView datagram) noexcept {
  return datagram.size() >= HEADER_SIZE ? std::to_integer<std::uint8_t>(datagram[6]) : 0;
}

}  // namespace upload
