// The real programs over a bad network: `upload` sends to `upload-server` through the `impair`
// relay, for each engine, each kind of fault and a few file sizes. Whatever the network does, an
// upload either stores exactly the source's bytes under its name and ends with status 0, or ends
// with status 1 and one of its documented error lines, leaving no wrong file behind; and no
// process outlives its bound.
//
// Each combination prints its wall time ("[ MATRIX ] ..."), so that a run of the suite shows
// where the time goes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/relay_counts.hpp"
#include "support/server_process.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"

namespace upload::testing {
namespace {

const std::string IMPAIR = TOOLS_DIR "/impair/impair";

constexpr std::size_t KB = 1024;
constexpr std::size_t LARGE = 2000 * KB;  // about 1,460 chunks

// A kind of fault the relay must have caused, and how often per datagram it is configured to.
struct Expectation {
  const char* counter;
  double rate;
};

struct Fault {
  const char* name;
  std::vector<std::string> args;
  std::vector<Expectation> expected;
  // Whether giving up is a reasonable outcome: at 30 % loss each way, all five handshake
  // attempts fail about once in 30 runs. At every other setting an engine that gives up, or a
  // handshake that fails, is a fault of the program.
  bool may_give_up = false;
};

// Reordering holds a datagram back behind 3 later ones of its direction, but never longer than
// 20 ms: below the 50 ms floor of the retransmission timeout, so a held datagram never outlives
// its sender's patience and comes back as a stale copy after the sender has moved on.
const std::vector<std::string> REORDER = {"--reorder", "0.05",         "--reorder-depth",
                                          "3",         "--reorder-ms", "20"};

// Holds one datagram in five back until the next one of its direction passes, however long that
// takes. With one packet in flight the next datagram comes only after a retransmission timeout,
// so the held copy arrives after its sender has moved on: the stale ACK and the stale DATA that
// the one-bit numbering of the basic protocol cannot tell from fresh ones.
const std::vector<std::string> HOLD = {"--reorder", "0.2",          "--reorder-depth",
                                       "1",         "--reorder-ms", "0"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> all_at_once(bool reorder) {
  std::vector<std::string> args = {
      "--loss",     "0.01", "--burst-every", "200",  "--burst-len", "5",
      "--dup",      "0.05", "--corrupt",     "0.01", "--truncate",  "0.01",
      "--delay-ms", "5",    "--jitter-ms",   "5",    "--detectable"};
  if (reorder) args.insert(args.end(), REORDER.begin(), REORDER.end());
  return args;
}

// Damage is always of a kind that the 16-bit checksum detects (--detectable): one to three
// flipped bits slip through the Internet checksum about once in a hundred corrupted datagrams
// (two flips in the same column of the sum, in opposite directions), and a run of this size
// corrupts dozens. That is a limit of the wire format, which this matrix does not test.
const std::vector<Fault> FAULTS = {
    {"loss1", {"--loss", "0.01"}, {{"dropped", 0.01}}},
    {"loss10", {"--loss", "0.1"}, {{"dropped", 0.1}}},
    {"loss30", {"--loss", "0.3"}, {{"dropped", 0.3}}, true},
    {"burst5", {"--burst-every", "100", "--burst-len", "5"}, {{"burst", 0.05}}},
    {"dup5", {"--dup", "0.05"}, {{"duplicated", 0.05}}},
    {"reorder", REORDER, {{"reordered", 0.05}}},
    {"corrupt1", {"--corrupt", "0.01", "--detectable"}, {{"corrupted", 0.01}}},
    {"delay5", {"--delay-ms", "5", "--jitter-ms", "5"}, {{"delayed", 0.9}}},
    {"hold", HOLD, {{"reordered", 0.2}}},
    {"dup_hold", joined({"--dup", "0.05"}, HOLD), {{"duplicated", 0.05}, {"reordered", 0.2}}},
    {"all",
     all_at_once(true),
     {{"dropped", 0.01},
      {"burst", 0.025},
      {"duplicated", 0.05},
      {"reordered", 0.05},
      {"corrupted", 0.01},
      {"truncated", 0.01},
      {"delayed", 0.9}}},
    // Every fault but reordering (delay and jitter keep the order).
    {"all_but_reorder",
     all_at_once(false),
     {{"dropped", 0.01},
      {"burst", 0.025},
      {"duplicated", 0.05},
      {"corrupted", 0.01},
      {"truncated", 0.01},
      {"delayed", 0.9}}},
};

struct Case {
  std::string engine;
  const Fault* fault;
  const char* size_name;
  std::size_t size;
};

// Sizes: nothing (handshake and FIN only), one full chunk, and a large one, where enough
// datagrams pass for every configured fault to happen about 30 times or more: about two
// datagrams (a DATA and its ACK) per chunk. A fault of 1 % takes about 2 MB; the more frequent
// ones are shown with less, down to 64 KB. Beyond that the size buys time, not coverage, most
// of all for stop-and-wait at 30 % loss, which waits out a timeout on about half of its round
// trips.
std::size_t large_size(const Fault& fault) {
  double rarest = 1.0;
  for (const Expectation& e : fault.expected) rarest = std::min(rarest, e.rate);
  const auto chunks = static_cast<std::size_t>(30.0 / rarest / 2.0);
  return std::clamp(chunks * MAX_PAYLOAD, 64 * KB, LARGE);
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const std::string engine : {"stop_and_wait", "sr"}) {
    for (const Fault& fault : FAULTS) {
      cases.push_back({engine, &fault, "empty", 0});
      cases.push_back({engine, &fault, "one_chunk", MAX_PAYLOAD});
      cases.push_back({engine, &fault, "large", large_size(fault)});
    }
  }
  return cases;
}

std::string case_name(const Case& c) { return c.engine + "_" + c.fault->name + "_" + c.size_name; }

// Keeps gtest from naming each case by its bytes in test lists and CTest names.
void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

// A fixed seed per combination: each one replays the same faults (for the same traffic).
std::uint64_t seed_of(const std::string& name) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : name) h = (h ^ ch) * 1099511628211ull;
  return h;
}

