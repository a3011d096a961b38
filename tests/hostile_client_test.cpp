// The upload command against peers that misbehave on purpose: a peer that buries its ACKs in
// junk, duplicates and ACKs for other numbers; a peer that never answers but floods the client;
// strangers that answer in the server's place; and every shape of ACK and ERROR at each stage of
// a transfer. The real program runs as a process against a scripted peer on loopback, which
// counts what it sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/scripted_server.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::acknowledgement;
using testing::decode_all;
using testing::pattern_bytes;
using testing::read_file;
using testing::ScriptedServer;
using testing::TempDir;
using testing::UploadProcess;
using testing::UploadResult;
using testing::write_file;

using testing::LOOPBACK;
// Another loopback address: a datagram from it comes from another host as far as a socket sees.
using testing::OTHER_LOOPBACK;

std::string error_line(const std::string& m) { return "[ERROR] UPLOAD - " + m; }

Bytes bytes_of(std::string_view text) {
  const ByteView v = as_bytes(text);
  return Bytes(v.begin(), v.end());
}

Bytes with_bad_checksum(Bytes packet) {
  packet[8] ^= std::byte{0x01};
  return packet;
}

// An ACK whose header declares more payload than it carries, with the checksum computed over
// what is there: it decodes, with an empty payload.
Bytes ack_declaring_missing_payload(std::uint16_t number) {
  Bytes packet = create_ack_packet(number);
  packet[5] = std::byte{5};
  Header h{};
  std::copy_n(packet.begin(), HEADER_SIZE, h.begin());
  h[7] = h[8] = std::byte{0};
  const std::uint16_t sum = packet_checksum(h, {});
  packet[7] = static_cast<std::byte>(sum >> 8);
  packet[8] = static_cast<std::byte>(sum & 0xFF);
  return packet;
}

Bytes cut(Bytes packet, std::size_t size) {
  packet.resize(size);
  return packet;
}

Bytes with_trailing_bytes(Bytes packet) {
  const Bytes tail = bytes_of("basura");
  packet.insert(packet.end(), tail.begin(), tail.end());
  return packet;
}

std::size_t count_kind(const std::vector<Packet>& packets, std::uint8_t flag) {
  return static_cast<std::size_t>(std::count_if(
      packets.begin(), packets.end(), [&](const Packet& p) { return (p.flags & flag) != 0; }));
}

// Transmissions of each DATA number.
std::map<std::uint16_t, int> data_by_number(const std::vector<Packet>& packets) {
  std::map<std::uint16_t, int> count;
  for (const Packet& p : packets) {
    if (is_data(p)) ++count[p.seq];
  }
  return count;
}

using Outcome = UploadResult;

Outcome run_upload(std::vector<std::string> args, double patience) {
  return UploadProcess::run(std::move(args), patience);
}

bool has_line(const Outcome& o, const std::string& line) {
  return std::find(o.out_lines.begin(), o.out_lines.end(), line) != o.out_lines.end();
}

