// What `upload` shows of a transfer as it runs and when it ends: the meter of --meter, drawn
// on a terminal and nowhere else, and the summary line of -v, whose counts must agree with what
// the receiver saw. The meter is driven in process with a stepped clock, and the real program is
// run with its standard error stream on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/get_protocol.hpp"
#include "engines/protocol.hpp"
#include "progress_meter.hpp"
#include "support/clock.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/scripted_server.hpp"
#include "support/server_process.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"

namespace upload {
namespace {

using cli::ProgressMeter;
using testing::acknowledgement;
using testing::decode_all;
using testing::FakeClock;
using testing::pattern_bytes;
using testing::ScriptedServer;
using testing::ServerProcess;
using testing::split_lines;
using testing::TempDir;
using testing::UploadProcess;
using testing::UploadResult;
using testing::write_file;

constexpr char ERASE[] = "\r\033[K";
constexpr int kTerminalColumns = 100;

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Columns that text takes on a terminal: continuation bytes of UTF-8 take none.
std::size_t display_width(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// gtest names a failing case by its label rather than by its bytes.
template <typename Case>
requires requires(const Case& c) { c.label; }
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }

// One drawing of the meter, as the terminal received it between two carriage returns.
struct Frame {
  int percent;
  std::string text;  // without the carriage return and the trailing erase
};

// The meter's frames in what a terminal received, in order. Anything else that went there (log
// lines, when standard output shares the terminal) is skipped.
std::vector<Frame> frames_in(const std::string& terminal) {
  static const std::regex frame(R"(^(\[[#-]+\] )?\s*(\d+) %  .*\x1b\[K$)");
  std::vector<Frame> frames;
  std::size_t at = 0;
  while ((at = terminal.find('\r', at)) != std::string::npos) {
    ++at;
    const std::size_t end = terminal.find_first_of("\r\n", at);
    const std::string piece = terminal.substr(at, end == std::string::npos ? end : end - at);
    std::smatch m;
    if (std::regex_match(piece, m, frame)) {
      frames.push_back({std::stoi(m[2].str()), piece.substr(0, piece.size() - 3)});
    }
  }
  return frames;
}

// =============================================================================================
// The meter itself, drawing into a pipe

class MeterOnPipe : public ::testing::Test {
 protected:
  MeterOnPipe() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  }
  ~MeterOnPipe() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  std::unique_ptr<ProgressMeter> meter(int columns = kTerminalColumns) {
    return std::make_unique<ProgressMeter>(fds_[1], clock.clock(), columns);
  }
  // Everything written since the last call.
  std::string written() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }

  static TransferProgress at(std::uint64_t acked, std::uint64_t total, std::uint64_t resends = 0) {
    return {acked, total, acked / 1400 + resends, resends, 0.2};
  }

  FakeClock clock;

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(MeterOnPipe, RedrawsAtMostTenTimesASecond) {
  auto m = meter();
  // A report every millisecond for two seconds, as a fast transfer makes them.
  for (int i = 0; i <= 2000; ++i) {
    clock.now = 1000.0 + i / 1000.0;
    m->on_progress(at(static_cast<std::uint64_t>(i) * 1000, 2'000'000));
  }
  const auto frames = frames_in(written());
  EXPECT_GE(frames.size(), 20u);
  EXPECT_LE(frames.size(), 21u);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().percent, 0) << "the first report draws at once";
}

struct EndingCase {
  std::string label;
  std::uint64_t last_acked;  // in the last report, of `total`
  std::uint64_t total;
  bool completed;  // finish(), else clear()
};

class MeterEnding : public MeterOnPipe, public ::testing::WithParamInterface<EndingCase> {};

