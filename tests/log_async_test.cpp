// The log's asynchronous output: a stalled reader costs lines, counted, never the caller's time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"

namespace upload::log {
namespace {

using namespace std::chrono_literals;

// Searched for as a substring, so it tells a report of lost lines from an ordinary one whatever
// number stands before it.
constexpr std::string_view DROPPED = " líneas de registro descartadas";

// Owns both descriptors and closes them on destruction. Each test declares the pipe before the
// output that writes to it, so the output is destroyed first, while its descriptor is still open.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // The smallest pipe the system allows, so that the test fills it fast.
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    close_read();
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    // With -1 here a second call, or the destructor after an early close, does not close a number
    // the system may have given to another file.
    fds_[0] = -1;
  }

  // Reads until a line contains `text` or `timeout` passes; returns every whole line read.
  std::vector<std::string> read_until(std::string_view text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds_[0], POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at the deadline again; a timeout and a
      // failed poll are both just another turn.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      // End of file or a read error ends the wait early, with the lines gathered so far.
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
      bool found = false;
      // A read may end in the middle of a line: "a\nb" yields the line "a" and leaves "b" for the
      // next read to complete. The whole chunk is split even after a match.
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        found = found || lines_.back().find(text) != std::string::npos;
      }
      if (found) break;
    }
    return lines_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string pending_;
  std::vector<std::string> lines_;
};

TEST(AsyncOutput, AStalledReaderCostsCountedLinesAndTheCountFollowsOnceItDrains) {
  set_threshold(Level::Info);
  Pipe pipe;
  // The 20,000 lines take over 380,000 bytes, so they cannot fit in a pipe of 4096.
  AsyncOutput output(
      {.fd = pipe.write_end(), .capacity = 16 * 1024, .logger = "SERVER", .shutdown_wait = 0.5});
  constexpr int LINES = 20'000;
  // Nobody reads yet: a producer that waited on the output would never finish.
  auto producer = std::async(std::launch::async, [] {
    for (int i = 0; i < LINES; ++i) write(Level::Info, "T", "línea " + std::to_string(i));
  });
  // This failure is not fatal yet: the future's destructor waits for the producer, so the pipe is
  // drained before the test may return.
  const bool finished = producer.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the producer blocked on the output";

  const auto lines = pipe.read_until(DROPPED, 20s);
  ASSERT_TRUE(finished);
  std::uint64_t dropped = 0;
  int received = 0;
  int last = -1;
  for (const auto& line : lines) {
    if (line.find(DROPPED) != std::string::npos) {
      ASSERT_EQ(line.rfind("[WARNING] SERVER - ", 0), 0u) << line;
      // The prefix "[WARNING] SERVER - " is 19 characters long, so the number starts there and
      // stoull stops at the space after it.
      dropped += std::stoull(line.substr(19));
      continue;
    }
    ASSERT_EQ(line.rfind("[INFO] T - línea ", 0), 0u) << line;
    const int n = std::stoi(line.substr(line.rfind(' ') + 1));
    // Dropped lines leave gaps, so the numbers must rise but need not be consecutive.
    EXPECT_GT(n, last) << "lines keep their order";
    last = n;
    ++received;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(received, LINES);
  EXPECT_EQ(received + dropped, static_cast<std::uint64_t>(LINES)) << "every line is counted";
}

TEST(AsyncOutput, EndsWithinItsWaitWhileTheOutputIsStalled) {
  Pipe pipe;
  // The optional lets the test destroy the output at a chosen moment and time its destructor
  // alone.
  std::optional<AsyncOutput> output(AsyncOutput::Options{
      .fd = pipe.write_end(), .capacity = 1 << 20, .logger = "SERVER", .shutdown_wait = 0.3});
  for (int i = 0; i < 5000; ++i) write(Level::Warning, "T", std::string(100, 'x'));
  const auto start = std::chrono::steady_clock::now();
  output.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(AsyncOutput, WritesEveryLineInOrderWhenTheOutputKeepsUp) {
  set_threshold(Level::Info);
  Pipe pipe;
  std::vector<std::string> lines;
  {
    AsyncOutput output(
        {.fd = pipe.write_end(), .capacity = 1 << 20, .logger = "SERVER", .shutdown_wait = 5.0});
    for (int i = 0; i < 100; ++i) write(Level::Info, "T", std::to_string(i));
    write(Level::Debug, "T", "bajo el umbral");
    write(Level::Info, "T", "fin");
    // Read while the writer writes: a pipe of one page holds one write until it is read.
    lines = pipe.read_until("fin", 10s);
  }
  // The numbers 0 to 99 and "fin" make 101; the Debug line falls below the threshold.
  ASSERT_EQ(lines.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i], "[INFO] T - " + std::to_string(i));
}

TEST(AsyncOutput, AnOutputWithoutReaderIsGivenUpWithoutHarm) {
  // Writing to a pipe without a reader raises SIGPIPE, which would kill the test process; ignored,
  // the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.close_read();
  AsyncOutput output(
      {.fd = pipe.write_end(), .capacity = 1 << 20, .logger = "SERVER", .shutdown_wait = 0.5});
  // There is nothing to compare: the test passes if these writes and the output's destructor
  // return.
  for (int i = 0; i < 1000; ++i) write(Level::Warning, "T", "nadie lee");
}

TEST(AsyncOutput, OnlyOneAtATime) {
  Pipe pipe;
  AsyncOutput output({.fd = pipe.write_end()});
  // The first output is still alive here, which is what makes the second constructor throw.
  EXPECT_THROW(AsyncOutput({.fd = pipe.write_end()}), std::logic_error);
}

}  // namespace
}  // namespace upload::log
