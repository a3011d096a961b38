/*
 * Starts the server program as a child, learns which port it got, and answers questions about its
 * log and its storage directory. The port comes either from the log line that announces it or, for
 * a server whose log cannot be used, from a file the server writes; both constructors block until
 * it is known and throw if it does not come. Log queries read the child's captured output afresh,
 * and the file queries list the directory and filter the names by prefix, so neither keeps state
 * between calls.
 */
#include "support/server_process.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/clock.hpp"
#include "support/loopback.hpp"

namespace upload::testing {
namespace {

// The server's temporary files: ".upload-{pid}-{unique}.part".
bool is_reserved(std::string_view name) { return name.rfind(".upload-", 0) == 0; }
// A name's lock, which lives as long as its transfer, is no file of the transfer's.
bool is_temporary(std::string_view name) {
  // A prefix test: ".upload-12-ab.part" and ".upload-partial-x" count as temporary,
  // ".upload-lock-x" does not.
  return is_reserved(name) && name.rfind(".upload-lock-", 0) != 0;
}

std::vector<std::string> server_argv(const std::string& dir, std::vector<std::string> extra) {
  std::vector<std::string> argv = {SERVER_BINARY, "-H", "127.0.0.1", "-p", "0", "-d", dir};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace

std::optional<std::uint16_t> discover_port(Subprocess& server, double timeout) {
  // "[INFO] SERVER - Escuchando en 127.0.0.1:40213"
  const auto line = server.wait_for_output("Escuchando en ", timeout);
  if (!line) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

std::optional<std::uint16_t> read_port_file(const std::string& path, double timeout) {
  const double deadline = monotonic_seconds() + timeout;
  // The file is read before the clock is checked, so even a timeout of 0 gets one look.
  do {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Written whole through a rename: a file that exists holds the line and its newline.
    if (!text.empty() && text.back() == '\n') return static_cast<std::uint16_t>(std::stoi(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (monotonic_seconds() < deadline);
  return std::nullopt;
}

ServerProcess::ServerProcess(std::vector<std::string> extra, std::optional<std::string> dir,
                             Launch launch)
    : dir_(dir ? *dir : root_.file("uploads")),
      process_(server_argv(dir_, std::move(extra)), launch) {
  // A throw from this body still destroys the members already built, and process_ then kills the
  // child. Members are built in the order root_, dir_, process_, each needing the one before; in
  // reverse, the child is gone before its directory's owner is.
  const auto port = discover_port(process_, 15.0);
  if (!port) {
    throw std::runtime_error("upload-server did not start\nstdout:\n" + process_.out() +
                             "\nstderr:\n" + process_.err());
  }
  port_ = *port;
}

ServerProcess ServerProcess::with_port_file(std::vector<std::string> extra, Launch launch) {
  return ServerProcess(ByPortFile{}, std::move(extra), launch);
}

ServerProcess::ServerProcess(ByPortFile, std::vector<std::string> extra, Launch launch)
    : dir_(root_.file("uploads")),
      process_(
          [&] {
            // Runs while process_ is being initialised, when root_ and dir_ already exist. The
            // option is put in before `extra` is moved away, and ahead of the caller's own
            // arguments.
            extra.insert(extra.begin(), {"--port-file", root_.file("port")});
            return server_argv(dir_, std::move(extra));
          }(),
          launch) {
  const auto port = read_port_file(root_.file("port"), 15.0);
  if (!port)
    throw std::runtime_error("upload-server wrote no port file\nstderr:\n" + process_.err());
  port_ = *port;
}

SocketAddress ServerProcess::address() const { return {LOOPBACK, port_}; }

std::size_t ServerProcess::lines_with(const std::string& text) const {
  const auto lines = log_lines();
  // Counts lines, not occurrences: a line holding `text` twice counts once.
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(text) != std::string::npos;
  }));
}

bool ServerProcess::wait_for_line(const std::string& text, double timeout) {
  return process_.wait_for_output(text, timeout).has_value();
}

bool ServerProcess::wait_for_lines(const std::string& text, std::size_t count, double timeout) {
  const double deadline = monotonic_seconds() + timeout;
  while (lines_with(text) < count) {
    // Counted again because lines may have been written between the loop's count and the server's
    // end; without this, a server that logs its last line and exits could be reported as falling
    // short.
    if (monotonic_seconds() > deadline || process_.wait(0.0)) return lines_with(text) >= count;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ServerProcess::wait_completed(const std::string& name, double timeout) {
  // The quotes are part of the match, so waiting for 'a.bin' is not satisfied by 'a.bin.1' or
  // 'data-a.bin'.
  return wait_for_line("Transferencia completada: '" + name + "'", timeout);
}

int ServerProcess::stop(int signo, double timeout) {
  process_.signal(signo);
  return process_.wait_or_kill(timeout);
}

std::vector<std::string> ServerProcess::published_files() const {
  std::vector<std::string> names = directory_entries(dir_);
  // Locks and partials share the reserved prefix, so they are dropped here too.
  std::erase_if(names, [](const std::string& n) { return is_reserved(n); });
  return names;
}

std::vector<std::string> ServerProcess::temporary_files() const {
  std::vector<std::string> names = directory_entries(dir_);
  std::erase_if(names, [](const std::string& n) { return !is_temporary(n); });
  return names;
}

std::vector<std::string> ServerProcess::files_but_partials() const {
  std::vector<std::string> names = directory_entries(dir_);
  std::erase_if(names, [](const std::string& n) { return n.starts_with(".upload-partial-"); });
  return names;
}

std::vector<std::string> ServerProcess::partial_files() const {
  std::vector<std::string> names = directory_entries(dir_);
  std::erase_if(names, [](const std::string& n) { return !n.starts_with(".upload-partial-"); });
  return names;
}

std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code instead of exceptions, a missing directory gives an empty list, and an
  // error on the way ends the listing with the names found so far.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace upload::testing