bool has_line_starting(const Outcome& o, const std::string& prefix) {
  return std::any_of(o.out_lines.begin(), o.out_lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string dump(const Outcome& o) {
  std::string text = "status " + std::to_string(o.status) + "\n";
  for (const auto& l : o.out_lines) text += l + "\n";
  return text + o.err;
}

// ---------------------------------------------------------------------------------------------
// Noise around the real ACKs

// What a noisy peer sends after each of its ACKs: nothing here may be taken for the ACK of the
// packet in flight, so none of it may make the client send anything. `acked` is the number just
// acknowledged; `next` the number the client will wait for next.
std::vector<Bytes> noise(std::uint16_t acked, std::uint16_t next) {
  return {
      {std::byte{0x42}},
      cut(create_ack_packet(next), HEADER_SIZE - 1),
      pattern_bytes(40, acked + 1u),
      with_bad_checksum(create_ack_packet(next)),  // the awaited ACK, damaged
      create_ack_packet(acked),                    // duplicates of the ACK just sent
      create_ack_packet(acked),
      create_ack_packet(acked),
      // Numbers that are never in flight in these transfers.
      create_ack_packet(0x7FFF),
      create_ack_packet(0x8000 + acked),
      create_ack_packet(0xFFFF),
      // Other kinds, one of them carrying the awaited number in its ack field.
      build_packet(0, next, 0x20),
      create_data_packet(next, as_bytes("eco")),
      create_handshake_packet("UPLOAD", "otro.bin", "sr"),
      create_error_packet("ruido"),
      build_packet(0, next, 0),
  };
}

// A receiver that acknowledges every DATA packet as it should, sprays noise() after each ACK,
// and acknowledges the FIN. It keeps the payloads by DATA number.
struct NoisyReceiver {
  bool alternating_bit;  // stop-and-wait numbering, else selective-repeat numbering
  std::map<std::uint16_t, Bytes> payloads;  // selective repeat: by number
  Bytes in_order;                           // stop-and-wait: as accepted

  void operator()(ScriptedServer& s) {
    s.accept_handshake();
    int expected = 0;
    s.each_packet([&](const Packet& p) {
      if (is_fin(p)) {
        s.reply(create_ack_packet(0));
        return;
      }
      if (!is_data(p)) return;
      if (alternating_bit && p.seq == expected) {
        in_order.insert(in_order.end(), p.payload.begin(), p.payload.end());
        expected = 1 - expected;
      } else if (!alternating_bit) {
        payloads.emplace(p.seq, p.payload);
      }
      s.reply(create_ack_packet(p.seq));
      const auto next = static_cast<std::uint16_t>(alternating_bit ? 1 - p.seq : p.seq + 1);
      for (const Bytes& junk : noise(p.seq, next)) s.reply(junk);
      // Sixteen datagrams for every one received: a whole window's worth at once would overflow
      // the client's socket buffer, and a real loss would be resent rightly. A moment between
      // sprays lets the client drain its socket; the noise is what is tested here, not the
      // kernel's queue.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }

  Bytes stored() const {
    if (alternating_bit) return in_order;
    Bytes all;
    for (const auto& [seq, payload] : payloads)
      all.insert(all.end(), payload.begin(), payload.end());
    return all;
  }
};

class NoisyPeer : public ::testing::TestWithParam<const char*> {};

// Twenty chunks keep the adaptive timeout far above a loopback round trip (it starts at 0.5 s and
// falls by about an eighth per sample), so that nothing is lost and no timer expires: every DATA
// transmission beyond one per chunk would be a reaction to the noise.
TEST_P(NoisyPeer, SendsEachChunkExactlyOnce) {
  const std::string engine = GetParam();
  constexpr std::size_t CHUNKS = 20;
  TempDir dir;
  const std::string src = dir.file("fuente.bin");
  write_file(src, pattern_bytes(CHUNKS * MAX_PAYLOAD - 100, 3));

  NoisyReceiver receiver{engine == "stop_and_wait", {}, {}};
  ScriptedServer server(std::ref(receiver));
  const Outcome o =
      run_upload({"-r", engine, "-s", src, "-n", "x", "-p", server.port_text()}, 60.0);
  server.stop();

  EXPECT_EQ(o.status, 0) << dump(o);
  EXPECT_TRUE(has_line(o, "[INFO] UPLOAD - Transferencia completada: x")) << dump(o);
  const auto sent = decode_all(server.received());
  EXPECT_EQ(count_kind(sent, FLAG_DATA), CHUNKS) << dump(o);
  if (engine == "sr") {
    const auto by_number = data_by_number(sent);
    EXPECT_EQ(by_number.size(), CHUNKS);
    for (const auto& [seq, n] : by_number) EXPECT_EQ(n, 1) << "DATA " << seq;
  }
  EXPECT_TRUE(receiver.stored() == read_file(src)) << "the peer got other bytes";
}

INSTANTIATE_TEST_SUITE_P(Engines, NoisyPeer, ::testing::Values("stop_and_wait", "sr"),
                         [](const auto& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------------------------
// Nobody acknowledges

// The datagrams the client must not mistake for an answer while nobody acknowledges its DATA.
enum class Noise {
  junk_flood,        // the peer itself floods junk, ACKs for numbers not in flight, ERRORs
  strangers_answer,  // other sources acknowledge every packet with the right number
};

struct SilenceCase {
  std::string label;
  std::string engine;
  Noise noise;
  std::size_t chunks;
  int transmissions;  // of DATA 0, the packet the client gives up on
};

std::ostream& operator<<(std::ostream& os, const SilenceCase& c) { return os << c.label; }

class NobodyAcknowledges : public ::testing::TestWithParam<SilenceCase> {};

// Floods the client while it waits for the ACK of DATA 0, with the number it would send next
// (`beyond`, the first number not in flight) among the ACKs.
ScriptedServer::Script flood_without_acknowledging(std::uint16_t beyond) {
  return [beyond](ScriptedServer& s) {
    s.accept_handshake();
    const std::vector<Bytes> junk = {
        {std::byte{0xFF}},
        pattern_bytes(9, 5),
        with_bad_checksum(create_ack_packet(0)),
        create_ack_packet(beyond),
        create_ack_packet(0x7FFF),
        create_ack_packet(0xFFFF),
        create_error_packet("ocupado"),
        create_fin_packet(),
    };
    while (!s.stopping()) {
      s.receive(0.005);
      for (const Bytes& j : junk) s.reply(j);
    }
  };
}

// Every DATA packet and FIN gets its right ACK at once, but from the wrong source: another port
// of the peer's address, and the peer's port on another address.
void strangers_acknowledge(ScriptedServer& s) {
  s.accept_handshake();
  UdpSocket other_port;
  other_port.bind(SocketAddress{LOOPBACK, 0});
  UdpSocket other_address;
  other_address.bind(SocketAddress{OTHER_LOOPBACK, s.address().port});
  s.each_packet([&](const Packet& p) {
    const auto ack = acknowledgement(p);
    if (!ack) return;
    other_port.send_to(s.client(), *ack);
    other_address.send_to(s.client(), *ack);
  });
}

// The timeout never moves without samples: 20 waits of 0.5 s for stop-and-wait, 21 expiries for
// selective repeat, about 10 s either way. Noise that ended a wait early, or counted as an ACK,
// would change the count of transmissions.
TEST_P(NobodyAcknowledges, ClientGivesUpOnTimeAfterItsOwnTimers) {
  const SilenceCase& c = GetParam();
  TempDir dir;
  const std::string src = dir.file("fuente.bin");
  write_file(src, pattern_bytes(c.chunks * MAX_PAYLOAD, 9));
  ScriptedServer server(c.noise == Noise::junk_flood
                            ? flood_without_acknowledging(static_cast<std::uint16_t>(c.chunks))
                            : ScriptedServer::Script(strangers_acknowledge));
  const Outcome o =
      run_upload({"-r", c.engine, "-s", src, "-n", "x", "-p", server.port_text()}, 90.0);
  server.stop();

  EXPECT_EQ(o.status, 1) << dump(o);
  ASSERT_FALSE(o.out_lines.empty());
  EXPECT_EQ(o.out_lines.back(),
            error_line("Error: No se pudo entregar el paquete seq: 0 tras 20 intentos"));
  EXPECT_LT(o.seconds, 60.0) << "the noise kept the client from giving up";

  const auto sent = decode_all(server.received());
  auto by_number = data_by_number(sent);
  EXPECT_EQ(by_number.size(), c.chunks);
  EXPECT_EQ(by_number[0], c.transmissions);
  // The others went out as often, or once less when their timers ran a hair behind packet 0's:
  // its last expiry ends the call before theirs is handled.
  for (const auto& [seq, n] : by_number) {
    EXPECT_TRUE(n == c.transmissions || n == c.transmissions - 1) << "DATA " << seq << ": " << n;
  }
  EXPECT_EQ(count_kind(sent, FLAG_FIN), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, NobodyAcknowledges,
    ::testing::Values(
        SilenceCase{"stop_and_wait_junk_flood", "stop_and_wait", Noise::junk_flood, 1, 20},
        SilenceCase{"sr_junk_flood", "sr", Noise::junk_flood, 3, 21},
        SilenceCase{"stop_and_wait_strangers", "stop_and_wait", Noise::strangers_answer, 1, 20},
        SilenceCase{"sr_strangers", "sr", Noise::strangers_answer, 3, 21}),
    [](const auto& info) { return info.param.label; });

// The FIN close takes its ACK from the server only: twenty FINs, each waiting out its timeout
// while strangers acknowledge it, then the close gives up and the upload counts as complete.
TEST(StrangersAtTheClose, AreIgnoredForEveryFinAttempt) {
  TempDir dir;
  const std::string src = dir.file("vacio.bin");
  write_file(src, {});
  ScriptedServer server(strangers_acknowledge);
  const Outcome o = run_upload({"-s", src, "-n", "x", "-p", server.port_text()}, 60.0);
  server.stop();

  EXPECT_EQ(o.status, 0) << dump(o);
  EXPECT_TRUE(has_line(o, "[INFO] UPLOAD - Transferencia completada: x")) << dump(o);
  EXPECT_EQ(count_kind(decode_all(server.received()), FLAG_FIN), 20u);
}

// ---------------------------------------------------------------------------------------------
// Every shape of ACK and ERROR at every stage

// What the client makes of one reply, at each stage.
enum class AtHandshake { accepts, refuses, fails, spends_attempt };

struct Shape {
  std::string label;
  Bytes reply;
  AtHandshake handshake;
  bool acknowledges_data_0;  // taken as the ACK of the one DATA packet in flight, number 0
  bool ends_fin_close;
  std::string refusal;  // the text shown when the handshake is refused
};

enum class Stage { handshake, data_stop_and_wait, data_selective_repeat, fin_close };

const char* stage_name(Stage s) {
  switch (s) {
    case Stage::handshake:
      return "handshake";
    case Stage::data_stop_and_wait:
      return "data_stop_and_wait";
    case Stage::data_selective_repeat:
      return "data_sr";
    case Stage::fin_close:
      return "fin_close";
  }
  return "?";
}

const std::vector<Shape>& shapes() {
  using H = AtHandshake;
  static const std::vector<Shape> all = {
      {"ack_0", create_ack_packet(0), H::accepts, true, true, ""},
      {"ack_1", create_ack_packet(1), H::accepts, false, true, ""},
      {"ack_65535", create_ack_packet(0xFFFF), H::accepts, false, true, ""},
      {"ack_0_with_payload", build_packet(0, 0, FLAG_ACK, as_bytes("hola")), H::accepts, true, true,
       ""},
      {"ack_0_with_seq", build_packet(77, 0, FLAG_ACK), H::accepts, true, true, ""},
      {"ack_0_declaring_missing_payload", ack_declaring_missing_payload(0), H::accepts, true, true,
       ""},
      {"ack_0_with_trailing_bytes", with_trailing_bytes(create_ack_packet(0)), H::accepts, true,
       true, ""},
      {"ack_fin_0", build_packet(0, 0, FLAG_ACK | FLAG_FIN), H::accepts, true, true, ""},
      {"ack_data_0", build_packet(0, 0, FLAG_ACK | FLAG_DATA), H::accepts, true, true, ""},
      {"ack_handshake_0", build_packet(0, 0, FLAG_ACK | FLAG_HANDSHAKE), H::accepts, true, true,
       ""},
      {"ack_unknown_bit_0", build_packet(0, 0, FLAG_ACK | 0x80), H::accepts, true, true, ""},
      {"error_text", create_error_packet("Disco lleno"), H::refuses, false, false, "Disco lleno"},
      {"error_empty", create_error_packet(""), H::refuses, false, false, ""},
      {"error_ack_0", build_packet(0, 0, FLAG_ERROR | FLAG_ACK, as_bytes("no")), H::refuses, true,
       true, "no"},
      {"error_ack_1", build_packet(0, 1, FLAG_ERROR | FLAG_ACK, as_bytes("no")), H::refuses, false,
       true, "no"},
      {"error_not_utf8", build_packet(0, 0, FLAG_ERROR, bytes_of("\xff\xfe")), H::fails, false,
       false, ""},
      {"ack_0_bad_checksum", with_bad_checksum(create_ack_packet(0)), H::spends_attempt, false,
       false, ""},
      {"ack_0_cut_to_8_bytes", cut(create_ack_packet(0), HEADER_SIZE - 1), H::spends_attempt, false,
       false, ""},
      {"no_kind_ack_field_0", build_packet(0, 0, 0), H::spends_attempt, false, false, ""},
      {"fin", create_fin_packet(), H::spends_attempt, false, false, ""},
      {"data_0", create_data_packet(0, as_bytes("x")), H::spends_attempt, false, false, ""},
      {"handshake", create_handshake_packet("UPLOAD", "x", "sr"), H::spends_attempt, false, false,
       ""},
  };
  return all;
}

// Plays a normal receiver of a one-chunk transfer, except that its first answer at `stage` is
// `shape`. Records when each DATA packet arrived.
struct ShapedPeer {
  Stage stage;
  Bytes shape;
  std::vector<double> data_arrivals;

  void operator()(ScriptedServer& s) {
    bool shaped = false;
    const auto answer = [&](bool at_stage, const Bytes& normal) {
      s.reply(at_stage && !std::exchange(shaped, true) ? shape : normal);
    };
    const bool data_stage =
        stage == Stage::data_stop_and_wait || stage == Stage::data_selective_repeat;
    s.each_packet([&](const Packet& p) {
      if (is_handshake(p)) {
        answer(stage == Stage::handshake, create_handshake_ack(false));
      } else if (is_data(p)) {
        data_arrivals.push_back(monotonic_seconds());
        answer(data_stage, create_ack_packet(p.seq));
      } else if (is_fin(p)) {
        answer(stage == Stage::fin_close, create_ack_packet(0));
      }
    });
  }
};

// gtest names a failing case by its label rather than by its bytes.
void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.label; }
void PrintTo(Stage stage, std::ostream* os) { *os << stage_name(stage); }

class ReplyShapes : public ::testing::TestWithParam<std::tuple<Shape, Stage>> {};

TEST_P(ReplyShapes, AreReadAsTheirFlagsAndNumbersSay) {
  const auto& [shape, stage] = GetParam();
  TempDir dir;
  const std::string src = dir.file("fuente.bin");
  write_file(src, pattern_bytes(100, 4));
  const std::string engine = stage == Stage::data_selective_repeat ? "sr" : "stop_and_wait";
  ShapedPeer peer{stage, shape.reply, {}};
  ScriptedServer server(std::ref(peer));
  const Outcome o =
      run_upload({"-r", engine, "-s", src, "-n", "x", "-p", server.port_text()}, 60.0);
  server.stop();
  const auto sent = decode_all(server.received());
  const std::size_t handshakes = count_kind(sent, FLAG_HANDSHAKE);
  const std::size_t data = count_kind(sent, FLAG_DATA);
  const std::size_t fins = count_kind(sent, FLAG_FIN);
  SCOPED_TRACE(dump(o));
  ASSERT_FALSE(o.out_lines.empty());

  if (stage == Stage::handshake) {
    switch (shape.handshake) {
      case AtHandshake::accepts:
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(handshakes, 1u);
        EXPECT_EQ(data, 1u);
        break;
      case AtHandshake::refuses:
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out_lines.back(), error_line("Error del servidor: " + shape.refusal));
        EXPECT_EQ(handshakes, 1u);
        EXPECT_EQ(data, 0u);
        break;
      case AtHandshake::fails:
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out_lines.back().rfind(error_line("Error: "), 0), 0u);
        EXPECT_EQ(handshakes, 1u);
        EXPECT_EQ(data, 0u);
        break;
      case AtHandshake::spends_attempt:
        // The next attempt follows at once, not after the attempt's 2 s.
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(handshakes, 2u);
        EXPECT_FALSE(has_line_starting(o, "[DEBUG] UPLOAD - HANDSHAKE timeout"));
        break;
    }
    return;
  }

  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(has_line(o, "[INFO] UPLOAD - Transferencia completada: x"));
  EXPECT_EQ(handshakes, 1u);
  if (stage == Stage::fin_close) {
    EXPECT_EQ(data, 1u);
    EXPECT_EQ(fins, shape.ends_fin_close ? 1u : 2u);
    return;
  }
  if (shape.acknowledges_data_0) {
    EXPECT_EQ(data, 1u);
  } else {
    // Sent again when its timer expired (0.5 s on a fresh engine), not because of the reply.
    ASSERT_EQ(data, 2u);
    ASSERT_EQ(peer.data_arrivals.size(), 2u);
    EXPECT_GT(peer.data_arrivals[1] - peer.data_arrivals[0], 0.25);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllStages, ReplyShapes,
    ::testing::Combine(::testing::ValuesIn(shapes()),
                       ::testing::Values(Stage::handshake, Stage::data_stop_and_wait,
                                         Stage::data_selective_repeat, Stage::fin_close)),
    [](const auto& info) {
      return std::get<0>(info.param).label + "_at_" + stage_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace upload
