// upload-server instances sharing one storage directory behind nginx's stream module as a UDP
// load balancer, run with deploy/nginx-upload.conf itself (only its listening address and its
// upstream's servers swapped for the test's): uploads of both engines at once spread over the
// servers and stored intact; one name sent twice at once stored once and refused once, through
// the balancer and straight to a second server; a server starting on the directory leaves a
// live transfer of another alone. Skipped where nginx or its stream module is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machines/context.hpp"
#include "machines/receive_machine.hpp"
#include "net/udp_socket.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/raw_client.hpp"
#include "support/relay.hpp"
#include "support/server_process.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"

namespace upload::testing {
namespace {

constexpr double RUN_LIMIT = 60.0;
constexpr double LOG_WAIT = 15.0;
const std::string IN_USE = "Archivo en uso";
const std::string COMPLETED = "Transferencia completada";
const std::string SHIPPED_CONFIG =
    (std::filesystem::path(__FILE__).parent_path().parent_path() / "deploy" / "nginx-upload.conf")
        .string();
const std::string STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so";
// Behind the balancer every client comes from nginx's address.
const std::vector<std::string> SERVER_OPTIONS = {"--no-source-limit"};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// nginx on the PATH, or where Debian puts it (/usr/sbin is not on every user's PATH).
std::optional<std::string> find_nginx() {
  std::vector<std::string> dirs;
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) dirs.push_back(dir);
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/bin"});
  for (const auto& dir : dirs) {
    const std::string candidate = dir + "/nginx";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

struct NginxSetup {
  std::string binary;
  std::string load_module;  // the directive that loads the stream module, or empty
};

// What runs nginx with a stream block here, or why nothing does.
std::optional<NginxSetup> nginx_setup(std::string& why_not) {
  const auto binary = find_nginx();
  if (!binary) {
    why_not = "nginx not found (Debian: apt-get install nginx libnginx-mod-stream)";
    return std::nullopt;
  }
  if (std::filesystem::exists(STREAM_MODULE)) {
    return NginxSetup{*binary, "load_module " + STREAM_MODULE + ";"};
  }
  // A build with the module inside says so among its configure arguments.
  Subprocess version({*binary, "-V"});
  version.wait_or_kill(10.0);
  const std::string built = version.err() + version.out();
  if (built.find("--with-stream ") != std::string::npos || built.ends_with("--with-stream\n")) {
    return NginxSetup{*binary, ""};
  }
  why_not = "nginx has no stream module (Debian: apt-get install libnginx-mod-stream)";
  return std::nullopt;
}

std::string first_word(const std::string& line, std::size_t& start) {
  start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  const std::size_t end = line.find_first_of(" \t;", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The shipped stream block with its `listen` address and its upstream's `server` lines replaced;
// empty when the file no longer has the shape this relies on (one listen, two servers or more).
// `listen_host` as nginx writes it: "127.0.0.1", or "[::]" for every IPv6 address.
std::string rewritten_config(const std::string& shipped, std::uint16_t listen_port,
                             const std::vector<std::uint16_t>& servers,
                             const std::string& listen_host = "127.0.0.1") {
  std::istringstream in(shipped);
  std::string out;
  int listens = 0;
  int upstream_servers = 0;
  for (std::string line; std::getline(in, line);) {
    std::size_t start = 0;
    const std::string word = first_word(line, start);
    if (word == "listen") {
      ++listens;
      const std::size_t address = line.find_first_not_of(' ', start + word.size());
      const std::size_t end = line.find_first_of(" ;", address);
      line.replace(address, end - address, listen_host + ":" + std::to_string(listen_port));
    } else if (word == "server" && line.find('{') == std::string::npos) {
      if (upstream_servers++ == 0) {
        for (const auto port : servers) {
          out += line.substr(0, start) + "server 127.0.0.1:" + std::to_string(port) + ";\n";
        }
      }
      continue;
    }
    out += line + "\n";
  }
  return listens == 1 && upstream_servers >= 2 ? out : std::string();
}

// nginx as a child in the foreground, on a free UDP port of `listen_host` (127.0.0.1 unless
// told), in front of `servers`.
class Balancer {
 public:
  Balancer(const NginxSetup& setup, const std::vector<std::uint16_t>& servers,
           const std::string& listen_host = "127.0.0.1") {
    const std::string shipped = read_text(SHIPPED_CONFIG);
    // The port may be taken between the probe and nginx's bind: a few tries.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const std::uint16_t candidate = free_udp_port();
      const std::string stream = rewritten_config(shipped, candidate, servers, listen_host);
      if (stream.empty()) {
        ADD_FAILURE() << SHIPPED_CONFIG << " lost its one listen or its upstream servers";
        return;
      }
      const std::string main_context = setup.load_module + "\nworker_processes 2;\nerror_log " +
                                       dir_.file("error.log") +
                                       " notice;\nevents { worker_connections 1024; }\n";
      write_text(dir_.file("nginx.conf"), main_context + stream);
      std::filesystem::remove(dir_.file("nginx.pid"));
      process_ = std::make_unique<Subprocess>(std::vector<std::string>{
          setup.binary, "-p", dir_.path() + "/", "-c", dir_.file("nginx.conf"), "-e", "stderr",
          "-g", "daemon off; pid " + dir_.file("nginx.pid") + ";"});
      if (wait_until_listening()) {
        port_ = candidate;
      } else {
        stop();
      }
    }
  }
  ~Balancer() { stop(); }
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  // 0 when nginx did not start.
  std::uint16_t port() const { return port_; }
  std::string diagnostics() const {
    return "nginx stderr:\n" + (process_ ? process_->err() : std::string()) + "\nerror.log:\n" +
           read_text(dir_.file("error.log"));
  }

 private:
  // TERM, not QUIT: a graceful quit would wait out the sessions' proxy_timeout. The master
  // takes its workers with it; a SIGKILL would leave them behind.
  void stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait_or_kill(15.0);
  }
  static std::uint16_t free_udp_port() {
    UdpSocket probe;
    probe.bind(SocketAddress{LOOPBACK, 0});
    return probe.local_address().port;
  }
  static void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  // nginx writes its pid file once its listening sockets are bound.
  bool wait_until_listening() {
    const double deadline = monotonic_seconds() + 15.0;
    while (monotonic_seconds() < deadline) {
      if (!read_text(dir_.file("nginx.pid")).empty()) return true;
      if (process_->wait(0.0)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<Subprocess> process_;
  std::uint16_t port_ = 0;
};

// Waits up to `timeout` seconds for `done`.
template <typename Condition>
bool eventually(Condition done, double timeout = LOG_WAIT) {
  const double deadline = monotonic_seconds() + timeout;
  while (!done()) {
    if (monotonic_seconds() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A stop-and-wait upload by hand that halts after its first DATA, acknowledged: the server then
// holds the transfer open, with its temporary file, until the rest comes (within RECEIVER_WAIT).
class HaltedUpload {
 public:
  HaltedUpload(const ServerProcess& server, std::string name)
      : client_(server.address()), name_(std::move(name)) {}

  void begin() {
    ASSERT_NO_FATAL_FAILURE(client_.open(name_, "stop_and_wait"));
    const auto ack = client_.exchange(create_data_packet(0, first_));
    ASSERT_TRUE(ack && is_ack(*ack) && ack->ack == 0);
  }
  void finish() {
    const auto ack = client_.exchange(create_data_packet(1, second_));
    ASSERT_TRUE(ack && is_ack(*ack) && ack->ack == 1) << "the transfer was let go";
    const auto fin_ack = client_.exchange(create_fin_packet());
    ASSERT_TRUE(fin_ack && is_ack(*fin_ack) && !is_error(*fin_ack));
  }
  Bytes content() const {
    Bytes all = first_;
    all.insert(all.end(), second_.begin(), second_.end());
    return all;
  }

 private:
  RawClient client_;
  std::string name_;
  Bytes first_ = pattern_bytes(MAX_PAYLOAD, 41);
  Bytes second_ = pattern_bytes(900, 42);
};

// ---------------------------------------------------------------------------------------------
// The shipped file, read as nginx would need it for UDP

// nginx's time syntax as the file uses it: a number and one unit, s by default.
double nginx_seconds(const std::string& text) {
  std::size_t used = 0;
  const double value = std::stod(text, &used);
  const std::string unit = text.substr(used);
  if (unit == "m") return value * 60;
  if (unit == "h") return value * 3600;
  return value;
}

// The value of the first directive `name` outside comments, as written, without its ';'.
std::optional<std::string> directive(const std::string& conf, const std::string& name) {
  std::istringstream in(conf);
  for (std::string line; std::getline(in, line);) {
    std::size_t start = 0;
    if (first_word(line, start) != name) continue;
    const std::size_t value = line.find_first_not_of(' ', start + name.size());
    return line.substr(value, line.find(';', value) - value);
  }
  return std::nullopt;
}

TEST(ShippedConfig, KeepsEachClientOnOneServerForLongerThanTheProtocolWaits) {
  const std::string conf = read_text(SHIPPED_CONFIG);
  ASSERT_FALSE(conf.empty()) << SHIPPED_CONFIG;
  EXPECT_EQ(directive(conf, "hash"), "$remote_addr:$remote_port consistent");
  EXPECT_TRUE(directive(conf, "listen").value_or("").ends_with(" udp reuseport"));
  // A count would end each session after that many replies, mid-transfer.
  EXPECT_FALSE(directive(conf, "proxy_responses"));
  EXPECT_FALSE(rewritten_config(conf, 1, {2, 3}).empty()) << "one listen, two servers or more";

  const auto timeout = directive(conf, "proxy_timeout");
  ASSERT_TRUE(timeout) << "nginx's default of 10 minutes would hold sessions needlessly long";
  // The longest a live transfer's peer goes on without giving up: a sender's resends (or its
  // FINs), each backed off up to the ceiling, and a receiver's wait for the next packet.
  EXPECT_GT(nginx_seconds(*timeout), MAX_RETRIES * BACKOFF_CEILING);
  EXPECT_GT(nginx_seconds(*timeout), RECEIVER_WAIT);
}

// ---------------------------------------------------------------------------------------------
// Two servers on one directory behind the balancer

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    const auto setup = nginx_setup(why_not);
    if (!setup) GTEST_SKIP() << why_not;
    std::filesystem::create_directory(storage_);
    a_.emplace(SERVER_OPTIONS, storage_);
    b_.emplace(SERVER_OPTIONS, storage_);
    balancer_.emplace(*setup, std::vector<std::uint16_t>{a_->port(), b_->port()});
    ASSERT_NE(balancer_->port(), 0) << balancer_->diagnostics();
  }

  std::uint16_t front() const { return balancer_->port(); }
  std::size_t completed_on_a() const { return a_->lines_with(COMPLETED); }
  std::size_t completed_on_b() const { return b_->lines_with(COMPLETED); }
  bool completed_anywhere(const std::string& name) const {
    const std::string line = COMPLETED + ": '" + name + "'";
    return a_->lines_with(line) + b_->lines_with(line) > 0;
  }
  std::string logs() const { return "server a:\n" + a_->log() + "\nserver b:\n" + b_->log(); }

  TempDir root_;
  TempDir sources_;
  std::string storage_ = root_.file("storage");
  std::optional<ServerProcess> a_;
  std::optional<ServerProcess> b_;
  std::optional<Balancer> balancer_;
};

struct Upload {
  std::string name;
  std::string engine;
  std::size_t size;
};

TEST_F(Cluster, SpreadsUploadsOfBothEnginesOverTheServersAndStoresEachIntact) {
  const Upload uploads[] = {
      {"one.bin", "stop_and_wait", 300'001},
      {"two.bin", "selective_repeat", 700'003},
      {"three.bin", "stop_and_wait", 1'100'005},
      {"four.bin", "selective_repeat", 2'000'007},
  };
  std::vector<std::unique_ptr<UploadProcess>> clients;
  for (std::uint32_t i = 0; const auto& u : uploads) {
    write_file(sources_.file(u.name), pattern_bytes(u.size, ++i));
    clients.push_back(std::make_unique<UploadProcess>(
        upload_args(front(), sources_.file(u.name), u.name, u.engine)));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const UploadResult r = clients[i]->finish(RUN_LIMIT);
    const Upload& u = uploads[i];
    EXPECT_EQ(r.status, 0) << u.name << "\n" << r.out << r.err;
    ASSERT_TRUE(eventually([&] { return completed_anywhere(u.name); })) << u.name << "\n" << logs();
    const std::string line = COMPLETED + ": '" + u.name + "'";
    EXPECT_EQ(a_->lines_with(line) + b_->lines_with(line), 1u) << logs();
    EXPECT_TRUE(read_file(a_->file(u.name)) == read_file(sources_.file(u.name)))
        << u.name << ": stored bytes differ";
  }

  // The hash spreads clients by their source ports, so all four on one server happens (one run
  // in eight); each further upload comes from a new port, and is as likely to go either way.
  for (int extra = 0; (completed_on_a() == 0 || completed_on_b() == 0) && extra < 24; ++extra) {
    const std::string name = "extra-" + std::to_string(extra) + ".bin";
    write_file(sources_.file(name), pattern_bytes(5'000, 100 + extra));
    const UploadResult r = UploadProcess::run(upload_args(front(), sources_.file(name), name));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(eventually([&] { return completed_anywhere(name); })) << logs();
  }
  EXPECT_GT(completed_on_a(), 0u) << logs();
  EXPECT_GT(completed_on_b(), 0u) << logs();
  EXPECT_TRUE(a_->temporary_files().empty());
}

// The shipped file with `listen [::]:PORT udp reuseport`: IPv6 clients reach the servers (on
// IPv4 behind it) through the balancer, with both engines.
TEST_F(Cluster, ListeningOnIPv6TakesUploadsOfBothEngines) {
  if (const auto why = ipv6_loopback_missing()) GTEST_SKIP() << *why;
  std::string why_not;
  const auto setup = nginx_setup(why_not);
  ASSERT_TRUE(setup) << why_not;
  Balancer v6(*setup, {a_->port(), b_->port()}, "[::]");
  ASSERT_NE(v6.port(), 0) << v6.diagnostics();
  for (const char* engine : {"stop_and_wait", "selective_repeat"}) {
    const std::string name = std::string("v6-") + engine + ".bin";
    write_file(sources_.file(name), pattern_bytes(400'003, 17));
    const UploadResult r =
        UploadProcess::run(upload_args(v6.port(), sources_.file(name), name, engine, "::1"));
    ASSERT_EQ(r.status, 0) << r.out << r.err << v6.diagnostics();
    ASSERT_TRUE(eventually([&] { return completed_anywhere(name); })) << logs();
    EXPECT_TRUE(read_file(a_->file(name)) == read_file(sources_.file(name)))
        << name << ": stored bytes differ";
  }
}

TEST_F(Cluster, OneNameSentTwiceAtOnceIsStoredOnceAndRefusedOnce) {
  // A path of 10 ms round trip makes each stop-and-wait transfer last seconds, so the two
  // overlap whichever starts first; impair gives each client a port of its own towards nginx.
  Subprocess relay({IMPAIR_BINARY, "-l", "0", "-t", "127.0.0.1:" + std::to_string(front()),
                    "--idle", "60", "--delay-ms", "5"});
  const auto listening = relay.wait_for_output("impair: escuchando en", 15.0);
  ASSERT_TRUE(listening) << relay.err();
  const auto relay_port =
      static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));

  const std::string name = "same.bin";
  std::vector<Bytes> contents = {pattern_bytes(300'000, 7), pattern_bytes(300'000, 8)};
  std::vector<std::unique_ptr<UploadProcess>> clients;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string src = sources_.file("src-" + std::to_string(i));
    write_file(src, contents[i]);
    clients.push_back(std::make_unique<UploadProcess>(upload_args(relay_port, src, name)));
  }
  std::vector<UploadResult> results;
  for (auto& c : clients) results.push_back(c->finish(RUN_LIMIT));

  const bool first_won = results[0].status == 0;
  const UploadResult& winner = results[first_won ? 0 : 1];
  const UploadResult& loser = results[first_won ? 1 : 0];
  EXPECT_EQ(winner.status, 0) << winner.out << winner.err;
  EXPECT_EQ(loser.status, 1) << loser.out << loser.err;
  EXPECT_NE(loser.out.find("Error del servidor: " + IN_USE), std::string::npos) << loser.out;
  ASSERT_TRUE(eventually([&] { return completed_anywhere(name); })) << logs();
  EXPECT_TRUE(read_file(a_->file(name)) == contents[first_won ? 0 : 1])
      << "the stored file is not the accepted upload's";
  EXPECT_TRUE(eventually([&] { return a_->temporary_files().empty(); }))
      << "a temporary file outlived both transfers";
}

// ---------------------------------------------------------------------------------------------
// Two servers on one directory, straight: what the balancer may or may not arrange

class TwoServers : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir root_;
  TempDir sources_;
  std::string storage_ = [this] {
    std::filesystem::create_directory(root_.file("storage"));
    return root_.file("storage");
  }();
  ServerProcess a_{SERVER_OPTIONS, storage_};
  ServerProcess b_{SERVER_OPTIONS, storage_};
};

TEST_P(TwoServers, NameBeingReceivedByOneIsRefusedByTheOther) {
  const std::string name = "x.bin";
  HaltedUpload held(a_, name);
  ASSERT_NO_FATAL_FAILURE(held.begin());

  write_file(sources_.file("x.bin"), pattern_bytes(50'000, 9));
  const UploadResult r =
      UploadProcess::run(upload_args(b_.port(), sources_.file("x.bin"), name, GetParam()));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Error del servidor: " + IN_USE), std::string::npos) << r.out;

  ASSERT_NO_FATAL_FAILURE(held.finish());
  ASSERT_TRUE(a_.wait_completed(name)) << a_.log();
  EXPECT_TRUE(read_file(a_.file(name)) == held.content()) << "the refused upload left its mark";
  EXPECT_EQ(b_.lines_with(COMPLETED), 0u) << b_.log();
  EXPECT_TRUE(eventually([&] { return a_.temporary_files().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Engines, TwoServers,
                         ::testing::Values("stop_and_wait", "selective_repeat"));

TEST(ServerJoiningADirectory, LeavesTheTemporaryFileOfAnotherServersTransferAlone) {
  TempDir root;
  const std::string storage = root.file("storage");
  std::filesystem::create_directory(storage);
  ServerProcess a(SERVER_OPTIONS, storage);
  HaltedUpload held(a, "live.bin");
  ASSERT_NO_FATAL_FAILURE(held.begin());
  const auto before = a.temporary_files();
  ASSERT_EQ(before.size(), 1u) << "no temporary file after the first DATA";

  // Its start-up clears the temporary files that no live transfer holds.
  ServerProcess joining(SERVER_OPTIONS, storage);
  EXPECT_EQ(a.temporary_files(), before);

  ASSERT_NO_FATAL_FAILURE(held.finish());
  ASSERT_TRUE(a.wait_completed("live.bin")) << a.log();
  EXPECT_TRUE(read_file(a.file("live.bin")) == held.content());
  EXPECT_TRUE(eventually([&] { return a.temporary_files().empty(); }));
}

}  // namespace
}  // namespace upload::testing
