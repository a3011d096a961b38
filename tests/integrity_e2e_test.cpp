// "Transferencia completada" means that the server holds exactly this file: the real programs,
// with the server verifying the claim of our client and refusing, with its reason, every file it
// cannot keep; and our client against a peer whose answers the test scripts.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/udp_socket.hpp"
#include "seal/sha256.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/scripted_server.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::testing {
namespace {

std::string sha256_hex(const Bytes& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return to_hex(hash.finish());
}

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

class Integrity : public ::testing::TestWithParam<std::string> {};

TEST_P(Integrity, BothEndsShowTheDigestThatSha256sumWouldPrint) {
  ServerProcess server;
  TempDir src;
  const Bytes data = pattern_bytes(300'001, 5);
  write_file(src.file("f.bin"), data);
  auto args = upload_args(server.port(), src.file("f.bin"), "f.bin", GetParam());
  args.push_back("-v");
  const UploadResult r = UploadProcess::run(args, 60.0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string digest = sha256_hex(data);
  EXPECT_TRUE(has_line(r.out_lines, "SHA-256 " + digest + " verificado por el servidor")) << r.out;
  // Confirmed means stored: no waiting for the server.
  EXPECT_TRUE(read_file(server.file("f.bin")) == data);
  ASSERT_TRUE(server.wait_completed("f.bin"));
  EXPECT_TRUE(has_line(server.log_lines(), "SHA-256 " + digest + " (verificado con el emisor)"))
      << server.log();
}

// What the server cannot keep, each with the reason the client must show.
struct KeepFailure {
  const char* label;
  void (*prepare)(ServerProcess& server);  // breaks the storage before the upload
  const char* reason;
};

const KeepFailure KEEP_FAILURES[] = {
    {"directory_at_the_name",
     [](ServerProcess& s) { std::filesystem::create_directories(s.file("f.bin")); },
     "el servidor no pudo guardar el archivo: Is a directory"},
    {"storage_directory_removed", [](ServerProcess& s) { std::filesystem::remove_all(s.dir()); },
     "el servidor no pudo crear el archivo: No such file or directory"},
};

TEST_P(Integrity, WhatTheServerCannotKeepFailsTheUploadWithItsReason) {
  for (const KeepFailure& failure : KEEP_FAILURES) {
    SCOPED_TRACE(failure.label);
    ServerProcess server;
    failure.prepare(server);
    TempDir src;
    write_file(src.file("f.bin"), pattern_bytes(5000, 1));
    const UploadResult r =
        UploadProcess::run(upload_args(server.port(), src.file("f.bin"), "f.bin", GetParam()));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has_line(r.out_lines,
                         std::string("[ERROR] UPLOAD - Error del servidor: ") + failure.reason))
        << r.out;
    EXPECT_FALSE(has_line(r.out_lines, "Transferencia completada")) << r.out;
    // The client has its answer before the server has cleaned up after the transfer; its line
    // comes after that.
    EXPECT_TRUE(server.wait_for_line("Transferencia incompleta: 'f.bin'", 20.0)) << server.log();
    EXPECT_TRUE(server.temporary_files().empty());
    EXPECT_FALSE(std::filesystem::is_regular_file(server.file("f.bin")));
  }
}

TEST_P(Integrity, TwoUploadsOfOneNameAtOnceLetTheFirstWinAndTellTheSecond) {
  ServerProcess server;
  TempDir src;
  // Long enough in stop-and-wait (about a second on loopback) that the first is still running
  // when the second, started as a new process, asks for its name on a loaded machine.
  const Bytes first = pattern_bytes(20'000'000, 1);
  write_file(src.file("a"), first);
  write_file(src.file("b"), pattern_bytes(1000, 2));
  UploadProcess slow(upload_args(server.port(), src.file("a"), "same.bin", "stop_and_wait"));
  ASSERT_TRUE(server.wait_for_line("Transferencia iniciada: 'same.bin'", 20.0));
  const UploadResult second =
      UploadProcess::run(upload_args(server.port(), src.file("b"), "same.bin", GetParam()));
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_TRUE(has_line(second.out_lines, "[ERROR] UPLOAD - Error del servidor: Archivo en uso"))
      << second.out;
  ASSERT_EQ(slow.wait_or_kill(60.0), 0) << slow.out();
  EXPECT_TRUE(read_file(server.file("same.bin")) == first);
}

TEST_P(Integrity, ReplacingAFileIsLoggedAndLeavesOnlyTheNewContent) {
  ServerProcess server;
  TempDir src;
  write_file(server.file("f.bin"), pattern_bytes(10, 9));
  const Bytes data = pattern_bytes(4000, 3);
  write_file(src.file("f.bin"), data);
  ASSERT_EQ(
      UploadProcess::run(upload_args(server.port(), src.file("f.bin"), "f.bin", GetParam())).status,
      0);
  EXPECT_TRUE(read_file(server.file("f.bin")) == data);
  EXPECT_TRUE(server.wait_for_line("Archivo reemplazado: 'f.bin'", 10.0)) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Engines, Integrity, ::testing::Values("stop_and_wait", "sr"));

// The server itself, spoken to by hand: a claim that does not match is refused and nothing is
// published; a repeated FIN after the refusal gets the same ERROR.
TEST(IntegrityServer, AClaimThatDoesNotMatchIsRefusedAndNothingIsPublished) {
  ServerProcess server;
  UdpSocket sock;
  const SocketAddress to = server.address();
  // Like a client, sends again when no answer comes: a datagram that reaches a transfer's socket
  // just as its transfer ends is lost with that socket.
  const auto exchange = [&](const Bytes& packet) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      sock.send_to(to, packet);
      try {
        const Datagram d = testing::receive(sock, 1.0);
        if (const auto p = parse_packet(d.bytes())) return *p;
      } catch (const ReceiveTimeout&) {
      }
    }
    ADD_FAILURE() << "no answer\n" << server.log();
    return Packet{};
  };
  const Packet accepted = exchange(create_upload_handshake("f.bin", "snw"));
  ASSERT_TRUE(is_ack(accepted));
  ASSERT_EQ(as_text(accepted.payload), SEAL_CONTINUE_OFFER);
  const Bytes payload = pattern_bytes(100, 1);
  const Packet acked = exchange(build_packet(0, VERIFIED_DATA_MARK, FLAG_DATA, payload));
  ASSERT_TRUE(is_ack(acked));
  const FileClaim wrong{payload.size(), Sha256().finish()};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Packet answer = exchange(create_claim_fin(wrong));
    ASSERT_TRUE(is_error(answer)) << attempt;
    EXPECT_NE(as_text(answer.payload).find("no coincide"), std::string::npos)
        << as_text(answer.payload);
  }
  EXPECT_TRUE(server.published_files().empty());
  EXPECT_TRUE(server.wait_for_line("Transferencia incompleta: 'f.bin'", 10.0)) << server.log();
  EXPECT_TRUE(server.temporary_files().empty());
}

