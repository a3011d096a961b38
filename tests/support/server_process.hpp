// upload-server running as a child process on 127.0.0.1, on a port the system picked, storing
// into a directory of the test's: the peer of every test that runs the real programs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace upload::testing {

class ServerProcess {
 public:
  // Starts SERVER_BINARY with `-H 127.0.0.1 -p 0 -d DIR` and then `extra`, and waits until it
  // listens. DIR is `dir` when given; otherwise "uploads" inside a temporary directory that
  // this object owns, left for the server to create. Throws std::runtime_error, with what the
  // server wrote, when it ends or stays silent instead of listening.
  explicit ServerProcess(std::vector<std::string> extra = {}, std::optional<std::string> dir = {},
                         Launch launch = {});
  // As above, the port then read from the file that --port-file names, which the server is
  // given: for a server whose output is not read (launch.stdout_unread) or that logs nothing
  // (-q).
  static ServerProcess with_port_file(std::vector<std::string> extra = {}, Launch launch = {});

  std::uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  SocketAddress address() const;
  Endpoint endpoint() const { return address().to_endpoint(); }
  const std::string& dir() const { return dir_; }
  // The path of `name` in the storage directory.
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  pid_t pid() const { return process_.pid(); }
  Subprocess& process() { return process_; }

  // What the server logged (its standard output) so far.
  std::string log() const { return process_.out(); }
  std::vector<std::string> log_lines() const { return process_.out_lines(); }
  // The number of logged lines that contain `text`.
  std::size_t lines_with(const std::string& text) const;
  // Waits up to `timeout` seconds for a logged line that contains `text`; false if none came
  // (or the server ended first).
  bool wait_for_line(const std::string& text, double timeout);
  // Waits up to `timeout` seconds until `count` logged lines contain `text`.
  bool wait_for_lines(const std::string& text, std::size_t count, double timeout);
  // The server's line about the end of the transfer of `name`; a client's exit does not wait
  // for the rename that publishes the file.
  bool wait_completed(const std::string& name, double timeout = 20.0);

  // Sends `signo` and waits for the server to end; returns its exit status (128 + the signal's
  // number when the signal killed it) and fails the test if it outlives `timeout`.
  int stop(int signo = SIGTERM, double timeout = 30.0);

  // The storage directory's entries, sorted: the published files (temporary files excluded),
  // and the temporary ".upload-*.part" files alone.
  std::vector<std::string> published_files() const;
  std::vector<std::string> temporary_files() const;
  // The entries that are neither a partial kept for a continuation nor a name's lock: what a
  // transfer that did not complete must not leave behind.
  std::vector<std::string> files_but_partials() const;
  // The ".upload-partial-*" files alone.
  std::vector<std::string> partial_files() const;

 private:
  struct ByPortFile {};
  ServerProcess(ByPortFile, std::vector<std::string> extra, Launch launch);

  TempDir root_;
  std::string dir_;
  Subprocess process_;
  std::uint16_t port_ = 0;
};

// The port that a server wrote to `path` (--port-file), waiting up to `timeout` seconds for it.
std::optional<std::uint16_t> read_port_file(const std::string& path, double timeout);

// The port a starting server listens on, read from its log, or nothing when it did not start to
// listen within `timeout` seconds. The one place that knows how a server announces its port.
std::optional<std::uint16_t> discover_port(Subprocess& server, double timeout);

// The entries of `dir`, sorted; none when it does not exist.
std::vector<std::string> directory_entries(const std::string& dir);

}  // namespace upload::testing
