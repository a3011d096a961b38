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

#include "errors.hpp"
#include "packet.hpp"
#include "printable.hpp"
#include "support/dir_entries.hpp"
#include "support/files.hpp"
#include "support/loopback_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/scripted_server.hpp"
#include "support/subprocess.hpp"
#include "udp_socket.hpp"

namespace upload::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t LOOPBACK = 0x7F000001u;

std::vector<std::string> entries(const std::string& dir) { return dir_entries(dir); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits up to `timeout` for `path` to hold a port line; 0 when it does not.
std::uint16_t wait_port_file(const std::string& path, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = slurp(path);
    if (!text.empty() && text.back() == '\n') return static_cast<std::uint16_t>(std::stoi(text));
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// upload-server started by hand, for what Subprocess does not offer: its standard output on a
// pipe that the test holds and never reads, or a file-size limit.
class RawServer {
 public:
  struct Options {
    bool stdout_to_pipe = false;
    rlim_t file_size_limit = RLIM_INFINITY;
    std::vector<std::string> extra;
  };

  explicit RawServer(Options options) {
    std::filesystem::create_directory(dir_);
    std::vector<std::string> argv = {SERVER_BINARY, "-p", "0", "-d", dir_};
    argv.insert(argv.end(), {"--port-file", port_file_});
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (options.stdout_to_pipe) {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    const std::string out_path = root_.file("stdout");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = options.stdout_to_pipe
                          ? fds[1]
                          : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::close_range(3, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (options.stdout_to_pipe) {
      ::close(fds[1]);
      unread_ = fds[0];  // held open and never read: the pipe fills
    }
    port_ = wait_port_file(port_file_, 10s);
    EXPECT_NE(port_, 0) << "the server did not write its port";
  }

  ~RawServer() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (unread_ >= 0) ::close(unread_);
  }

  // The exit status, or nothing if it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  bool running() { return !wait(0ms); }
  void signal(int signo) const { ::kill(pid_, signo); }
  std::uint16_t port() const { return port_; }
  SocketAddress address() const { return {LOOPBACK, port_}; }
  const std::string& dir() const { return dir_; }
  std::string log() const { return slurp(root_.file("stdout")); }

  bool wait_log(const std::string& text, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  TempDir root_;
  std::string dir_ = root_.file("uploads");
  std::string port_file_ = root_.file("port");
  pid_t pid_ = -1;
  int unread_ = -1;
  std::uint16_t port_ = 0;
  std::optional<int> status_;
};

std::vector<std::string> upload_argv(std::uint16_t port, const std::string& src,
                                     const std::string& name, const std::string& engine = "sr") {
  return {UPLOAD_BINARY, "-p", std::to_string(port), "-s", src, "-n", name, "-r", engine};
}

// The next datagram that decodes as a packet within `timeout` seconds, or nothing.
std::optional<Packet> receive_packet(UdpSocket& sock, double timeout) {
  try {
    const Datagram d = sock.receive(timeout);
    return parse_packet(d.bytes());
  } catch (const ReceiveTimeout&) {
    return std::nullopt;
  }
}

Bytes handshake(std::string_view payload) {
  return build_packet(0, 0, FLAG_HANDSHAKE, as_bytes(payload));
}

TEST(ServerHardening, AnOutputNobodyReadsNeitherStallsTheServerNorItsStop) {
  RawServer server({.stdout_to_pipe = true, .extra = {"-v"}});
  ASSERT_NE(server.port(), 0);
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
  Subprocess client(upload_argv(server.port(), src.file("f.bin"), "f.bin"));
  ASSERT_EQ(client.wait_or_kill(60.0), 0) << client.out() << client.err();
  // The client's exit does not wait for the rename that publishes the file.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(server.dir() + "/f.bin") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(read_file(server.dir() + "/f.bin") == data);

  server.signal(SIGTERM);
  // A second is what is asked; the bound leaves room for a loaded machine.
  EXPECT_EQ(server.wait(3s), std::optional<int>(0)) << "SIGTERM did not stop the server";
}

TEST(ServerHardening, AFileSizeLimitEndsOneTransferAndTheServerServesOn) {
  constexpr rlim_t LIMIT = 256 * 1024;
  RawServer server({.file_size_limit = LIMIT, .extra = {}});
  ASSERT_NE(server.port(), 0);
  TempDir src;
  write_file(src.file("big.bin"), pattern_bytes(4 * LIMIT, 3));
  {
    // The client hears why at once and fails with the server's reason.
    Subprocess big(upload_argv(server.port(), src.file("big.bin"), "big.bin"));
    EXPECT_EQ(big.wait_or_kill(60.0), 1) << big.out();
    EXPECT_NE(big.out().find("[ERROR] UPLOAD - Error del servidor: el servidor no pudo escribir "
                             "el archivo: File too large"),
              std::string::npos)
        << big.out();
    ASSERT_TRUE(server.wait_log("Transferencia incompleta: 'big.bin'", 60s)) << server.log();
  }
  EXPECT_TRUE(server.running()) << server.log();
  EXPECT_TRUE(entries(server.dir()).empty()) << "the partial file must go";

  const Bytes small = pattern_bytes(10'000, 4);
  write_file(src.file("small.bin"), small);
  Subprocess client(upload_argv(server.port(), src.file("small.bin"), "small.bin"));
  ASSERT_EQ(client.wait_or_kill(60.0), 0) << client.out() << client.err();
  ASSERT_TRUE(server.wait_log("Transferencia completada: 'small.bin'", 10s)) << server.log();
  EXPECT_TRUE(read_file(server.dir() + "/small.bin") == small);
  EXPECT_EQ(entries(server.dir()), std::vector<std::string>{"small.bin"});
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(10s), std::optional<int>(0));
}

// Every line shows as itself: nothing in it that printable() would escape.
void expect_only_printable_text(const std::string& log) {
  for (const auto& line : split_lines(log)) {
    EXPECT_EQ(printable(line), line);
    EXPECT_NE(line.rfind("[", 0), std::string::npos) << "a line that is not the server's: " << line;
  }
}

TEST(ServerHardening, EscapeSequencesFromClientsReachTheLogOnlyEscaped) {
  RawServer server({.extra = {"-v"}});
  ASSERT_NE(server.port(), 0);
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
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(10s), std::optional<int>(0));
  const std::string log = server.log();
  EXPECT_NE(log.find("Handshake rechazado"), std::string::npos) << log;
  expect_only_printable_text(log);
  EXPECT_TRUE(entries(server.dir()).empty());
}

TEST(ServerHardening, PortFileMakesTheQuietServersPortKnown) {
  TempDir root;
  const std::string port_file = root.file("puerto");
  Subprocess server(
      {SERVER_BINARY, "-q", "-p", "0", "-d", root.file("uploads"), "--port-file", port_file});
  const std::uint16_t port = wait_port_file(port_file, 10s);
  ASSERT_NE(port, 0) << server.err();
  EXPECT_EQ(slurp(port_file), std::to_string(port) + "\n");
  // Only the port file: the temporary file it was written through is gone.
  EXPECT_EQ(entries(root.path()), (std::vector<std::string>{"puerto", "uploads"}));

  write_file(root.file("f.txt"), as_bytes("hola"));
  Subprocess client(upload_argv(port, root.file("f.txt"), "f.txt"));
  EXPECT_EQ(client.wait_or_kill(60.0), 0) << client.out() << client.err();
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
  Subprocess client(upload_argv(fake.address().port, src.file("f"), "f"));
  EXPECT_EQ(client.wait_or_kill(30.0), 1);
  const std::string out = client.out();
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
