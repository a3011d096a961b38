// The upload program run as a child process, to completion or in the background.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace upload::testing {

// How a finished run ended and what it wrote.
struct UploadResult {
  int status = -1;  // exit status; 128 + the signal's number when a signal ended it
  std::string out;
  std::string err;
  std::vector<std::string> out_lines;
  double seconds = 0;  // from the start to the end of the run
};

class UploadProcess {
 public:
  // Starts UPLOAD_BINARY with `args` (not including the program's name).
  explicit UploadProcess(std::vector<std::string> args);

  // Runs UPLOAD_BINARY with `args` to its end; fails the test and kills it if it outlives
  // `timeout` seconds.
  static UploadResult run(std::vector<std::string> args, double timeout = 120.0);

  pid_t pid() const { return process_.pid(); }
  void signal(int signo) const { process_.signal(signo); }
  // The exit status once it ended within `timeout` seconds, or nothing.
  std::optional<int> wait(double timeout) { return process_.wait(timeout); }
  // Waits like wait() and fails the test (and kills the program) if it outlives `timeout`.
  int wait_or_kill(double timeout) { return process_.wait_or_kill(timeout); }
  // Waits for the end (failing the test if it outlives `timeout`) and collects what it wrote.
  UploadResult finish(double timeout = 120.0);

  std::string out() const { return process_.out(); }
  std::string err() const { return process_.err(); }
  std::vector<std::string> out_lines() const { return process_.out_lines(); }
  std::optional<std::string> wait_for_output(const std::string& text, double timeout) {
    return process_.wait_for_output(text, timeout);
  }
  Subprocess& process() { return process_; }

 private:
  Subprocess process_;
  double started_;
};

// The arguments of an upload of `src` as `name` to `host` (127.0.0.1 unless told):`port` with
// `protocol`.
std::vector<std::string> upload_args(std::uint16_t port, const std::string& src,
                                     const std::string& name,
                                     const std::string& protocol = "stop_and_wait",
                                     const std::string& host = "127.0.0.1");

}  // namespace upload::testing
