// The command line of upload-server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "storage.hpp"

namespace upload::server {

inline constexpr std::size_t MAX_TRANSFERS_LIMIT = 1024;
// More than any machine of ours would give the windows: a typing slip, not a setting.
inline constexpr std::size_t MAX_WINDOW_MEMORY_MIB = 1u << 20;
// Ten years and a pebibyte: beyond them, likewise a slip.
inline constexpr double MAX_KEEP_PARTIALS_HOURS = 87600.0;
inline constexpr std::uint64_t MAX_PARTIAL_SPACE_MIB = std::uint64_t{1} << 30;

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::int64_t port = 9000;  // 0: the system picks a free port
  std::string dir = "uploads";
  std::size_t max_transfers = 64;
  std::size_t max_per_source = 0;  // 0: per_source_limit() picks it from max_transfers
  // --no-source-limit: behind a load balancer, whose address every client seems to come from.
  bool source_limit = true;
  bool verbose = false;
  bool quiet = false;
  std::string port_file;                // empty: none
  std::size_t loop_threads = 0;         // 0: one per hardware thread
  std::size_t window_memory_mib = 256;  // the receive windows of all transfers together
  // How long, and in how much room, the beginnings of interrupted uploads are kept for their
  // clients to continue.
  double keep_partials_hours = 24.0;
  std::uint64_t partial_space_mib = 10240;
  OverwritePolicy overwrite = OverwritePolicy::any;  // --no-replace, --no-create
  std::string key_file;  // --key: the file of the secret shared with the clients; empty: none
};

// What the command line asks for: a run with `options`, or only the help.
struct CommandLine {
  ServerOptions options;
  bool help = false;
  bool version = false;
};

// A command line that cannot be run; the text says why, in the user's terms.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments that follow the program's name. Throws UsageError.
// Not thread-safe: it drives the C library's getopt_long, whose state is global.
CommandLine parse_command_line(std::span<const std::string> args);

// Transfers at once from one IPv4 address or IPv6 /64: max_transfers without a source limit, else
// max_per_source when given, else a quarter of max_transfers, at least 1.
std::size_t per_source_limit(const ServerOptions& options) noexcept;

// The one-line usage and the full help, each ending with a newline.
const char* usage_text() noexcept;
const char* help_text() noexcept;

}  // namespace upload::server