std::optional<int> port_in(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  return std::stoi(line->substr(line->rfind(':') + 1));
}

// How long the upload may take before it counts as hung: the handshake's 5 × 2 s, then per
// chunk a generous allowance well above what the slowest combination needs.
double upload_bound(std::size_t size) {
  return 30.0 + 120.0 * static_cast<double>(size) / static_cast<double>(LARGE);
}

// What one upload through the relay came to.
struct RelayRun {
  int status = -1;
  double seconds = 0;
  std::string upload_out;
  std::map<std::string, std::map<std::string, std::uint64_t>> counts;  // the relay's
  std::string relay_out;
};

// Uploads `size` bytes named `name` with `engine` to a fresh server through the relay with
// `relay_args` and `seed`, and checks what must hold whatever the network did: status 0 only with
// exactly the source's bytes stored under the name; any other end is status 1 with a documented
// error line and no wrong file left behind.
RelayRun upload_through_relay(const std::string& engine, const std::vector<std::string>& relay_args,
                              std::size_t size, std::uint64_t seed, const std::string& name) {
  RelayRun run;
  SCOPED_TRACE(name + ", seed " + std::to_string(seed));
  TempDir dir;
  const Bytes source = pattern_bytes(size, static_cast<std::uint32_t>(seed));
  write_file(dir.file("source.bin"), source);
  ServerProcess server;
  const std::string stored = server.file(name + ".bin");
  std::vector<std::string> relay_argv = {IMPAIR, "-l", "0", "-t", "127.0.0.1:" + server.port_text(),
                                         "--seed", std::to_string(seed),
                                         // Lest an orphaned relay outlive a killed test run.
                                         "--idle", "60"};
  relay_argv.insert(relay_argv.end(), relay_args.begin(), relay_args.end());
  Subprocess relay(relay_argv);
  const auto relay_port = port_in(relay.wait_for_output("impair: escuchando en", 15.0));
  EXPECT_TRUE(relay_port) << relay.out() << relay.err();
  if (!relay_port) return run;

  const auto started = std::chrono::steady_clock::now();
  UploadProcess upload(upload_args(static_cast<std::uint16_t>(*relay_port), dir.file("source.bin"),
                                   name + ".bin", engine));
  run.status = upload.wait_or_kill(upload_bound(size));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.upload_out = upload.out();

  if (run.status == 0) {
    // Our server confirms a file only once it is stored under its name.
    EXPECT_TRUE(std::filesystem::exists(stored)) << "status 0 but no file stored\n" << upload.out();
    if (std::filesystem::exists(stored)) {
      EXPECT_TRUE(read_file(stored) == source) << "status 0 but the stored bytes differ";
    }
  } else {
    EXPECT_EQ(run.status, 1) << upload.out() << upload.err();
    static const std::regex documented(
        R"(\[ERROR\] UPLOAD - (No se pudo conectar al servidor|)"
        R"(No se pudo sellar la transferencia: el servidor no respondió|)"
        R"(Error: No se pudo entregar el paquete seq: \d+ tras 20 intentos|)"
        R"(Error: el servidor no confirmó el archivo tras 20 intentos de cierre|)"
        R"(Error del servidor: .+))");
    bool found = false;
    for (const auto& line : upload.out_lines()) found = found || std::regex_match(line, documented);
    EXPECT_TRUE(found) << "no documented error line\n" << upload.out();
  }

  // The server drops what it has not published when it stops; nothing wrong may remain.
  server.stop(SIGTERM, 15.0);
  if (run.status != 0 && std::filesystem::exists(stored)) {
    EXPECT_TRUE(read_file(stored) == source) << "a failed upload left a wrong file";
  }

  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait_or_kill(10.0), 0) << relay.err();
  run.counts = relay_counts(relay);
  run.relay_out = relay.out();
  return run;
}

class FaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(FaultMatrix, StoresTheFileOrFailsCleanly) {
  const Case& c = GetParam();
  const std::string name = case_name(c);
  ASSERT_STRNE(SERVER_BINARY, "") << "upload-server is not built";
  RelayRun run = upload_through_relay(c.engine, c.fault->args, c.size, seed_of(name), name);
  if (run.status != 0) {
    EXPECT_TRUE(c.fault->may_give_up) << "gave up at a fault rate it must survive\n"
                                      << run.upload_out;
  }
  ASSERT_EQ(run.counts.size(), 2u) << run.relay_out;
  const std::uint64_t traffic = run.counts["up"]["received"] + run.counts["down"]["received"];
  // Each configured fault must really have happened, once enough datagrams passed for it to be
  // all but certain (an expected ten or more: none at all has a chance of e^-10).
  for (const Expectation& e : c.fault->expected) {
    if (e.rate * static_cast<double>(traffic) < 10.0) continue;
    EXPECT_GT(run.counts["up"][e.counter] + run.counts["down"][e.counter], 0u)
        << e.counter << " never happened in " << traffic << " datagrams\n"
        << run.relay_out;
  }

  std::printf("[ MATRIX ] %-14s %-16s %-9s %8zu bytes: status %d in %6.2f s, %llu datagrams\n",
              c.engine.c_str(), c.fault->name, c.size_name, c.size, run.status, run.seconds,
              static_cast<unsigned long long>(traffic));
  std::fflush(stdout);
  RecordProperty("wall_seconds", std::to_string(run.seconds));
}

INSTANTIATE_TEST_SUITE_P(Matrix, FaultMatrix, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

// One engine and one seed of the relay, for the settings run with several.
struct SeededCase {
  std::string engine;
  std::uint64_t seed;
};

void PrintTo(const SeededCase& c, std::ostream* os) { *os << c.engine << "_" << c.seed; }

std::vector<SeededCase> seeded_cases(std::uint64_t seeds) {
  std::vector<SeededCase> cases;
  for (const std::string engine : {"stop_and_wait", "sr"}) {
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) cases.push_back({engine, seed});
  }
  return cases;
}

std::string seeded_name(const ::testing::TestParamInfo<SeededCase>& info) {
  return info.param.engine + "_" + std::to_string(info.param.seed);
}

// Heavy loss, 30 % each way, several seeds and a file of a few hundred chunks. The handshake may
// fail (five attempts), but once the server has accepted the transfer the two ends must carry it
// through: neither may let it go while the other still believes in it.
class HeavyLoss : public ::testing::TestWithParam<SeededCase> {};

TEST_P(HeavyLoss, StoresTheFileOrFailsAtTheHandshake) {
  const SeededCase& c = GetParam();
  const std::string name = "heavy_" + c.engine + "_" + std::to_string(c.seed);
  const RelayRun run = upload_through_relay(c.engine, {"--loss", "0.3"}, 600 * KB, c.seed, name);
  if (run.status != 0) {
    EXPECT_NE(run.upload_out.find("[ERROR] UPLOAD - No se pudo conectar al servidor"),
              std::string::npos)
        << "failed after the handshake\n"
        << run.upload_out;
  }
  std::printf("[ HEAVY  ] %-14s seed %-4llu status %d in %6.2f s\n", c.engine.c_str(),
              static_cast<unsigned long long>(c.seed), run.status, run.seconds);
  std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Seeds, HeavyLoss, ::testing::ValuesIn(seeded_cases(6)), seeded_name);

// The relay at its harshest, with several seeds: loss and bursts, duplication, corruption,
// truncation, delay with jitter, and one datagram in five held back without a time limit, all at
// once. Giving up is allowed here; a success that is not one never is.
class HarshestRelay : public ::testing::TestWithParam<SeededCase> {};

TEST_P(HarshestRelay, NeverReportsSuccessWithoutTheFile) {
  const SeededCase& c = GetParam();
  const std::vector<std::string> harsh = joined(
      {"--loss", "0.05", "--burst-every", "150", "--burst-len", "4", "--dup", "0.1", "--corrupt",
       "0.02", "--truncate", "0.02", "--delay-ms", "2", "--jitter-ms", "2", "--detectable"},
      HOLD);
  const std::string name = "harsh_" + c.engine + "_" + std::to_string(c.seed);
  const RelayRun run = upload_through_relay(c.engine, harsh, 128 * KB, c.seed, name);
  std::printf("[ HARSH  ] %-14s seed %-4llu status %d in %6.2f s\n", c.engine.c_str(),
              static_cast<unsigned long long>(c.seed), run.status, run.seconds);
  std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Seeds, HarshestRelay, ::testing::ValuesIn(seeded_cases(4)), seeded_name);

}  // namespace
}  // namespace upload::testing
