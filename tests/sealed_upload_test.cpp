// Sealed uploads between the real programs, through a relay in the test that watches the wire or
// forges datagrams as anyone on the path could: the file never shows on the wire; a blind burst
// of forged DATA from the client's own address, and forged answers to the client, neither end
// nor spoil the upload; a keyed client tells a server that does not seal nothing of its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/rule_relay.hpp"
#include "support/scripted_server.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::read_file;
using testing::RuleRelay;
using testing::ScriptedServer;
using testing::ServerProcess;
using testing::TempDir;
using testing::UploadProcess;
using testing::Way;
using testing::write_file;

constexpr double RUN_LIMIT = 120.0;
constexpr const char* KEY = "una clave compartida de prueba";

// A file made of one short text, over and over: any 24 bytes of it on the wire would show it.
Bytes known_text(std::size_t size) {
  const std::string line = "Acta confidencial de la reunion del consejo. ";
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>(line[i % line.size()]);
  return out;
}

bool shows(ByteView datagram, ByteView text) {
  constexpr std::size_t WINDOW = 24;
  const ByteView needle = text.first(WINDOW);
  return std::search(datagram.begin(), datagram.end(), needle.begin(), needle.end()) !=
         datagram.end();
}

struct Case {
  std::string engine;
  bool keyed;
};

std::string name_of(const Case& c) { return c.engine + (c.keyed ? "_Keyed" : "_Unkeyed"); }

