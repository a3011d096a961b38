// impair's IP-level mode as a process: two network namespaces joined only by its path, which an
// upload and a TCP connection both cross whole, counted; nothing of them is left once it ends.
// Needs root and the TUN driver: where the machine gives neither, the tests skip and say why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "seal/sha256.hpp"
#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/relay.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace upload::testing {
namespace {

constexpr double RUN_LIMIT = 60.0;
const std::string FAR = "10.77.0.2";

// The namespaces this machine has, one name per line.
std::string namespaces_listed() {
  Subprocess list({"/usr/sbin/ip", "netns", "list"});
  list.wait_or_kill(10.0);
  return list.out();
}

// A command run inside namespace `name`.
std::vector<std::string> inside(const std::string& name, std::vector<std::string> command) {
  std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", name};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// What a TCP receiver in the far namespace read: its byte count and SHA-256, on one line.
const char* const TCP_RECEIVER = R"(
import hashlib, socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.77.0.2", 6901))
s.listen(1)
print("listo", flush=True)
c, _ = s.accept()
h, n = hashlib.sha256(), 0
while True:
    d = c.recv(65536)
    if not d:
        break
    h.update(d)
    n += len(d)
print(n, h.hexdigest(), flush=True)
)";

const char* const TCP_SENDER = R"(
import socket, sys
c = socket.create_connection(("10.77.0.2", 6901), timeout=30)
c.sendall(open(sys.argv[1], "rb").read())
c.close()
)";

class IpLevel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "impair --ip necesita root para crear espacios de red";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no hay /dev/net/tun";
    if (::access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "no hay iproute2 (/usr/sbin/ip)";
    impair_.emplace(std::vector<std::string>{IMPAIR_BINARY, "--ip", "--name", prefix_, "--rate",
                                             "50", "--queue-ms", "50", "--delay-ms", "5", "--seed",
                                             "7"});
    if (!impair_->wait_for_output("impair: espacios de red", 10.0)) {
      impair_->wait(5.0);
      const std::string why = impair_->err();
      impair_.reset();
      // A machine where even root may not make namespaces (a container without the right).
      GTEST_SKIP() << "impair --ip no pudo crear los espacios de red: " << why;
    }
  }

  void TearDown() override {
    if (impair_) {
      impair_->signal(SIGINT);
      impair_->wait(10.0);
    }
  }

  // Stops impair as a user would, and returns its exit status.
  int stop_impair() {
    impair_->signal(SIGINT);
    return impair_->wait_or_kill(10.0);
  }

  const std::string prefix_ = "imptest" + std::to_string(::getpid());
  const std::string near_ = prefix_ + "-a";
  const std::string far_ = prefix_ + "-b";
  std::optional<Subprocess> impair_;
};

// The count that `key` has in impair's line for `direction` ("up" or "down").
std::optional<std::uint64_t> count_of(const std::string& out, const std::string& direction,
                                      const std::string& key) {
  const std::regex re("impair: " + direction + " .*\\b" + key + "=(\\d+)");
  std::smatch m;
  for (const std::string& line : split_lines(out)) {
    if (std::regex_search(line, m, re)) return std::stoull(m[1].str());
  }
  return std::nullopt;
}

TEST_F(IpLevel, AnUploadAndATcpStreamCrossThePathWholeAndNothingIsLeftBehind) {
  EXPECT_NE(namespaces_listed().find(near_), std::string::npos) << namespaces_listed();
  TempDir dir;
  TempDir storage;
  const std::string stored = storage.path();
  const std::string src = dir.file("src.bin");
  const Bytes data = pattern_bytes(2'000'000, 3);
  write_file(src, data);

  Subprocess server(
      inside(far_, {SERVER_BINARY, "-H", FAR, "-p", "6900", "-d", stored, "-m", "4"}));
  ASSERT_TRUE(server.wait_for_output("Escuchando en ", 10.0)) << server.out() << server.err();
  Subprocess upload(inside(
      near_, {UPLOAD_BINARY, "-H", FAR, "-p", "6900", "-s", src, "-n", "ip.bin", "-r", "sr"}));
  ASSERT_EQ(upload.wait_or_kill(RUN_LIMIT), 0) << upload.out() << upload.err();
  EXPECT_TRUE(read_file(stored + "/ip.bin") == data) << "the stored file differs";

  Subprocess receiver(inside(far_, {"/usr/bin/python3", "-c", TCP_RECEIVER}));
  ASSERT_TRUE(receiver.wait_for_output("listo", 10.0)) << receiver.err();
  Subprocess sender(inside(near_, {"/usr/bin/python3", "-c", TCP_SENDER, src}));
  ASSERT_EQ(sender.wait_or_kill(RUN_LIMIT), 0) << sender.err();
  ASSERT_EQ(receiver.wait_or_kill(RUN_LIMIT), 0) << receiver.err();
  Sha256 hash;
  hash.update(data);
  EXPECT_EQ(line_with(receiver.out_lines(), "2000000 "), "2000000 " + to_hex(hash.finish()))
      << receiver.out();

  server.signal(SIGTERM);
  server.wait_or_kill(10.0);
  ASSERT_EQ(stop_impair(), 0) << impair_->err();
  const std::string out = impair_->out();
  // Both streams went through the path, both ways: far more than a handshake's packets.
  for (const std::string direction : {"up", "down"}) {
    EXPECT_GT(count_of(out, direction, "forwarded").value_or(0), 1000u) << out;
  }
  EXPECT_EQ(namespaces_listed().find(prefix_), std::string::npos) << namespaces_listed();
}

TEST_F(IpLevel, TheNamespacesGoWhenImpairIsStopped) {
  EXPECT_NE(namespaces_listed().find(far_), std::string::npos) << namespaces_listed();
  impair_->signal(SIGTERM);
  EXPECT_EQ(impair_->wait_or_kill(10.0), 0) << impair_->err();
  EXPECT_EQ(namespaces_listed().find(prefix_), std::string::npos) << namespaces_listed();
}

}  // namespace
}  // namespace upload::testing
