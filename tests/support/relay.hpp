// impair in front of a server, for the tests that need a path with a rate, a delay or faults
// between the real programs: started on a free port, stopped (and woken first, should a test
// have paused it) when it goes.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "support/server_process.hpp"
#include "support/subprocess.hpp"

namespace upload::testing {

inline const std::string IMPAIR_BINARY = TOOLS_DIR "/impair/impair";

struct Relay {
  // A relay in front of `server` with `args`; `port` is 0 when it did not start listening.
  Relay(const ServerProcess& server, const std::vector<std::string>& args)
      : process([&] {
          std::vector<std::string> argv = {
              IMPAIR_BINARY, "-l", "0", "-t", "127.0.0.1:" + server.port_text(), "--idle", "60"};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }()) {
    const auto line = process.wait_for_output("impair: escuchando en", 15.0);
    if (line) port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  ~Relay() {
    // A test that failed while it held the relay stopped must not leave it waiting for SIGTERM.
    process.signal(SIGCONT);
    process.signal(SIGTERM);
    process.wait_or_kill(10.0);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  Subprocess process;
  std::uint16_t port = 0;
};

}  // namespace upload::testing
