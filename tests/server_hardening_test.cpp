// upload-server under hostile conditions, as a process: an output nobody reads, a file-size
// limit, escape sequences in what clients send, and finding its port under -q.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/udp_socket.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/printable.hpp"
#include "support/scripted_server.hpp"
#include "support/server_process.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"

namespace upload::testing {
namespace {

using namespace std::chrono_literals;

// The next datagram that decodes as a packet within `timeout` seconds, or nothing.
std::optional<Packet> receive_packet(UdpSocket& sock, double timeout) {
  try {
    const Datagram d = testing::receive(sock, timeout);
    return parse_packet(d.bytes());
  } catch (const ReceiveTimeout&) {
    return std::nullopt;
  }
}

Bytes handshake(std::string_view payload) {
  return build_packet(0, 0, FLAG_HANDSHAKE, as_bytes(payload));
}

TEST(ServerHardening, AnOutputNobodyReadsNeitherStallsTheServerNorItsStop) {
  Launch unread;
  unread.stdout_unread = true;
  ServerProcess server = ServerProcess::with_port_file({"-v"}, unread);
  {
    // Refused handshakes and datagrams that do not decode, each a log line at -v: far more
    // than the pipe holds.
    UdpSocket flood;
    const Bytes empty = handshake("");
    const Bytes bad_name = handshake("UPLOAD|a\x1B[2J|sr");
    const ByteView garbage = as_bytes("not a packet");
    for (int i = 0; i < 10'000; ++i) {
      flood.send_to(server.address(), i % 2 == 0 ? ByteView(empty) : ByteView(bad_name));
      flood.send_to(server.address(), garbage);
    }
  }
  TempDir src;
  const Bytes data = pattern_bytes(200'000, 7);
  write_file(src.file("f.bin"), data);
  const UploadResult client =
      UploadProcess::run(upload_args(server.port(), src.file("f.bin"), "f.bin", "sr"), 60.0);
  ASSERT_EQ(client.status, 0) << client.out << client.err;
  // Confirmed means stored.
  EXPECT_TRUE(read_file(server.file("f.bin")) == data);

  server.process().signal(SIGTERM);
  // A second is what is asked; the bound leaves room for a loaded machine.
  EXPECT_EQ(server.process().wait(3.0), std::optional<int>(0)) << "SIGTERM did not stop the server";
}

TEST(ServerHardening, AFileSizeLimitEndsOneTransferAndTheServerServesOn) {
  constexpr std::size_t LIMIT = 256 * 1024;
  Launch limited;
  limited.file_size_limit = LIMIT;
  ServerProcess server(std::vector<std::string>{}, std::nullopt, limited);
  TempDir src;
  write_file(src.file("big.bin"), pattern_bytes(4 * LIMIT, 3));
  {
    // The client hears why at once and fails with the server's reason.
    const UploadResult big =
        UploadProcess::run(upload_args(server.port(), src.file("big.bin"), "big.bin", "sr"), 60.0);
    EXPECT_EQ(big.status, 1) << big.out;
    EXPECT_NE(big.out.find("[ERROR] UPLOAD - Error del servidor: el servidor no pudo escribir "
                           "el archivo: File too large"),
              std::string::npos)
        << big.out;
    ASSERT_TRUE(server.wait_for_line("Transferencia incompleta: 'big.bin'", 60.0)) << server.log();
  }
  EXPECT_FALSE(server.process().wait(0.0)) << server.log();
  EXPECT_TRUE(directory_entries(server.dir()).empty()) << "the partial file must go";

  const Bytes small = pattern_bytes(10'000, 4);
  write_file(src.file("small.bin"), small);
  const UploadResult client = UploadProcess::run(
      upload_args(server.port(), src.file("small.bin"), "small.bin", "sr"), 60.0);
  ASSERT_EQ(client.status, 0) << client.out << client.err;
  EXPECT_TRUE(read_file(server.file("small.bin")) == small);
  // The client may hear the confirmation before the server has let go of the name's lock file:
  // the directory is looked at once the server has logged the transfer's end.
  ASSERT_TRUE(server.wait_completed("small.bin")) << server.log();
  EXPECT_EQ(directory_entries(server.dir()), std::vector<std::string>{"small.bin"});
  EXPECT_EQ(server.stop(SIGTERM, 10.0), 0);
}

// Every line shows as itself: nothing in it that printable() would escape.
void expect_only_printable_text(const std::string& log) {
  for (const auto& line : split_lines(log)) {
    EXPECT_EQ(printable(line), line);
    EXPECT_NE(line.rfind("[", 0), std::string::npos) << "a line that is not the server's: " << line;
  }
}

TEST(ServerHardening, EscapeSequencesFromClientsReachTheLogOnlyEscaped) {
  ServerProcess server({"-v"});
  const std::string forged = "\n[INFO] SERVER - Transferencia completada: 'x'";
  const std::vector<std::string> payloads = {
      "UPLOAD|a\x1B]0;titulo\x07"
      "b|sr",
      "UPLOAD|c" + forged + "|sr",
      "UPLOAD|d\u009B2J|sr",
      "UPLOAD|e\u0085f|sr",
      "UPLOAD|factura\u202Efdp.exe|sr",
      "UPLOAD|g\u200Bh|sr",
      "UPLOAD|x|s\x1B[31mr",
      "UPLOAD|x|sr" + forged,
      "UPLOAD|x|\u202Esr\u009B",
      "UP\x1B[2JLOAD\u0085|x|sr",
  };  // no more than the ERROR replies one source gets at once
  UdpSocket client;
  for (const auto& payload : payloads) {
    client.send_to(server.address(), handshake(payload));
    const auto reply = receive_packet(client, 5.0);
    ASSERT_TRUE(reply) << printable(payload);
    EXPECT_TRUE(is_error(*reply)) << printable(payload);
    EXPECT_EQ(printable(as_text(reply->payload)), as_text(reply->payload));
  }
  ASSERT_EQ(server.stop(SIGTERM, 10.0), 0);
  const std::string log = server.log();
  EXPECT_NE(log.find("Handshake rechazado"), std::string::npos) << log;
  expect_only_printable_text(log);
  EXPECT_TRUE(directory_entries(server.dir()).empty());
}

TEST(ServerHardening, PortFileMakesTheQuietServersPortKnown) {
  TempDir root;
  const std::string port_file = root.file("puerto");
  Subprocess server(
      {SERVER_BINARY, "-q", "-p", "0", "-d", root.file("uploads"), "--port-file", port_file});
  const auto port = read_port_file(port_file, 10.0);
  ASSERT_TRUE(port) << server.err();
  const Bytes written = read_file(port_file);
  EXPECT_EQ(as_text(written), std::to_string(*port) + "\n");
  // Only the port file: the temporary file it was written through is gone.
  EXPECT_EQ(directory_entries(root.path()), (std::vector<std::string>{"puerto", "uploads"}));

  write_file(root.file("f.txt"), as_bytes("hola"));
  const UploadResult client =
      UploadProcess::run(upload_args(*port, root.file("f.txt"), "f.txt", "sr"), 60.0);
  EXPECT_EQ(client.status, 0) << client.out << client.err;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_or_kill(10.0), 0);
  EXPECT_EQ(server.out().find("Escuchando"), std::string::npos) << "-q hides the INFO lines";
}

// A fake server's refusal is shown escaped: it can neither move the cursor nor forge a line.
TEST(ClientHardening, AServersRefusalIsPrintedEscaped) {
  ScriptedServer fake([](ScriptedServer& s) {
    while (!s.stopping()) {
      if (s.receive(0.05)) {
        s.reply(
            create_error_packet("no\x1B[2J\u009B\n[INFO] UPLOAD - Transferencia completada\u202E"));
      }
    }
  });
  TempDir src;
  write_file(src.file("f"), as_bytes("x"));
  const UploadResult client =
      UploadProcess::run(upload_args(fake.address().port, src.file("f"), "f", "sr"), 30.0);
  EXPECT_EQ(client.status, 1);
  const std::string& out = client.out;
  EXPECT_NE(out.find("[ERROR] UPLOAD - Error del servidor: no\\x1B[2J\\u{009B}\\x0A[INFO] UPLOAD - "
                     "Transferencia completada\\u{202E}\n"),
            std::string::npos)
      << out;
  for (const auto& line : split_lines(out)) {
    EXPECT_EQ(printable(line), line);
    EXPECT_NE(line.rfind("[INFO] UPLOAD - Transferencia completada", 0), 0u) << "a forged line";
  }
}

}  // namespace
}  // namespace upload::testing