// A completed transfer shows 100 % last, also when the report of its last ACK fell between two
// frames; any other ending leaves the line as it was, and either way the line ends erased.
TEST_P(MeterEnding, LeavesTheLineErased) {
  const EndingCase& c = GetParam();
  auto m = meter();
  m->on_progress(at(0, c.total));
  clock.advance(0.5);
  m->on_progress(at(c.last_acked / 2, c.total));
  clock.advance(0.01);
  m->on_progress(at(c.last_acked, c.total));
  if (c.completed) {
    m->finish();
  } else {
    m->clear();
  }
  const std::string drawn = written();
  ASSERT_TRUE(ends_with(drawn, ERASE)) << drawn;
  const auto frames = frames_in(drawn);
  ASSERT_FALSE(frames.empty());
  if (c.completed) {
    EXPECT_EQ(frames.back().percent, 100) << frames.back().text;
    EXPECT_NE(frames.back().text.find("quedan 0:00"), std::string::npos) << frames.back().text;
  } else {
    EXPECT_LT(frames.back().percent, 100) << frames.back().text;
  }

  // Nothing more once the line is gone, not even on destruction.
  clock.advance(1.0);
  m->on_progress(at(c.total, c.total));
  m->finish();
  m->clear();
  m.reset();
  EXPECT_EQ(written(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, MeterEnding,
    ::testing::Values(EndingCase{"completed_last_ack_between_frames", 10'000'000, 10'000'000, true},
                      EndingCase{"completed_empty_file", 0, 0, true},
                      EndingCase{"failed_half_way", 5'000'000, 10'000'000, false},
                      EndingCase{"interrupted_at_the_start", 0, 10'000'000, false}),
    [](const auto& info) { return info.param.label; });

TEST_F(MeterOnPipe, MeterThatNeverDrewWritesNothing) {
  {
    auto m = meter();
    m->finish();
  }
  {
    auto m = meter();
    m->clear();
  }
  { auto m = meter(); }
  EXPECT_EQ(written(), "");
}

TEST_F(MeterOnPipe, ShowsShareBytesRateTimeLeftAndResends) {
  auto m = meter();
  m->on_progress(at(0, 5 * 1048576));
  clock.advance(0.5);
  m->on_progress(at(1048576, 5 * 1048576, 3));
  const auto frames = frames_in(written());
  ASSERT_EQ(frames.size(), 2u);
  const std::string& f = frames[1].text;
  EXPECT_EQ(frames[1].percent, 20) << f;
  for (const char* part : {"1.0 MB / 5.0 MB", "2.0 MB/s", "quedan 0:02", "reenvíos: 3"}) {
    EXPECT_NE(f.find(part), std::string::npos) << part << " in " << f;
  }
}

// A stream's size is known only at its end: until then the frames show the bytes, the rate and
// the resends, with no bar, share or time left; the last frame is a whole one.
TEST_F(MeterOnPipe, WithoutATotalShowsBytesRateAndResendsOnly) {
  auto m = meter();
  TransferProgress p = at(0, 1400);
  p.total_known = false;
  m->on_progress(p);
  clock.advance(0.5);
  p = at(1048576, 1048576 + 1400, 2);
  p.total_known = false;
  m->on_progress(p);
  const std::string drawn = written();
  EXPECT_TRUE(frames_in(drawn).empty()) << "a share was drawn: " << drawn;
  const std::string last = drawn.substr(drawn.rfind('\r') + 1);
  EXPECT_EQ(last, "1.0 MB  2.0 MB/s  reenvíos: 2\033[K");
  for (const char* absent : {"%", "quedan", "#", "/ "}) {
    EXPECT_EQ(drawn.find(absent), std::string::npos) << absent << " in " << drawn;
  }
  p = at(2 * 1048576, 2 * 1048576, 2);
  m->on_progress(p);
  m->finish();
  // Within the frame interval: only finish() draws, a whole frame at 100 %.
  const auto frames = frames_in(written());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames.back().percent, 100);
  EXPECT_NE(frames.back().text.find("2.0 MB / 2.0 MB"), std::string::npos) << frames.back().text;
}

// A line that reaches the last column wraps on many terminals, and a wrapped line can no longer
// be redrawn in place.
TEST_F(MeterOnPipe, FramesStayShorterThanTheTerminal) {
  for (int columns : {12, 30, 50, 70, 80, 200}) {
    SCOPED_TRACE("columns " + std::to_string(columns));
    auto m = meter(columns);
    m->on_progress(at(0, 90'000'000'000ull));
    clock.advance(0.3);
    m->on_progress(at(45'000'000'000ull, 90'000'000'000ull, 123456));
    m->finish();
    const std::string drawn = written();
    std::size_t pos = 0;
    int pieces = 0;
    while ((pos = drawn.find('\r', pos)) != std::string::npos) {
      ++pos;
      std::string piece = drawn.substr(pos, drawn.find('\r', pos) - pos);
      ASSERT_TRUE(ends_with(piece, "\033[K")) << piece;
      piece.resize(piece.size() - 3);
      EXPECT_LT(display_width(piece), static_cast<std::size_t>(columns)) << piece;
      ++pieces;
    }
    EXPECT_EQ(pieces, 4) << "three frames and the erase";
    EXPECT_EQ(drawn.find('\n'), std::string::npos);
  }
}

// =============================================================================================
// The command line

TEST(ProgressHelp, NamesTheOptionAndTheAmbiguousPrefixes) {
  const UploadResult r = UploadProcess::run({"--help"}, 10.0);
  EXPECT_EQ(r.status, 0);
  const std::string& help = r.out;
  EXPECT_NE(help.find("[-P]"), std::string::npos) << help;
  EXPECT_NE(help.find("-P, --meter"), std::string::npos) << help;
  for (const char* prefix : {"--pr ", "--po ", "--p ", "--h "}) {
    EXPECT_NE(help.find(prefix), std::string::npos) << prefix;
  }
}

// =============================================================================================
// The program on a terminal

// Where a child's standard output goes; its standard error stream is always the terminal.
enum class Stdout { file, terminal };

struct TerminalRun {
  int status = -1;
  std::string terminal;  // everything the terminal received
  std::string out;       // standard output, when it went to a file
};

// Runs upload with `args`, its standard error stream on a fresh pseudo-terminal of
// kTerminalColumns columns. `interrupt_when`, when given, is asked after every read of the
// terminal; once it says yes the child gets SIGINT.
TerminalRun run_on_terminal(const std::vector<std::string>& args, Stdout where,
                            const std::function<bool(const std::string&)>& interrupt_when = {},
                            double patience = 120.0) {
  TempDir dir;
  const std::string out_path = dir.file("stdout");
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = kTerminalColumns;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");

  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), UPLOAD_BINARY);
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = where == Stdout::file
                        ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                        : slave;
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(slave, 2);
    ::close(master);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  ::close(slave);
  ::fcntl(master, F_SETFL, O_NONBLOCK);

  TerminalRun run;
  const auto drain = [&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
      run.terminal.append(buffer, n);
    }
  };
  const double deadline = monotonic_seconds() + patience;
  bool interrupted = false;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    ::poll(&p, 1, 10);
    drain();
    if (interrupt_when && !interrupted && interrupt_when(run.terminal)) {
      ::kill(pid, SIGINT);
      interrupted = true;
    }
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      drain();
      break;
    }
    if (monotonic_seconds() > deadline) {
      ADD_FAILURE() << "upload still running after " << patience << " s";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
  }
  ::close(master);
  if (where == Stdout::file) {
    const Bytes bytes = testing::read_file(out_path);
    run.out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return run;
}

