/*
 * Runs a program as a child whose output goes to files in a temporary directory, so that it can be
 * read at any time without draining pipes. The constructor forks and sets up descriptors, limits
 * and signals before exec; afterwards the parent polls for the child's end and rereads the files
 * to find lines. wait() reaps the child and stores its status, and the other methods consult that
 * status so that a reaped pid is not signalled or waited for again.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace upload::testing {
namespace {

// A file that does not exist yet reads as empty, so output can be asked for before the child has
// created it.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv, Launch launch) {
  const std::string out_path = dir_.file("stdout");
  const std::string err_path = dir_.file("stderr");
  std::vector<char*> args;
  // Points into argv's own strings, which live until the constructor returns. Built before the
  // fork, because allocating in the child of a threaded process may deadlock.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  if (launch.stdout_unread && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int in = launch.stdin_fd ? *launch.stdin_fd : ::open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stream buffers copied from the test process. Status 126
    // means the directory change failed, 127 below that the program could not be run. A relative
    // program path is resolved in the new directory.
    if (launch.working_dir && ::chdir(launch.working_dir->c_str()) != 0) ::_exit(126);
    const int out = launch.stdout_unread
                        ? pipe_fds[1]
                        : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (launch.file_size_limit) {
      // Soft and hard limits are both lowered, so an unprivileged program cannot raise its own
      // again.
      const rlimit limit{*launch.file_size_limit, *launch.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Nothing else is inherited: neither the three descriptors just copied nor any the test
    // process holds, so that a test can count the program's own descriptors.
    ::close_range(3, ~0U, 0);
    // The child starts with default signal handling and nothing blocked, as from a shell.
    sigset_t none;
    // Blocked and ignored signals survive exec, so without this reset the program could inherit a
    // state in which SIGTERM does nothing.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (launch.stdout_unread) {
    ::close(pipe_fds[1]);
    // Closing this end instead would make the child's writes fail with a broken pipe rather than
    // block.
    unread_ = pipe_fds[0];  // held open and never read: the pipe fills
  }
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so a blocking wait is enough to leave no zombie.
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (unread_ >= 0) ::close(unread_);
}

void Subprocess::signal(int signo) const {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

std::optional<int> Subprocess::wait(double timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    int st = 0;
    rusage usage{};
    const pid_t r = ::wait4(pid_, &st, WNOHANG, &usage);
    if (r == pid_) {
      // An exit with 3 gives 3; death by SIGTERM, signal 15, gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      peak_rss_kib_ = usage.ru_maxrss;
      return status_;
    }
    // Checked after the poll, so wait(0.0) looks once and returns without sleeping.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Subprocess::wait_or_kill(double timeout) {
  if (auto st = wait(timeout)) return *st;
  ADD_FAILURE() << "process " << pid_ << " still running after " << timeout << " s\nstdout:\n"
                << out() << "\nstderr:\n"
                << err();
  ::kill(pid_, SIGKILL);
  // Normally 137 after the kill; -1 if the child still could not be reaped.
  return wait(10.0).value_or(-1);
}

std::string Subprocess::out() const { return slurp(dir_.file("stdout")); }
std::string Subprocess::err() const { return slurp(dir_.file("stderr")); }
std::vector<std::string> Subprocess::out_lines() const { return split_lines(out()); }

std::optional<std::string> Subprocess::wait_for_output(const std::string& text, double timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    for (const auto& line : out_lines()) {
      if (line.find(text) != std::string::npos) return line;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // The output is read once more after the end, since the child may have written the line
    // between the last read and its exit.
    if (wait(0.0)) {
      for (const auto& line : out_lines()) {
        if (line.find(text) != std::string::npos) return line;
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\nb\n" gives two. Blank lines in between are kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int open_fd_count(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  // -1 sets a process whose descriptors cannot be listed, such as one already gone, apart from a
  // count of zero.
  return ec ? -1 : n;
}

}  // namespace upload::testing
