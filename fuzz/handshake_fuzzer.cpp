// The server reads the text of every HANDSHAKE that anyone sends it, as an upload and as a
// continuation. Whatever the bytes, reading them must not crash; the server's answer must be one
// of an accepted request or a refusal that fits in one datagram; and a name it accepts must be a
// plain file name inside its directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engines/get_protocol.hpp"
#include "engines/protocol.hpp"
#include "handshake_request.hpp"
#include "refusal_policy.hpp"
#include "storage.hpp"
#include "support/digest.hpp"
#include "support/errors.hpp"
#include "support/printable.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace {

using namespace upload;
using namespace upload::server;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "handshake_fuzzer: %s\n", what);
  std::abort();
}

void require(bool condition, const char* what) {
  if (!condition) fail(what);
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

// A refusal reaches the client as one ERROR packet that it can read whole: valid UTF-8 (the
// encoder refuses anything else, and the server would fail in the middle of its loop), no
// control character that could forge a log line, and small enough for one receive. What is
// sent for it answers a datagram of `request_size` bytes with at most a few bytes more.
void check_refusal(std::string_view text, std::size_t request_size) {
  require(!text.empty(), "an empty refusal");
  const std::string shown = printable(text);
  require(!has_control_character(shown), "printable() left a control character");
  require(printable(shown) == shown, "printable() left a character that it escapes");
  const std::string reply = refusal_text(text);
  require(reply.size() <= MAX_PAYLOAD, "a refusal longer than one datagram's payload");
  require(shown.compare(0, reply.size(), reply) == 0, "the refusal is not the text cut short");
  require(shown.size() <= MAX_PAYLOAD ? reply == shown : reply.size() + 4 > MAX_PAYLOAD,
          "a refusal cut shorter than it had to be");
  require(is_valid_utf8(reply), "a refusal that is not UTF-8");
  Bytes packet;
  try {
    packet = create_error_packet(reply);
  } catch (const PacketEncodingError&) {
    fail("the refusal cannot be encoded");
  }
  require(packet.size() <= MAX_PACKET_SIZE, "the refusal does not fit in one receive");
  const auto decoded = parse_packet(packet);
  require(decoded && is_error(*decoded), "the refusal does not decode as an ERROR");
  require(as_text(decoded->payload) == reply, "the refusal's text changed on the wire");
  const std::size_t growth = RefusalLimits{}.max_growth;
  if (const auto sent = fitting_reply(reply, request_size, growth)) {
    require(HEADER_SIZE + sent->size() <= request_size + growth, "a reply larger than allowed");
    require(is_valid_utf8(*sent), "a reply cut inside a character");
  }
}

// What the server's own name check promises, restated from the outside.
void check_accepted_name(std::string_view name) {
  require(!name.empty() && name != "." && name != "..", "accepted a name that is no file name");
  require(name.size() <= MAX_NAME_BYTES, "accepted a name that is too long");
  require(is_valid_utf8(name), "accepted a name that is not UTF-8");
  require(name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos,
          "accepted a name that leaves the storage directory");
  require(!has_control_character(name) && name.find('\0') == std::string_view::npos,
          "accepted a name with a control character");
  require(name.substr(0, TEMP_PREFIX.size()) != TEMP_PREFIX,
          "accepted a name in the temporary files' namespace");
  require(printable(name) == name, "accepted a name that does not show as itself");
}

// The server's checks of a request it has read, in its order: the engine, then the name.
void check_request(const HandshakeRequest& r, std::size_t request_size) {
  try {
    (void)get_protocol(r.protocol);
  } catch (const UnknownProtocolError& e) {
    check_refusal(e.what(), request_size);
    return;
  }
  if (const auto problem = file_name_problem(r.filename)) {
    check_refusal("Nombre de archivo inválido: " + *problem, request_size);
    return;
  }
  check_accepted_name(r.filename);
}

void check_handshake(ByteView payload) {
  const std::string_view text = as_text(payload);
  const HandshakeParse parsed = parse_handshake(payload);
  const std::size_t request_size = HEADER_SIZE + payload.size();
  require(parsed.request.has_value() == parsed.refusal.empty(),
          "neither or both of a request and a refusal");
  if (!parsed.request) {
    check_refusal(parsed.refusal, request_size);
    return;
  }

  const HandshakeRequest& r = *parsed.request;
  require(is_valid_utf8(text), "accepted text that is not UTF-8");
  require(r.operation == UPLOAD_OPERATION, "accepted an operation other than UPLOAD");
  require(!r.protocol.empty() && r.protocol.find('|') == std::string::npos,
          "an engine field that is empty or holds a bar");
  // The fields put back together give the text that was sent: nothing lost, nothing invented.
  const std::string head = "UPLOAD|" + r.filename;
  if (std::count(text.begin(), text.end(), '|') == 1) {
    require(text == head && r.protocol == DEFAULT_PROTOCOL, "a two-field handshake misread");
  } else {
    require(text.substr(0, head.size() + 1) == head + "|", "the name misread");
    const std::string_view sent = text.substr(head.size() + 1);
    require(sent == r.protocol || (sent.empty() && r.protocol == DEFAULT_PROTOCOL),
            "the engine misread");
  }

  // The client always sends an engine; given these fields, its encoder produces a handshake that
  // reads back the same: bars inside a name survive because the engine is the text after the
  // last one.
  if (text.size() + r.protocol.size() <= MAX_ENCODABLE_PAYLOAD) {
    const auto again = parse_packet(create_handshake_packet("UPLOAD", r.filename, r.protocol));
    require(again && is_handshake(*again), "the re-encoded handshake does not decode");
    const HandshakeParse reparsed = parse_handshake(again->payload);
    require(reparsed.request && *reparsed.request == r,
            "the re-encoded handshake reads back wrong");
  }

  check_request(r, request_size);
}

// A continuation the server reads holds the fields its text carries, nothing lost and nothing
// invented, and the client's encoder gives back a request that reads the same. The server then
// judges its engine and name as it does an upload's.
void check_continue_request(ByteView payload) {
  const std::optional<ContinueRequest> parsed = parse_continue_request(payload);
  if (!parsed) return;
  const std::string_view text = as_text(payload);
  const HandshakeRequest& r = parsed->request;
  require(is_valid_utf8(text), "a continuation accepted from text that is not UTF-8");
  require(r.operation == UPLOAD_OPERATION, "a continuation of an operation other than UPLOAD");
  require(!r.protocol.empty() && r.protocol.find('|') == std::string::npos,
          "a continuation's engine that is empty or holds a bar");
  require(!parse_handshake(payload).request, "a continuation read as an upload as well");
  const std::string head =
      (parsed->from_start ? "RESTART|" : "CONTINUE|") + std::to_string(parsed->whole.size) + "|";
  require(text.substr(0, head.size()) == head, "the size misread");
  const auto digest = digest_from_hex(text.substr(head.size(), 64));
  require(digest && *digest == parsed->whole.digest, "the digest misread");
  const std::string_view engine_and_name = text.substr(head.size() + 65);
  const std::string_view sent = engine_and_name.substr(0, engine_and_name.find('|'));
  require(sent == r.protocol || (sent.empty() && r.protocol == DEFAULT_PROTOCOL),
          "the engine misread");
  require(engine_and_name.substr(sent.size() + 1) == r.filename, "the name misread");

  const std::size_t encoded = head.size() + 65 + r.protocol.size() + 1 + r.filename.size();
  Bytes again;
  try {
    again = create_continue_request(r.filename, r.protocol, parsed->whole, /*keyed=*/false,
                                    parsed->from_start);
  } catch (const PacketEncodingError&) {
    require(encoded > MAX_ENCODABLE_PAYLOAD, "a continuation that cannot be encoded again");
    return;
  }
  require(encoded <= MAX_ENCODABLE_PAYLOAD, "a continuation encoded beyond a packet's payload");
  const auto decoded = parse_packet(again);
  require(decoded && is_handshake(*decoded), "the re-encoded continuation does not decode");
  require(decoded->payload.size() == encoded, "the re-encoded continuation of the wrong size");
  const auto reparsed = parse_continue_request(decoded->payload);
  require(reparsed && *reparsed == *parsed, "the re-encoded continuation reads back wrong");

  check_request(r, HEADER_SIZE + payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView payload(reinterpret_cast<const std::byte*>(data), size);
  check_handshake(payload);
  check_continue_request(payload);
  // Any text the server may quote in a refusal, also far longer than a handshake's name.
  const std::string_view text = as_text(payload);
  if (!text.empty() && is_valid_utf8(text)) check_refusal(text, HEADER_SIZE + size);
  return 0;
}
