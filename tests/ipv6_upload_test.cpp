// upload and upload-server over IPv6, as real processes: uploads over ::1 with both engines, in
// the clear and sealed with a key; a server on :: that takes an IPv4 client and shows and limits
// it as its IPv4 address; an upload cut short and continued over ::1; and the limit per address
// counting an IPv6 client by its /64. Skipped, saying why, where loopback has no IPv6.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/loopback.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"

namespace upload::testing {
namespace {

constexpr double RUN_LIMIT = 60.0;
const std::string KEY = "clave-compartida-ipv6";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Ipv6Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = ipv6_loopback_missing()) GTEST_SKIP() << *why;
  }
  TempDir sources_;
};

struct Case {
  const char* label;
  const char* server_host;
  const char* client_host;
  const char* protocol;
  bool keyed;
  const char* client_shown;  // how the server shows the client, up to its port
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

const Case CASES[] = {
    {"v6_stop_and_wait", "::1", "::1", "stop_and_wait", false, "[::1]:"},
    {"v6_selective_repeat", "::1", "::1", "sr", false, "[::1]:"},
    {"v6_sealed_stop_and_wait", "::1", "[::1]", "stop_and_wait", true, "[::1]:"},
    {"v6_sealed_selective_repeat", "::1", "::1", "sr", true, "[::1]:"},
    // A dual-stack server: an IPv4 client is its IPv4 address, never ::ffff:127.0.0.1.
    {"any_v4_client_stop_and_wait", "::", "127.0.0.1", "stop_and_wait", false, "127.0.0.1:"},
    {"any_v4_client_selective_repeat", "::", "127.0.0.1", "sr", false, "127.0.0.1:"},
    {"any_v4_client_sealed", "::", "127.0.0.1", "sr", true, "127.0.0.1:"},
    {"any_v6_client", "::", "::1", "sr", false, "[::1]:"},
};

class Ipv6Uploads : public Ipv6Upload, public ::testing::WithParamInterface<Case> {};

TEST_P(Ipv6Uploads, StoreTheFileIntactAndLogTheAddressesTheUsualWay) {
  const Case& c = GetParam();
  TempDir keys;
  std::vector<std::string> server_args = {"-H", c.server_host};
  const std::string key = keys.file("key");
  if (c.keyed) {
    write_key(key, KEY, 0600);
    server_args.insert(server_args.end(), {"--key", key});
  }
  ServerProcess server(server_args);
  const std::string port = server.port_text();
  const std::string listening = std::string(c.server_host) == "::1" ? "[::1]:" : "[::]:";
  EXPECT_TRUE(has_line(server.log_lines(), "[INFO] SERVER - Escuchando en " + listening + port))
      << server.log();

  const Bytes data = pattern_bytes(700'001, 5);
  write_file(sources_.file("src.bin"), data);
  auto args =
      upload_args(server.port(), sources_.file("src.bin"), "a.bin", c.protocol, c.client_host);
  if (c.keyed) args.insert(args.end(), {"-k", key, "-v"});
  const UploadResult r = UploadProcess::run(args, RUN_LIMIT);
  ASSERT_EQ(r.status, 0) << r.out << r.err << server.log();
  const std::string target = contains(c.client_host, ":") ? "[::1]:" : "127.0.0.1:";
  EXPECT_TRUE(has_line(r.out_lines, "[INFO] UPLOAD - Iniciando upload 'a.bin' -> " + target + port))
      << r.out;
  if (c.keyed) {
    EXPECT_TRUE(contains(r.out, "Transferencia sellada")) << r.out;
  }

  ASSERT_TRUE(server.wait_completed("a.bin")) << server.log();
  EXPECT_TRUE(read_file(server.file("a.bin")) == data) << "stored bytes differ";
  const std::string started = line_with(server.log_lines(), "Transferencia iniciada: 'a.bin'");
  EXPECT_TRUE(contains(started, std::string(" desde ") + c.client_shown)) << started;
  EXPECT_FALSE(contains(server.log(), "::ffff:")) << server.log();
  EXPECT_TRUE(server.temporary_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Ipv6Uploads, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// Waits until the server's file of a transfer in `dir` holds at least `bytes`; false when
// `upload` ended first or 30 s passed.
bool received_at_least(const std::string& dir, std::uintmax_t bytes, UploadProcess& upload) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && !upload.wait(0.0)) {
    for (const auto& name : directory_entries(dir)) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(std::filesystem::path(dir) / name, ec);
      if (!ec && name.ends_with(".part") && size >= bytes) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(Ipv6Upload, AnUploadCutShortContinuesFromWhatTheServerKept) {
  ServerProcess server({"-H", "::1"});
  // Stop-and-wait, a round trip per packet: long enough to be cut after the server's first
  // write of 1 MiB, whatever the machine.
  const Bytes data = pattern_bytes(40'000'000, 8);
  write_file(sources_.file("big.bin"), data);
  auto args =
      upload_args(server.port(), sources_.file("big.bin"), "big.bin", "stop_and_wait", "::1");
  args.push_back("-c");

  UploadProcess first(args);
  ASSERT_TRUE(received_at_least(server.dir(), 1 << 20, first)) << first.out() << server.log();
  first.signal(SIGINT);
  ASSERT_EQ(first.wait_or_kill(RUN_LIMIT), 130) << first.out();

  const UploadResult second = UploadProcess::run(args, RUN_LIMIT);
  ASSERT_EQ(second.status, 0) << second.out << second.err << server.log();
  EXPECT_TRUE(contains(second.out, "Continuando: el servidor ya tiene ")) << second.out;
  ASSERT_TRUE(server.wait_completed("big.bin")) << server.log();
  EXPECT_TRUE(read_file(server.file("big.bin")) == data) << "stored bytes differ";
}

TEST_F(Ipv6Upload, TheLimitPerAddressCountsAnIPv6ClientByItsSlash64) {
  ServerProcess server({"-H", "::1", "--max-per-source", "1"});
  // One transfer held open from [::1]:p; another from [::1]:q is the same host.
  RawClient held(ipv6_loopback(server.port()), ipv6_loopback());
  ASSERT_NO_FATAL_FAILURE(held.open("held.bin", "stop_and_wait"));

  write_file(sources_.file("x.bin"), pattern_bytes(5'000, 2));
  const UploadResult r = UploadProcess::run(
      upload_args(server.port(), sources_.file("x.bin"), "x.bin", "sr", "::1"), RUN_LIMIT);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "[ERROR] UPLOAD - Error del servidor: Servidor ocupado")) << r.out;
  // The reply to so short a request carries only the refusal's generic part; the log has it all.
  EXPECT_TRUE(
      server.wait_for_line("Servidor ocupado: ya hay 1 transferencia en curso desde ::/64, "
                           "el máximo por dirección es 1",
                           10.0))
      << server.log();

  // An IPv4 client of a dual-stack server is limited as its IPv4 address, apart from ::1.
  ServerProcess dual({"-H", "::", "--max-per-source", "1"});
  RawClient held_v6(ipv6_loopback(dual.port()), ipv6_loopback());
  ASSERT_NO_FATAL_FAILURE(held_v6.open("held.bin", "stop_and_wait"));
  const UploadResult v4 = UploadProcess::run(
      upload_args(dual.port(), sources_.file("x.bin"), "x.bin", "sr"), RUN_LIMIT);
  EXPECT_EQ(v4.status, 0) << v4.out << v4.err << dual.log();
  held_v6.finish(pattern_bytes(10, 1));
}

}  // namespace
}  // namespace upload::testing
