// upload-server against clients that mean it harm: floods of random datagrams, handshakes cut
// short, names too long for a datagram, names with bars, control characters or broken UTF-8,
// and handshakes from hundreds of sources at once. Whatever it is fed, the server refuses what
// it must, goes on serving everyone else, and its threads, descriptors and memory come back down
// once the silent clients have been reclaimed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/process_size.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"

namespace upload {
namespace {

using testing::directory_entries;
using testing::LOOPBACK;
using testing::OTHER_LOOPBACK;
using testing::pattern_bytes;
using testing::ProcessSize;
using testing::RawClient;
using testing::read_file;
using testing::ServerProcess;
using testing::size_of;
using testing::TempDir;
using testing::upload_args;
using testing::UploadProcess;
using testing::UploadResult;
using testing::write_file;
// The server's default bound on transfers at once.
constexpr std::size_t MAX_TRANSFERS = 64;
// A transfer whose sender falls silent ends after the engines' 10 s, and the dispatcher reaps it
// within half a second more: generous for a loaded machine.
constexpr double RECLAIM_PATIENCE = 45.0;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine and adds its own bookkeeping.
constexpr long MEMORY_ALLOWANCE_KB = 768 * 1024;
#else
constexpr long MEMORY_ALLOWANCE_KB = 192 * 1024;
#endif

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Waits until the server's size settles at or below `limit` (threads and descriptors).
bool wait_shrunk(const ServerProcess& server, const ProcessSize& limit, double timeout) {
  const double deadline = monotonic_seconds() + timeout;
  for (;;) {
    const ProcessSize now = size_of(server.pid());
    if (now.threads <= limit.threads && now.fds <= limit.fds) return true;
    if (monotonic_seconds() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string text_of(const Packet& p) { return std::string(as_text(p.payload)); }

int upload(const ServerProcess& server, const std::string& src, const std::string& name,
           const std::string& engine) {
  const UploadResult r = UploadProcess::run(upload_args(server.port(), src, name, engine));
  if (r.status != 0) ADD_FAILURE() << r.out << r.err;
  return r.status;
}

// After whatever a test did: an ordinary upload still goes through and is stored whole.
void expect_still_serving(ServerProcess& server, const std::string& name) {
  TempDir src_dir;
  const Bytes data = pattern_bytes(300'000, 77);
  write_file(src_dir.file("f"), data);
  ASSERT_EQ(upload(server, src_dir.file("f"), name, "sr"), 0);
  ASSERT_TRUE(server.wait_completed(name)) << server.log();
  EXPECT_TRUE(read_file(server.file(name)) == data) << "stored bytes differ";
}

// ---------------------------------------------------------------------------------------------
// Random datagrams

// Thousands of datagrams of random bytes and of random packets that decode, from strangers on
// two addresses and, undecodable only, from a client in the middle of its transfer. Nothing of
// it may stop the server or spoil that transfer.
TEST(ServerUnderJunk, RandomDatagramsLeaveItServing) {
  ServerProcess server;
  const ProcessSize before = size_of(server.pid());
  RawClient held(server.address());
  const auto accepted =
      held.exchange(create_handshake_packet("UPLOAD", "antes.bin", "stop_and_wait"));
  ASSERT_TRUE(accepted && is_ack(*accepted));

  std::mt19937 random(20240607);
  const auto random_bytes = [&](std::size_t size) {
    Bytes b(size);
    for (auto& x : b) x = static_cast<std::byte>(random());
    return b;
  };
  std::vector<std::unique_ptr<RawClient>> strangers;
  for (int i = 0; i < 8; ++i) {
    strangers.push_back(
        std::make_unique<RawClient>(server.address(), i % 2 ? OTHER_LOOPBACK : LOOPBACK));
  }
  std::size_t sent_by_held = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::size_t size = random() % (MAX_PACKET_SIZE + 200);
    Bytes datagram = random_bytes(size);
    if (i % 3 == 0 && size >= HEADER_SIZE) {
      // A packet that decodes: random numbers, flags and payload.
      datagram = build_packet(random(), random(), static_cast<std::uint8_t>(random()),
                              ByteView(datagram).subspan(0, std::min(size, MAX_PAYLOAD)));
    }
    if (i % 5 == 0 && !parse_packet(datagram)) {
      held.send(datagram);
      ++sent_by_held;
    } else {
      strangers[static_cast<std::size_t>(i) % strangers.size()]->send(datagram);
    }
    // Bursts, with pauses for the server's receive buffer to drain now and then.
    if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(sent_by_held, 500u);

  held.finish(as_bytes("hola"));
  ASSERT_TRUE(server.wait_for_lines("Transferencia completada: 'antes.bin'", 1, 20.0))
      << server.log();
  EXPECT_EQ(std::string(as_text(read_file(server.file("antes.bin")))), "hola");
  expect_still_serving(server, "despues.bin");

  EXPECT_TRUE(wait_shrunk(server, before, RECLAIM_PATIENCE))
      << "threads " << size_of(server.pid()).threads << " fds " << size_of(server.pid()).fds;
  EXPECT_EQ(directory_entries(server.dir()),
            (std::vector<std::string>{"antes.bin", "despues.bin"}));
  EXPECT_EQ(server.lines_with("[ERROR]"), 0u) << server.log();
  EXPECT_EQ(server.stop(), 0) << server.process().err();
}

// ---------------------------------------------------------------------------------------------
// Handshakes cut short

// Every prefix of a handshake is a datagram that fails the checksum or is shorter than a
// header: none may open a transfer or draw an answer, and the whole handshake from the same
// source then opens one as usual.
TEST(TruncatedHandshakes, NoPrefixOpensATransfer) {
  ServerProcess server;
  RawClient client(server.address());
  const Bytes handshake = create_handshake_packet("UPLOAD", "cortado.bin", "sr");
  for (std::size_t size = 0; size < handshake.size(); ++size) {
    client.send(ByteView(handshake).subspan(0, size));
  }
  EXPECT_FALSE(client.receive(1.0)) << "a cut handshake was answered";
  EXPECT_EQ(server.lines_with("Transferencia iniciada"), 0u) << server.log();

  const auto reply = client.exchange(handshake);
  ASSERT_TRUE(reply && is_ack(*reply));
  const auto ack = client.exchange(create_data_packet(0, as_bytes("entero")));
  ASSERT_TRUE(ack && is_ack(*ack));
  ASSERT_TRUE(client.exchange(create_fin_packet()));
  ASSERT_TRUE(server.wait_for_lines("Transferencia completada: 'cortado.bin'", 1, 20.0));
  EXPECT_EQ(directory_entries(server.dir()), std::vector<std::string>{"cortado.bin"});
}

// ---------------------------------------------------------------------------------------------
// Hostile handshake texts

enum class Answer {
  refusal,    // an ERROR whose text starts with `text`
  none,       // nothing: the datagram is too long to arrive whole, so it does not decode
  stored_as,  // an ACK, and the transfer is stored under the name `text`
};

struct HandshakeCase {
  std::string label;
  Bytes datagram;
  Answer answer;
  std::string text;
};

std::ostream& operator<<(std::ostream& os, const HandshakeCase& c) { return os << c.label; }

Bytes handshake_of(std::string_view text, std::uint8_t flags = FLAG_HANDSHAKE) {
  return build_packet(0, 0, flags, as_bytes(text));
}

const std::string NOT_UTF8 = "Handshake inválido: el texto no es UTF-8 válido";
const std::string BAD_NAME = "Nombre de archivo inválido: ";

std::vector<HandshakeCase> handshake_cases() {
  return {
      {"name_of_1380_bytes", handshake_of("UPLOAD|" + std::string(1380, 'n') + "|sr"),
       Answer::refusal, BAD_NAME + "tiene 1380 bytes, el máximo es 255"},
      {"name_longer_than_a_datagram", handshake_of("UPLOAD|" + std::string(3000, 'n') + "|sr"),
       Answer::none, ""},
      {"name_of_60000_bytes", handshake_of("UPLOAD|" + std::string(60000, 'n') + "|sr"),
       Answer::none, ""},
      // The refusal quotes the operation: cut to fit one datagram, on a character boundary.
      {"operation_of_1380_bytes_of_two_byte_letters", handshake_of(repeat("ñ", 690) + "|x|sr"),
       Answer::refusal, "Operación no soportada: ñññ"},
      {"operation_of_control_characters", handshake_of(std::string(400, '\x01') + "|x|sr"),
       Answer::refusal, "Operación no soportada: \\x01\\x01"},
      {"engine_of_1200_bytes", handshake_of("UPLOAD|x|" + repeat("Ä", 600)), Answer::refusal,
       "Protocolo desconocido: ää"},
      {"lowercase_operation", handshake_of("upload|x|sr"), Answer::refusal,
       "Operación no soportada: upload"},
      {"bar_in_name_without_engine", handshake_of("UPLOAD|a|b"), Answer::refusal,
       "Protocolo desconocido: b"},
      {"name_with_newline", handshake_of("UPLOAD|a\nb|sr"), Answer::refusal,
       BAD_NAME + "contiene caracteres de control"},
      {"name_with_escape_sequence", handshake_of("UPLOAD|\x1b[2Jx|sr"), Answer::refusal,
       BAD_NAME + "contiene caracteres de control"},
      {"name_with_nul", handshake_of(std::string("UPLOAD|a\0b|sr", 13)), Answer::refusal,
       BAD_NAME + "contiene un byte nulo"},
      {"name_dot", handshake_of("UPLOAD|.|sr"), Answer::refusal,
       BAD_NAME + "\".\" no es un nombre de archivo"},
      {"utf8_lone_continuation", handshake_of("UPLOAD|\x80.txt|sr"), Answer::refusal, NOT_UTF8},
      {"utf8_overlong_slash",
       handshake_of("UPLOAD|..\xc0\xaf"
                    "x|sr"),
       Answer::refusal, NOT_UTF8},
      {"utf8_surrogate", handshake_of("UPLOAD|\xed\xa0\x80|sr"), Answer::refusal, NOT_UTF8},
      {"utf8_beyond_u10ffff", handshake_of("UPLOAD|\xf4\x90\x80\x80|sr"), Answer::refusal,
       NOT_UTF8},
      {"utf8_cut_sequence", handshake_of("UPLOAD|a\xe2\x82|sr"), Answer::refusal, NOT_UTF8},
      {"utf8_invalid_byte_in_engine", handshake_of("UPLOAD|a|s\xfer"), Answer::refusal, NOT_UTF8},
      // Bars: the operation ends at the first, the engine starts after the last.
      {"bars_in_name", handshake_of("UPLOAD|con|barras|.txt|sr"), Answer::stored_as,
       "con|barras|.txt"},
      {"bars_in_name_empty_engine", handshake_of("UPLOAD|con|barra|"), Answer::stored_as,
       "con|barra"},
      {"name_that_is_one_bar", handshake_of("UPLOAD|||snw"), Answer::stored_as, "|"},
      {"non_ascii_name", handshake_of("UPLOAD|año ñandú.txt|SR"), Answer::stored_as,
       "año ñandú.txt"},
      {"handshake_with_other_kind_bits",
       handshake_of("UPLOAD|mixto.bin|sr", FLAG_HANDSHAKE | FLAG_DATA | FLAG_FIN),
       Answer::stored_as, "mixto.bin"},
  };
}

class HostileHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HostileHandshake, IsRefusedOrStoredAsItsTextSays) {
  const HandshakeCase& c = GetParam();
  ServerProcess server;
  RawClient client(server.address());
  client.send(c.datagram);
  const auto reply = client.receive(c.answer == Answer::none ? 1.0 : 5.0);
  switch (c.answer) {
    case Answer::none:
      EXPECT_FALSE(reply) << "flags " << int{reply->flags} << ": " << text_of(*reply);
      break;
    case Answer::refusal: {
      ASSERT_TRUE(reply) << server.log();
      EXPECT_TRUE(is_error(*reply) && !is_ack(*reply));
      const std::string text = text_of(*reply);
      // The refusal, or its generic part when the whole would make the reply more than 24
      // bytes larger than the handshake; the log has the reason in full.
      EXPECT_TRUE(text.rfind(c.text, 0) == 0 || c.text.rfind(text + ":", 0) == 0) << text;
      EXPECT_LE(HEADER_SIZE + text.size(), c.datagram.size() + 24);
      EXPECT_TRUE(server.wait_for_lines(c.text, 1, 5.0)) << server.log();
      EXPECT_LE(text.size(), MAX_PAYLOAD);
      EXPECT_TRUE(is_valid_utf8(text));
      EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) {
        return static_cast<unsigned char>(ch) < 0x20;
      })) << "a control character reached the client";
      break;
    }
    case Answer::stored_as:
      ASSERT_TRUE(reply) << server.log();
      ASSERT_TRUE(is_ack(*reply)) << text_of(*reply);
      client.finish(as_bytes("contenido"));
      ASSERT_TRUE(server.wait_for_lines("Transferencia completada", 1, 20.0)) << server.log();
      EXPECT_EQ(directory_entries(server.dir()), std::vector<std::string>{c.text});
      break;
  }
  if (c.answer != Answer::stored_as) {
    EXPECT_TRUE(directory_entries(server.dir()).empty());
  }
  // Nothing written into the log may break a line or start a forged one.
  for (const auto& line : server.process().out_lines()) {
    EXPECT_EQ(line.rfind("[", 0), 0u) << "a log line that the server did not write: " << line;
  }
  expect_still_serving(server, "normal.bin");
}

INSTANTIATE_TEST_SUITE_P(Texts, HostileHandshake, ::testing::ValuesIn(handshake_cases()),
                         [](const auto& info) { return info.param.label; });

// The real client sends a name with bars unchanged, followed by its engine; the server stores
// the file under the whole name.
struct BarNameCase {
  std::string label;
  std::string name;
  std::string engine;
};

std::ostream& operator<<(std::ostream& os, const BarNameCase& c) { return os << c.label; }

class NameWithBars : public ::testing::TestWithParam<BarNameCase> {};

TEST_P(NameWithBars, IsStoredUnderTheWholeName) {
  ServerProcess server;
  TempDir src_dir;
  const Bytes data = pattern_bytes(5000, 12);
  write_file(src_dir.file("f"), data);
  ASSERT_EQ(upload(server, src_dir.file("f"), GetParam().name, GetParam().engine), 0);
  ASSERT_TRUE(server.wait_for_lines("Transferencia completada", 1, 20.0)) << server.log();
  EXPECT_EQ(directory_entries(server.dir()), std::vector<std::string>{GetParam().name});
  EXPECT_TRUE(read_file(server.file(GetParam().name)) == data);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameWithBars,
    ::testing::Values(BarNameCase{"inside", "con|barra.txt", "stop_and_wait"},
                      BarNameCase{"leading", "|primero", "sr"},
                      BarNameCase{"trailing", "ultimo|", "stop_and_wait"},
                      BarNameCase{"doubled", "a||b", "sr"}, BarNameCase{"only_a_bar", "|", "snw"},
                      BarNameCase{"looks_like_a_handshake", "UPLOAD|x|sr", "sr"}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// Many sources at once

// Two hundred clients open a transfer at once and then fall silent. The server takes as many
// as its bound allows and refuses the rest; a worker per transfer and no more; once the silence
// limit has passed, every worker, socket and temporary file is gone, its memory stays within a
// fixed allowance, and it serves a normal upload. Twice, so that what the first wave leaves
// behind shows in the second.
TEST(ManySources, AtOnceAreBoundedAndReclaimed) {
  constexpr std::size_t SOURCES = 200;
  // The clients share two addresses, each allowed every slot, so that -m alone bounds them.
  ServerProcess server({"-s", std::to_string(MAX_TRANSFERS)});
  const ProcessSize idle = size_of(server.pid());
  ASSERT_GT(idle.threads, 0);
  ASSERT_GT(idle.fds, 0);

  for (int wave = 1; wave <= 2; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < SOURCES; ++i) {
      clients.push_back(
          std::make_unique<RawClient>(server.address(), i % 2 ? OTHER_LOOPBACK : LOOPBACK));
    }
    std::vector<Bytes> handshakes;
    for (std::size_t i = 0; i < SOURCES; ++i) {
      const std::string name = "w" + std::to_string(wave) + "-" + std::to_string(i) + ".bin";
      handshakes.push_back(create_handshake_packet("UPLOAD", name, i % 3 ? "sr" : "stop_and_wait"));
      clients[i]->send(handshakes.back());
    }
    // A burst this size can overflow the server's receive buffer; a source that got no answer
    // asks again, as the client would.
    std::vector<std::optional<Packet>> replies(SOURCES);
    for (int round = 0; round < 5; ++round) {
      for (std::size_t i = 0; i < SOURCES; ++i) {
        if (!replies[i]) replies[i] = clients[i]->receive(round == 0 ? 0.5 : 0.1);
      }
      for (std::size_t i = 0; i < SOURCES; ++i) {
        if (!replies[i]) clients[i]->send(handshakes[i]);
      }
    }
    std::size_t acks = 0;
    std::size_t busy = 0;
    std::vector<RawClient*> accepted;
    for (std::size_t i = 0; i < SOURCES; ++i) {
      ASSERT_TRUE(replies[i]) << "a handshake went unanswered\n" << server.log();
      if (is_ack(*replies[i])) {
        ++acks;
        accepted.push_back(clients[i].get());
      } else if (is_error(*replies[i]) && text_of(*replies[i]).rfind("Servidor ocupado", 0) == 0) {
        ++busy;
      }
    }
    EXPECT_EQ(acks, MAX_TRANSFERS);
    EXPECT_EQ(busy, SOURCES - MAX_TRANSFERS);

    // The accepted ones push data that their engines must hold or drop, then fall silent.
    for (RawClient* c : accepted) {
      for (std::uint16_t seq = 1; seq <= 40; ++seq) {
        c->send(create_data_packet(seq, pattern_bytes(MAX_PAYLOAD, seq)));
      }
    }
    const ProcessSize busy_size = size_of(server.pid());
    EXPECT_LE(busy_size.threads, idle.threads + static_cast<long>(MAX_TRANSFERS));
    EXPECT_LE(busy_size.rss_kb, idle.rss_kb + MEMORY_ALLOWANCE_KB);

    ASSERT_TRUE(
        server.wait_for_lines("Transferencia incompleta", MAX_TRANSFERS * wave, RECLAIM_PATIENCE))
        << server.lines_with("Transferencia incompleta") << " reclaimed";
    EXPECT_TRUE(wait_shrunk(server, idle, 10.0))
        << "threads " << size_of(server.pid()).threads << " (idle " << idle.threads << "), fds "
        << size_of(server.pid()).fds << " (idle " << idle.fds << ")";
    const ProcessSize reclaimed = size_of(server.pid());
    EXPECT_LE(reclaimed.rss_kb, idle.rss_kb + MEMORY_ALLOWANCE_KB);
    std::printf(
        "[ SERVER ] wave %d: idle %ld kB %ld threads %d fds; busy %ld kB %ld threads %d "
        "fds; reclaimed %ld kB %ld threads %d fds\n",
        wave, idle.rss_kb, idle.threads, idle.fds, busy_size.rss_kb, busy_size.threads,
        busy_size.fds, reclaimed.rss_kb, reclaimed.threads, reclaimed.fds);
    EXPECT_TRUE(directory_entries(server.dir()).empty())
        << directory_entries(server.dir()).size() << " files left";
  }
  expect_still_serving(server, "despues.bin");
  EXPECT_EQ(server.stop(), 0) << server.process().err();
}

}  // namespace
}  // namespace upload
