// measure: runs one command and writes how it went, for the benchmark script:
//
//   measure [-t LIMIT] -o FILE -- COMMAND [ARG...]
//
// FILE gets one line "STATUS WALL USER SYS MAXRSS_KB": STATUS is the exit status, "timeout"
// when LIMIT seconds passed and the command was killed, or "signal-N". The times are seconds;
// the resource figures come from wait4(), so they cover the command and the children it waited
// for. The command's own output passes through unchanged.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
  std::fputs("uso: measure [-t SEGUNDOS] -o ARCHIVO -- ORDEN [ARG...]\n", stderr);
  return 2;
}

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  double limit = 0;
  const char* out_path = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-t" && i + 1 < argc) {
      limit = std::strtod(argv[++i], nullptr);
    } else if (a == "-o" && i + 1 < argc) {
      out_path = argv[++i];
    } else {
      return usage();
    }
  }
  if (out_path == nullptr || i >= argc) return usage();

  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("measure: fork");
    return 1;
  }
  if (child == 0) {
    // Its own process group, so that a timeout also ends whatever the command started.
    ::setpgid(0, 0);
    ::execvp(argv[i], argv + i);
    std::fprintf(stderr, "measure: %s: %s\n", argv[i], std::strerror(errno));
    std::_Exit(127);
  }
  ::setpgid(child, child);

  bool timed_out = false;
  if (limit > 0) {
    // A pidfd turns "the child ended or the limit passed" into one poll.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int rc;
      do {
        rc = ::poll(&p, 1, static_cast<int>(limit * 1000));
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        timed_out = true;
        ::kill(-child, SIGKILL);
      }
      ::close(pidfd);
    }
  }

  int status = 0;
  rusage ru{};
  while (::wait4(child, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::perror("measure: wait4");
      return 1;
    }
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::string verdict;
  if (timed_out) {
    verdict = "timeout";
  } else if (WIFEXITED(status)) {
    verdict = std::to_string(WEXITSTATUS(status));
  } else {
    verdict = "signal-" + std::to_string(WTERMSIG(status));
  }
  std::FILE* out = std::fopen(out_path, "w");
  if (out == nullptr) {
    std::perror("measure: output");
    return 1;
  }
  std::fprintf(out, "%s %.6f %.6f %.6f %ld\n", verdict.c_str(), wall, seconds(ru.ru_utime),
               seconds(ru.ru_stime), ru.ru_maxrss);
  std::fclose(out);
  return 0;
}