class SealedUpload : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().keyed) {
      key_file_ = keys_.file("clave");
      write_file(key_file_, as_bytes(KEY));
      std::filesystem::permissions(
          key_file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
  std::vector<std::string> server_args() const {
    if (!GetParam().keyed) return {};
    return {"--key", key_file_};
  }
  std::vector<std::string> client_args(std::uint16_t port, const std::string& src,
                                       const std::string& name) const {
    std::vector<std::string> args = {
        "-r", GetParam().engine, "-p", std::to_string(port), "-s", src, "-n", name};
    if (GetParam().keyed) args.insert(args.end(), {"--key", key_file_});
    return args;
  }

  TempDir keys_;
  std::string key_file_;
};

TEST_P(SealedUpload, TheFileNeverShowsOnTheWire) {
  ServerProcess server(server_args());
  std::mutex mutex;
  std::size_t seen = 0;
  std::size_t showing = 0;
  const Bytes content = known_text(300'000);
  RuleRelay relay(
      server.address(), [](Way, const std::optional<Packet>&) { return true; },
      [&](Way, ByteView datagram) {
        std::lock_guard lock(mutex);
        ++seen;
        if (shows(datagram, content)) ++showing;
      });
  TempDir dir;
  write_file(dir.file("acta.txt"), content);
  UploadProcess client(client_args(relay.port(), dir.file("acta.txt"), "acta.txt"));
  ASSERT_EQ(client.wait_or_kill(RUN_LIMIT), 0) << client.out();
  ASSERT_TRUE(server.wait_completed("acta.txt")) << server.log();
  EXPECT_TRUE(read_file(server.file("acta.txt")) == content);
  std::lock_guard lock(mutex);
  EXPECT_GT(seen, content.size() / MAX_PAYLOAD);
  EXPECT_EQ(showing, 0u) << "datagrams that show the file, of " << seen;
}

// What a blind attacker who learnt the client's address and port sends while a sealed upload
// runs: DATA that the server would once have written (marked as a verifying client's and not),
// with good checksums; and to the client, ACKs for packets not yet received and an ERROR.
TEST_P(SealedUpload, ABlindBurstOfForgedPacketsNeitherEndsNorSpoilsIt) {
  ServerProcess server(server_args());
  RuleRelay relay(server.address(), [](Way, const std::optional<Packet>&) { return true; });
  TempDir dir;
  const Bytes content = testing::pattern_bytes(20'000'000, 11);
  write_file(dir.file("f.bin"), content);
  std::vector<std::string> args = client_args(relay.port(), dir.file("f.bin"), "f.bin");
  args.push_back("-v");  // for the closing summary
  UploadProcess client(args);
  // Once the upload is under way: the server writes it, and the relay knows the client.
  const double deadline = monotonic_seconds() + 60.0;
  while (server.temporary_files().empty() && monotonic_seconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(server.temporary_files().empty()) << client.out() << server.log();
  const Bytes junk = testing::pattern_bytes(MAX_PAYLOAD, 99);
  for (std::uint32_t i = 0; i < 3000; ++i) {
    const auto seq = static_cast<std::uint16_t>(i);
    relay.forge_to_server(build_packet(seq, VERIFIED_DATA_MARK, FLAG_DATA, junk));
    relay.forge_to_server(build_packet(seq, 0, FLAG_DATA, junk));
    if (i % 10 == 0) {
      relay.forge_to_client(create_ack_packet(seq));
      relay.forge_to_client(create_error_packet("Servidor ocupado"));
      relay.forge_to_client(create_claim_confirmation(FileClaim{content.size(), {}}));
      relay.forge_to_server(create_claim_fin(FileClaim{content.size(), {}}));
      relay.forge_to_server(create_error_packet("Upload interrumpido"));
    }
  }
  EXPECT_FALSE(client.wait(0.0)) << "the upload ended before the burst did";
  ASSERT_EQ(client.wait_or_kill(RUN_LIMIT), 0) << client.out();
  ASSERT_TRUE(server.wait_completed("f.bin")) << server.log();
  EXPECT_TRUE(read_file(server.file("f.bin")) == content) << "the stored file differs";
  EXPECT_EQ(server.lines_with("Transferencia incompleta"), 0u) << server.log();
  // Each end counts what it dropped (not every forgery arrives: the system may drop some).
  const std::regex server_drops(R"(Transferencia sellada de 127\.0\.0\.1:\d+: (\d+) datagramas )"
                                R"(descartados \(\d+ sin autenticar, \d+ repetidos, \d+ antiguos, )"
                                R"((\d+) malformados\))");
  std::smatch m;
  const std::string server_line =
      testing::line_with(server.log_lines(), "Transferencia sellada de");
  ASSERT_TRUE(std::regex_search(server_line, m, server_drops)) << server.log();
  EXPECT_GT(std::stoull(m[2].str()), 0u) << server_line;
  const std::string client_line = testing::line_with(client.out_lines(), "Sellado: ");
  const std::regex client_drops(
      R"(Sellado: \d+ datagramas sellados, \d+ abiertos, (\d+) descartados)");
  ASSERT_TRUE(std::regex_search(client_line, m, client_drops)) << client.out();
  EXPECT_GT(std::stoull(m[1].str()), 0u) << client_line;
}

INSTANTIATE_TEST_SUITE_P(Engines, SealedUpload,
                         ::testing::Values(Case{"sr", false}, Case{"sr", true},
                                           Case{"stop_and_wait", false},
                                           Case{"stop_and_wait", true}),
                         [](const auto& info) { return name_of(info.param); });

// A server that does not seal (one that follows the basic protocol, or an older one of ours)
// gets nothing of a keyed client's file: the client stops after the handshake, with status 1.
TEST(SealedUploadKeyed, SendsNoDataToAServerThatDoesNotSeal) {
  TempDir dir;
  const std::string key = dir.file("clave");
  write_file(key, as_bytes(KEY));
  std::filesystem::permissions(
      key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  write_file(dir.file("f.bin"), testing::pattern_bytes(20'000, 5));
  for (const bool verifying : {false, true}) {
    SCOPED_TRACE(verifying ? "offers verification" : "basic");
    ScriptedServer server([verifying](ScriptedServer& s) {
      const auto first = s.receive(30.0);
      if (!first) return;
      s.reply(create_handshake_ack(verifying));
      s.record_until_stopped();
    });
    const auto r = UploadProcess::run(
        {"-p", server.port_text(), "-s", dir.file("f.bin"), "-n", "f.bin", "--key", key},
        RUN_LIMIT);
    server.stop();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("[ERROR] UPLOAD - Error: el servidor no ofrece sellar la transferencia, y "
                         "con --key no se envía nada sin cifrar"),
              std::string::npos)
        << r.out;
    for (const Bytes& d : server.received()) {
      const auto p = parse_packet(d);
      EXPECT_TRUE(p && is_handshake(*p)) << "something but the handshake was sent";
    }
  }
}

}  // namespace
}  // namespace upload
