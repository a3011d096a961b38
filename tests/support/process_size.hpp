// How big a running process is, from /proc: for tests that check a server gives back what it
// took.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

#include "support/subprocess.hpp"

namespace upload::testing {

struct ProcessSize {
  long rss_kb = -1;
  long threads = -1;
  int fds = -1;
};

inline ProcessSize size_of(pid_t pid) {
  ProcessSize s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  s.fds = open_fd_count(pid);
  return s;
}

}  // namespace upload::testing