// Our client against a peer that offers verification and then refuses at the FIN: the upload
// fails with the peer's text, never with "Transferencia completada".
TEST(IntegrityClient, ARefusalAtTheFinEndsTheUploadWithTheServersText) {
  ScriptedServer peer([](ScriptedServer& s) {
    if (!s.receive(10.0)) return;
    s.reply(create_handshake_ack(true));
    while (auto d = s.receive(10.0)) {
      const auto p = parse_packet(d->bytes());
      if (!p) continue;
      if (is_fin(*p)) {
        s.reply(create_error_packet("el archivo no coincide"));
        return;
      }
      if (is_data(*p)) s.reply(create_ack_packet(p->seq));
    }
  });
  TempDir src;
  write_file(src.file("f.bin"), pattern_bytes(3000, 1));
  const UploadResult r = UploadProcess::run(
      {"-H", "127.0.0.1", "-p", peer.port_text(), "-s", src.file("f.bin"), "-n", "f.bin"}, 30.0);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has_line(r.out_lines, "[ERROR] UPLOAD - Error del servidor: el archivo no coincide"))
      << r.out;
  EXPECT_FALSE(has_line(r.out_lines, "Transferencia completada")) << r.out;
}

// A peer that offers verification and then never answers the FIN: not confirmed, not success.
TEST(IntegrityClient, AnUnansweredCloseIsAFailureWhenTheServerVerifies) {
  ScriptedServer peer([](ScriptedServer& s) {
    if (!s.receive(10.0)) return;
    s.reply(create_handshake_ack(true));
    while (auto d = s.receive(30.0)) {
      const auto p = parse_packet(d->bytes());
      if (p && is_data(*p)) s.reply(create_ack_packet(p->seq));
      // A plain ACK of the FIN, as a peer without the extension would send: not a confirmation.
      if (p && is_fin(*p)) s.reply(create_ack_packet(0));
    }
  });
  TempDir src;
  // Enough packets for the timeout to come down to its floor: the close then takes about 1 s.
  write_file(src.file("f.bin"), pattern_bytes(140'000, 1));
  const UploadResult r = UploadProcess::run(
      {"-H", "127.0.0.1", "-p", peer.port_text(), "-s", src.file("f.bin"), "-n", "f.bin"}, 60.0);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has_line(r.out_lines,
                       "[ERROR] UPLOAD - Error: el servidor no confirmó el archivo "
                       "tras 20 intentos de cierre"))
      << r.out;
}

}  // namespace
}  // namespace upload::testing
