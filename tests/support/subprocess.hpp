// Runs a program of the project as a child process, its standard output and error stream
// captured to files, for tests that exercise the real binaries.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace upload::testing {

// How a child is started beyond its arguments.
struct Launch {
  // Standard output on a pipe that the test holds open and never reads (out() is then empty):
  // a program whose output stalls.
  bool stdout_unread = false;
  // RLIMIT_FSIZE of the child, in bytes (a file-size limit, as `ulimit -f` sets).
  std::optional<unsigned long long> file_size_limit;
  // Standard input from this descriptor (the caller's, not closed) instead of /dev/null.
  std::optional<int> stdin_fd;
  // The child's working directory, instead of the test's.
  std::optional<std::string> working_dir;
};

class Subprocess {
 public:
  // Starts `argv` (argv[0] is the program's path). Standard input is /dev/null.
  explicit Subprocess(std::vector<std::string> argv, Launch launch = {});
  // Kills the child (SIGKILL) if it still runs, and reaps it.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo) const;

  // Waits up to `timeout` seconds for the child to end; returns its exit status (128 + the
  // signal's number when a signal ended it), or nothing if it is still running.
  std::optional<int> wait(double timeout);
  // Waits like wait() and fails the current test if the child outlives the timeout.
  int wait_or_kill(double timeout);

  std::string out() const;  // everything written to standard output so far
  std::string err() const;  // everything written to the standard error stream so far
  std::vector<std::string> out_lines() const;
  // The child's peak resident set in KiB (its own ru_maxrss), once it has been reaped.
  std::optional<long> peak_rss_kib() const { return peak_rss_kib_; }

  // Waits up to `timeout` seconds until standard output holds a line that contains `text`;
  // returns that line, or nothing.
  std::optional<std::string> wait_for_output(const std::string& text, double timeout);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int unread_ = -1;  // the read end of an unread standard output
  std::optional<int> status_;
  std::optional<long> peak_rss_kib_;
};

// Splits text into lines, without their newline characters.
std::vector<std::string> split_lines(const std::string& text);

// Number of open file descriptors of a process (from /proc), or -1.
int open_fd_count(pid_t pid);

}  // namespace upload::testing