// The elapsed time is the one thing two runs may print differently.
std::string without_time(const std::string& out) {
  static const std::regex time(R"(Tiempo: \d+\.\d\d segundos)");
  return std::regex_replace(out, time, "Tiempo: T segundos");
}

class ProgramTest : public ::testing::Test {
 protected:
  std::string make_source(std::size_t size) {
    const std::string path = dir_.file("fuente.bin");
    write_file(path, pattern_bytes(size, static_cast<std::uint32_t>(size)));
    return path;
  }

 private:
  TempDir dir_;
};

struct MeterCase {
  std::string label;
  std::vector<std::string> with;     // the options of the run that draws
  std::vector<std::string> without;  // the same run without --progress
  // Through a relay that delays every datagram by this much: selective repeat on loopback can
  // send the file in a tenth of a second, too soon for the meter's ten frames a second.
  int delay_ms = 0;
};

class MeterOnTerminal : public ProgramTest, public ::testing::WithParamInterface<MeterCase> {};

// Large enough for the meter to draw several frames even on a fast machine.
constexpr std::size_t kLargeFile = 32 * 1048576;

TEST_P(MeterOnTerminal, DrawsRisingFramesEndsAtHundredErasedAndLeavesStdoutAsWithout) {
  const MeterCase& c = GetParam();
  ServerProcess server;
  // A relay serves the first client it hears: one for each run, on the same port, so that the
  // two runs' lines are alike.
  std::vector<std::unique_ptr<testing::Subprocess>> relays;
  std::string relay_port = "0";
  const auto port_for_a_run = [&]() -> std::string {
    if (c.delay_ms == 0) return server.port_text();
    if (!relays.empty()) {
      relays.back()->signal(SIGTERM);
      relays.back()->wait_or_kill(10.0);
    }
    relays.push_back(std::make_unique<testing::Subprocess>(std::vector<std::string>{
        TOOLS_DIR "/impair/impair", "-l", relay_port, "-t", "127.0.0.1:" + server.port_text(),
        "--delay-ms", std::to_string(c.delay_ms), "--idle", "60"}));
    const auto line = relays.back()->wait_for_output("impair: escuchando en", 15.0);
    EXPECT_TRUE(line) << relays.back()->err();
    if (line) relay_port = line->substr(line->rfind(':') + 1);
    return relay_port;
  };
  const std::string src = make_source(kLargeFile);
  const auto args = [&](std::vector<std::string> options) {
    for (const std::string a : {"-s", src.c_str(), "-n", "progreso.bin", "-p"}) {
      options.push_back(a);
    }
    options.push_back(port_for_a_run());
    return options;
  };

  const TerminalRun drawn = run_on_terminal(args(c.with), Stdout::file);
  const TerminalRun plain = run_on_terminal(args(c.without), Stdout::file);

  ASSERT_EQ(drawn.status, 0) << drawn.out << drawn.terminal;
  ASSERT_EQ(plain.status, 0) << plain.out << plain.terminal;
  EXPECT_EQ(plain.terminal, "") << "without the option the terminal gets nothing";
  EXPECT_EQ(without_time(drawn.out), without_time(plain.out));

  const auto frames = frames_in(drawn.terminal);
  ASSERT_GE(frames.size(), 3u) << drawn.terminal;
  EXPECT_EQ(frames.front().percent, 0);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GE(frames[i].percent, frames[i - 1].percent) << frames[i].text;
  }
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const Frame& f) {
    return f.percent > 0 && f.percent < 100;
  })) << "no frame between the first and the last";
  EXPECT_EQ(frames.back().percent, 100) << frames.back().text;
  EXPECT_NE(frames.back().text.find("32.0 MB / 32.0 MB"), std::string::npos) << frames.back().text;
  for (const Frame& f : frames) {
    EXPECT_LT(display_width(f.text), static_cast<std::size_t>(kTerminalColumns)) << f.text;
  }
  EXPECT_TRUE(ends_with(drawn.terminal, std::string(frames.back().text) + "\033[K" + ERASE))
      << "the line is erased right after the last frame, and nothing follows";
  EXPECT_EQ(drawn.terminal.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Options, MeterOnTerminal,
    ::testing::Values(MeterCase{"long_option", {"--meter"}, {}},
                      MeterCase{
                          "short_option_selective_repeat", {"-P", "-r", "sr"}, {"-r", "sr"}, 1},
                      MeterCase{"prefix_after_protocol_prefix", {"--pr=snw", "--m"}, {"--pr=snw"}},
                      MeterCase{"quiet", {"-q", "-P"}, {"-q"}}),
    [](const auto& info) { return info.param.label; });

