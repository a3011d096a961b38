// upload -c after a plain upload (no -c) was cut short, over the real programs: the server kept
// what it received in order without knowing the source, and a continuation checks the SHA-256
// of those bytes against its own file before it sends anything. It continues from there when
// they match (taking the dead client's transfer over at once, or after a restart of the server),
// and sends the whole file, saying why, when they do not. A continuation from another address
// cannot end somebody else's upload.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/udp_socket.hpp"
#include "seal/sha256.hpp"
#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/loopback.hpp"
#include "support/relay.hpp"
#include "support/resumed_upload.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::testing {
namespace {

constexpr double RUN_LIMIT = 60.0;
// A window much smaller than the file, so that a run that sent the file from its start would
// send more than a continuation may.
const std::vector<std::string> SMALL_WINDOWS = {"--window-memory", "1"};
// About 1.3 s for 6 MB through a 40 Mbit/s bottleneck: time to stop the client at 40 %.
constexpr std::size_t SIZE = 6'000'000;
const std::vector<std::string> SLOW_PATH = {"--rate", "40", "--delay-ms", "5"};

bool is_receiving(const std::string& name) {
  return name.starts_with(".upload-") && !name.starts_with(".upload-partial-") &&
         name.ends_with(".part");
}

// Waits until the server's temporary file holds at least `bytes`; false when `upload` ended
// first or the time ran out.
bool wait_for_received(const std::string& dir, std::uintmax_t bytes, UploadProcess& upload) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && !upload.wait(0.0)) {
    for (const auto& name : directory_entries(dir)) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(std::filesystem::path(dir) / name, ec);
      if (is_receiving(name) && !ec && size >= bytes) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::vector<std::string> args_of(std::uint16_t port, const std::string& src,
                                 const std::string& name, bool resume,
                                 const std::vector<std::string>& more) {
  std::vector<std::string> args = upload_args(port, src, name, "sr");
  args.push_back("-v");
  if (resume) args.push_back("-c");
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A plain upload (no -c) of `src`, killed once the server has written 40 % of it.
void kill_plain_upload_at_40(std::uint16_t port, const std::string& src, const std::string& name,
                             const std::string& server_dir, const std::vector<std::string>& more) {
  UploadProcess plain(args_of(port, src, name, false, more));
  ASSERT_TRUE(wait_for_received(server_dir, SIZE * 2 / 5, plain)) << plain.out();
  plain.signal(SIGKILL);
  EXPECT_EQ(plain.wait_or_kill(RUN_LIMIT), 128 + SIGKILL);
}

// The DATA packets a run sent: at least `missing`, and at most one window more.
void expect_sent_about(const UploadResult& r, std::uint64_t missing) {
  const auto sent = captured(r.out_lines, R"(Resumen: .*, (\d+) paquetes DATA enviados)");
  const auto window = captured(r.out_lines, R"(Camino: ventana final \d+ de (\d+) paquetes)");
  ASSERT_TRUE(sent && window) << tail_of(r.out);
  EXPECT_GE(*sent, missing);
  EXPECT_LE(*sent, missing + *window) << tail_of(r.out);
}

std::string info_line_prefix(std::uint64_t held, const std::string& name) {
  return "[INFO] UPLOAD - El servidor tiene " + std::to_string(held) + " bytes de '" + name +
         "' que no son el comienzo de ";
}

struct Case {
  const char* label;
  bool at_once;  // otherwise after the server restarted on the same directory
  bool keyed = false;
};

class PlainUploadCutShort : public ::testing::TestWithParam<Case> {
 protected:
  // The upload killed at 40 %, then (unless at once) the server stopped with SIGTERM, which
  // keeps what its open transfers received, and started again on the same directory.
  void cut_short(const Bytes& source) {
    std::vector<std::string> server_args = SMALL_WINDOWS;
    if (GetParam().keyed) {
      const std::string key = dir.file("k.key");
      write_key(key, "clave-de-una-subida-sin-declarar", 0600);
      server_args.insert(server_args.end(), {"--key", key});
      client_args = {"-k", key};
    }
    write_file(src, source);
    server.emplace(server_args, store);
    relay.emplace(*server, SLOW_PATH);
    ASSERT_NE(relay->port, 0) << relay->process.err();
    kill_plain_upload_at_40(relay->port, src, "p.bin", store, client_args);
    if (GetParam().at_once) return;
    ASSERT_EQ(server->stop(SIGTERM), 0) << server->log();
    kept = captured(server->log_lines(),
                    R"(Parcial de 'p\.bin' guardado: (\d+) bytes de una subida sin declarar)");
    ASSERT_TRUE(kept) << server->log();
    relay.reset();
    server.emplace(server_args, store);
    relay.emplace(*server, SLOW_PATH);
    ASSERT_NE(relay->port, 0) << relay->process.err();
  }

  TempDir root;
  const std::string store = root.file("uploads");
  TempDir dir;
  const std::string src = dir.file("src.bin");
  std::vector<std::string> client_args;
  std::optional<ServerProcess> server;
  std::optional<Relay> relay;
  std::optional<std::uint64_t> kept;
};

TEST_P(PlainUploadCutShort, ContinuesFromWhatTheServerHoldsWhenItsBeginningMatches) {
  const Bytes source = pattern_bytes(SIZE, 51);
  cut_short(source);
  if (HasFatalFailure()) return;
  const UploadResult r = UploadProcess::run(args_of(relay->port, src, "p.bin", true, client_args));
  ASSERT_EQ(r.status, 0) << tail_of(r.out) << server->log();
  EXPECT_EQ(line_with(r.out_lines, "Archivo en uso"), "") << tail_of(r.out);
  EXPECT_EQ(line_with(r.out_lines, "que no son el comienzo"), "") << tail_of(r.out);
  const auto offset = resumed_from(r);
  ASSERT_TRUE(offset) << tail_of(r.out);
  // About 40 % of the file, in whole packets.
  EXPECT_GE(*offset, SIZE / 3);
  EXPECT_LT(*offset, SIZE);
  EXPECT_EQ(*offset % MAX_PAYLOAD, 0u);
  if (kept) {
    EXPECT_EQ(*offset, *kept);
  }
  if (GetParam().at_once) {
    EXPECT_NE(line_with(server->log_lines(), "toma el lugar de la transferencia de"), "")
        << server->log();
  }
  expect_sent_about(r, (SIZE - *offset + MAX_PAYLOAD - 1) / MAX_PAYLOAD);
  expect_stored(*server, "p.bin", source, *offset);
}

TEST_P(PlainUploadCutShort, SendsTheWholeNewFileWhenItsBeginningChanged) {
  Bytes source = pattern_bytes(SIZE, 52);
  cut_short(source);
  if (HasFatalFailure()) return;
  // One byte in the first half, well within what the server holds.
  source[SIZE / 5] ^= std::byte{0x20};
  write_file(src, source);
  const UploadResult r = UploadProcess::run(args_of(relay->port, src, "p.bin", true, client_args));
  ASSERT_EQ(r.status, 0) << tail_of(r.out) << server->log();
  const auto held = captured(r.out_lines, R"(El servidor tiene (\d+) bytes de 'p\.bin' que no )");
  ASSERT_TRUE(held) << tail_of(r.out);
  EXPECT_GE(*held, SIZE / 3);
  if (kept) {
    EXPECT_EQ(*held, *kept);
  }
  EXPECT_EQ(line_with(r.out_lines, info_line_prefix(*held, "p.bin")),
            info_line_prefix(*held, "p.bin") + src + ": se envía el archivo completo");
  EXPECT_EQ(resumed_from(r), 0u) << tail_of(r.out);
  expect_sent_about(r, (SIZE + MAX_PAYLOAD - 1) / MAX_PAYLOAD);
  EXPECT_NE(
      line_with(server->log_lines(), "Parcial de 'p.bin' descartado (" + std::to_string(*held) +
                                         " bytes): el cliente tiene otro comienzo"),
      "")
      << server->log();
  expect_stored(*server, "p.bin", source, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainUploadCutShort,
                         ::testing::Values(Case{"at_once", true}, Case{"after_restart", false},
                                           Case{"at_once_keyed", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A continuation from another address names the file of an upload that is running: it is
// refused, as a plain upload of the name is, and the running upload completes.
TEST(PlainUploadRunning, AContinuationFromAnotherAddressCannotEndIt) {
  ServerProcess server(SMALL_WINDOWS);
  Relay relay(server, SLOW_PATH);
  ASSERT_NE(relay.port, 0) << relay.process.err();
  TempDir dir;
  const Bytes source = pattern_bytes(SIZE, 53);
  write_file(dir.file("src.bin"), source);

  UploadProcess running(args_of(relay.port, dir.file("src.bin"), "o.bin", false, {}));
  ASSERT_TRUE(wait_for_received(server.dir(), 1, running)) << running.out();
  // Held still for far less than the server waits, so that it is surely being received.
  relay.process.signal(SIGSTOP);
  UdpSocket stranger;
  stranger.bind(SocketAddress{OTHER_LOOPBACK, 0});
  Sha256 hash;
  hash.update(source);
  const FileClaim whole{source.size(), hash.finish()};
  const std::pair<const char*, Bytes> requests[] = {
      {"upload", create_upload_handshake("o.bin", "sr")},
      {"continuation", create_continue_request("o.bin", "sr", whole)},
      {"restart", create_continue_request("o.bin", "sr", whole, false, true)},
  };
  for (const auto& [what, request] : requests) {
    SCOPED_TRACE(what);
    stranger.send_to(server.address(), request);
    const Datagram reply = receive(stranger, 5.0);
    const auto p = parse_packet(reply.bytes());
    ASSERT_TRUE(p);
    EXPECT_TRUE(is_error(*p));
    // Nothing invites it to take the transfer over.
    EXPECT_NE(p->ack, CONTINUABLE_MARK);
    EXPECT_TRUE(as_text(p->payload).starts_with("Archivo en uso")) << as_text(p->payload);
  }
  relay.process.signal(SIGCONT);
  const UploadResult r = running.finish(RUN_LIMIT);
  ASSERT_EQ(r.status, 0) << tail_of(r.out) << server.log();
  EXPECT_EQ(server.lines_with("toma el lugar"), 0u) << server.log();
  EXPECT_EQ(server.lines_with("Handshake rechazado de 127.0.0.2:"), 3u) << server.log();
  ASSERT_TRUE(server.wait_completed("o.bin")) << server.log();
  EXPECT_TRUE(read_file(server.file("o.bin")) == source);
}

}  // namespace
}  // namespace upload::testing