TEST_F(ProgramTest, StandardErrorThatIsNoTerminalGetsNothing) {
  ServerProcess server;
  const std::string src = make_source(3 * 1048576);
  UploadProcess p({"--meter", "-s", src, "-n", "archivo.bin", "-p", server.port_text()});
  EXPECT_EQ(p.wait_or_kill(120.0), 0);
  EXPECT_EQ(p.err(), "");
  const auto out = p.out_lines();
  ASSERT_EQ(out.size(), 4u) << p.out();
  EXPECT_EQ(out[2], "[INFO] UPLOAD - Transferencia completada: archivo.bin");
}

// ---------------------------------------------------------------------------------------------
// Standard output on the same terminal: the order in which the two reached it.

void store_with_library(ScriptedServer& s) {
  const auto engine = get_protocol(s.accept_handshake());
  TempDir dir;
  engine->receive_file(dir.file("recibido.bin"), s.socket(), s.client().to_endpoint(), s.hook());
  s.record_until_stopped();
}

void accept_then_silent(ScriptedServer& s) {
  s.accept_handshake();
  s.record_until_stopped();
}

// Acknowledges sixty stop-and-wait packets, which brings the sender's timer to its floor, then
// falls silent so that the sender gives up soon.
void acknowledge_sixty_then_silent(ScriptedServer& s) {
  s.accept_handshake();
  int accepted = 0;
  s.each_packet([&](const Packet& p) {
    if (!is_data(p) || accepted == 60) return;
    s.reply(*acknowledgement(p));
    ++accepted;
  });
}

struct SharedTerminalCase {
  std::string label;
  void (*script)(ScriptedServer&);
  bool interrupt;         // SIGINT once the first frame shows
  std::string next_line;  // what follows the erase
  bool completed;
  int status;
};

class SharedTerminal : public ProgramTest,
                       public ::testing::WithParamInterface<SharedTerminalCase> {};

TEST_P(SharedTerminal, MeterIsErasedBeforeTheLineThatEndsTheRun) {
  const SharedTerminalCase& c = GetParam();
  ScriptedServer server(c.script);
  const std::string src = make_source(100 * MAX_PAYLOAD);
  const auto first_frame = [](const std::string& terminal) { return !frames_in(terminal).empty(); };
  const TerminalRun run =
      run_on_terminal({"-P", "-s", src, "-n", "x", "-p", server.port_text()}, Stdout::terminal,
                      c.interrupt ? first_frame : std::function<bool(const std::string&)>{});

  EXPECT_EQ(run.status, c.status) << run.terminal;
  const auto frames = frames_in(run.terminal);
  ASSERT_FALSE(frames.empty()) << run.terminal;
  EXPECT_EQ(frames.back().percent == 100, c.completed) << frames.back().text;
  const std::size_t erased = run.terminal.find(std::string(ERASE) + c.next_line);
  ASSERT_NE(erased, std::string::npos) << run.terminal;
  EXPECT_TRUE(frames_in(run.terminal.substr(erased)).empty()) << run.terminal.substr(erased);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SharedTerminal,
    ::testing::Values(SharedTerminalCase{"completed", store_with_library, false,
                                         "[INFO] UPLOAD - Transferencia completada: x", true, 0},
                      SharedTerminalCase{"interrupted", accept_then_silent, true,
                                         "[INFO] UPLOAD - Upload interrumpido", false, 130},
                      SharedTerminalCase{
                          "engine_gave_up", acknowledge_sixty_then_silent, false,
                          "[ERROR] UPLOAD - Error: No se pudo entregar el paquete seq: 0 tras 20 "
                          "intentos",
                          false, 1}),
    [](const auto& info) { return info.param.label; });

// The engine's trace goes line by line to standard output; on the same terminal it would cut the
// meter's line at every packet, so the meter gives way to it. On another stream it does not.
TEST_F(ProgramTest, VerboseTraceOnTheSameTerminalTakesThePlaceOfTheMeter) {
  const std::string src = make_source(50 * MAX_PAYLOAD);
  for (const Stdout where : {Stdout::terminal, Stdout::file}) {
    const bool shared = where == Stdout::terminal;
    SCOPED_TRACE(shared ? "standard output on the terminal" : "standard output to a file");
    ScriptedServer server(store_with_library);
    const TerminalRun run =
        run_on_terminal({"-v", "-P", "-s", src, "-n", "x", "-p", server.port_text()}, where);
    EXPECT_EQ(run.status, 0) << run.terminal;
    EXPECT_EQ(frames_in(run.terminal).empty(), shared) << run.terminal;
    EXPECT_EQ(run.terminal.find("[DEBUG] STOPANDWAIT - ") != std::string::npos, shared);
  }
}

// =============================================================================================
// The summary line of -v

// A receiver for either engine: acknowledges every DATA packet with its own number, except the
// first transmission of the `lost`-th DATA packet to arrive, and acknowledges the FIN. Every
// datagram is recorded, so the test can count what the sender sent.
ScriptedServer::Script receiver_losing_once(int lost) {
  return [lost](ScriptedServer& s) {
    s.accept_handshake();
    int data = 0;
    s.each_packet([&](const Packet& p) {
      if (is_data(p) && ++data == lost) return;
      if (const auto ack = acknowledgement(p)) s.reply(*ack);
    });
  };
}

struct SummaryCase {
  std::string label;
  std::string protocol;
  std::size_t size;
};

class Summary : public ProgramTest, public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(Summary, CountsAgreeWithWhatTheReceiverSaw) {
  const SummaryCase& c = GetParam();
  ScriptedServer server(receiver_losing_once(5));
  const std::string src = make_source(c.size);
  UploadProcess p({"-v", "-r", c.protocol, "-s", src, "-n", "x", "-p", server.port_text()});
  ASSERT_EQ(p.wait_or_kill(120.0), 0) << p.out() << p.err();
  server.stop();
  ASSERT_EQ(server.failure(), "");

  std::vector<std::string> mine;
  for (const auto& line : p.out_lines()) {
    if (line.find("] UPLOAD - ") != std::string::npos) mine.push_back(line);
  }
  ASSERT_GE(mine.size(), 2u);
  std::smatch time;
  ASSERT_TRUE(std::regex_match(mine[mine.size() - 2], time,
                               std::regex(R"(\[INFO\] UPLOAD - Tiempo: (\d+\.\d\d) segundos)")))
      << mine[mine.size() - 2];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      mine.back(), m,
      std::regex(
          R"(\[DEBUG\] UPLOAD - Resumen: (\d+\.\d\d) MB/s, (\d+) paquetes DATA )"
          R"(enviados, (\d+) reenvíos, RTO final (\d\.\d\d\d)s, sin verificación del servidor)")))
      << mine.back();

  std::uint64_t data_seen = 0;
  for (const Packet& packet : decode_all(server.received())) data_seen += is_data(packet) ? 1 : 0;
  const std::uint64_t chunks = (c.size + MAX_PAYLOAD - 1) / MAX_PAYLOAD;
  EXPECT_EQ(std::stoull(m[2].str()), data_seen);
  EXPECT_EQ(std::stoull(m[3].str()), data_seen - chunks);
  EXPECT_GE(std::stoull(m[3].str()), 1u) << "the lost packet was sent again";

  const double rto = std::stod(m[4].str());
  EXPECT_GE(rto, 0.05);
  EXPECT_LE(rto, 1.0);
  // The rate is the file over the time shown, within what their rounding allows.
  const double seconds = std::stod(time[1].str());
  const double megabytes = static_cast<double>(c.size) / 1048576.0;
  const double rate = std::stod(m[1].str());
  ASSERT_GT(seconds, 0.01);
  EXPECT_GE(rate, megabytes / (seconds + 0.005) - 0.005);
  EXPECT_LE(rate, megabytes / (seconds - 0.005) + 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, Summary,
    ::testing::Values(SummaryCase{"stop_and_wait", "stop_and_wait", 100 * MAX_PAYLOAD + 17},
                      SummaryCase{"selective_repeat", "sr", 100 * MAX_PAYLOAD + 17}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace upload
