// upload-server: receives the files that upload sends and stores them in a directory.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "port_file.hpp"
#include "seal/secret_key.hpp"
#include "server_options.hpp"
#include "storage.hpp"
#include "support/counted.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"
#include "support/log.hpp"
#include "transfer_server.hpp"

namespace {

using namespace upload;
using namespace upload::server;

// A failure before the server runs: one line on the standard error stream, as for the
// command-line errors, so that it shows also under -q.
int setup_failure(const std::string& text) {
  std::fprintf(stderr, "upload-server: %s\n", text.c_str());
  return 1;
}

int run(const ServerOptions& options) {
  log::set_threshold(options.verbose ? log::Level::Debug
                     : options.quiet ? log::Level::Warning
                                     : log::Level::Info);
  // Nobody may be reading the server's output: a full pipe must cost log lines, never the
  // dispatcher's progress nor a prompt stop. Declared first, so that it goes last.
  const log::AsyncOutput output(log::AsyncOutput::Options{
      .fd = STDOUT_FILENO, .capacity = 1 << 20, .logger = SERVER_LOG.name(), .shutdown_wait = 0.5});

  // First: a server that would refuse every upload for its key file touches nothing at all.
  std::shared_ptr<const SecretKey> key;
  if (!options.key_file.empty()) {
    try {
      key = std::make_shared<const SecretKey>(SecretKey::load(options.key_file));
    } catch (const KeyFileError& e) {
      return setup_failure(e.what());
    }
  }

  std::optional<Storage> storage;
  try {
    storage.emplace(options.dir);
  } catch (const FileError& e) {
    return setup_failure("no se puede usar el directorio de almacenamiento: " +
                         std::string(e.what()));
  }

  UdpSocket sock;
  try {
    sock.bind(resolve(Endpoint{options.host, options.port}, /*allow_any_port=*/true));
  } catch (const SocketError& e) {
    return setup_failure(e.what());
  }

  // Before the transfers' threads exist, so that each inherits the handlers and the dispatcher's
  // receive is the one wait that the signal cuts short.
  interrupt::arm({SIGINT, SIGTERM});
  // A file-size limit (ulimit -f) then makes the write fail with EFBIG, which ends that one
  // transfer, rather than killing the whole server with its transfers' files half written.
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader of the output that goes away costs the log, not the server.
  std::signal(SIGPIPE, SIG_IGN);

  if (const std::size_t n = storage->remove_abandoned(); n > 0) {
    SERVER_LOG.info("%s %s de una ejecución anterior",
                    agreeing(n, "Eliminado", "Eliminados").data(),
                    counted(n, "archivo temporal", "archivos temporales").c_str());
  }
  ServerConfig config;
  config.key = key;
  config.max_transfers = options.max_transfers;
  config.max_per_source = per_source_limit(options);
  config.verbose = options.verbose;
  config.loop_threads = static_cast<unsigned>(options.loop_threads);
  config.window_memory = options.window_memory_mib << 20;
  config.partials.keep_seconds = options.keep_partials_hours * 3600.0;
  config.partials.space = options.partial_space_mib << 20;
  config.overwrite = options.overwrite;
  if (const std::size_t n = PartialStore(*storage, config.partials).remove_expired(); n > 0) {
    SERVER_LOG.info("%s %s", agreeing(n, "Eliminado", "Eliminados").data(),
                    counted(n, "parcial caducado", "parciales caducados").c_str());
  }
  // Its loops' threads and descriptors exist before the server says it listens: whoever
  // measures the server from then on sees it whole.
  TransferServer server(sock, *storage, config);
  const SocketAddress listening = sock.local_address();
  SERVER_LOG.info("Escuchando en %s", listening.to_string().c_str());
  if (!options.port_file.empty()) {
    try {
      write_port_file(options.port_file, listening.port);
    } catch (const FileError& e) {
      return setup_failure(e.what());
    }
  }
  SERVER_LOG.debug("Directorio de almacenamiento: %s", storage->dir().c_str());

  int status = 0;
  try {
    server.run();
  } catch (const std::exception& e) {
    SERVER_LOG.error("Error: %s", e.what());
    status = 1;
  }
  const ServerSummary s = server.summary();
  const std::uint64_t discarded = s.dropped + s.overflowed;
  SERVER_LOG.info(
      "Servidor detenido: %s, %s, %s, %s",
      counted(s.completed, "transferencia completada", "transferencias completadas").c_str(),
      counted(s.incomplete, "incompleta", "incompletas").c_str(),
      counted(s.refused, "handshake rechazado", "handshakes rechazados").c_str(),
      counted(discarded, "datagrama descartado", "datagramas descartados").c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine command_line;
  try {
    command_line = parse_command_line(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%supload-server: error: %s\n", usage_text(), e.what());
    return 2;
  }
  if (command_line.help) {
    std::fputs(help_text(), stdout);
    return 0;
  }
  if (command_line.version) {
    std::fputs("upload-server " UPLOAD_VERSION "\n", stdout);
    return 0;
  }
  try {
    return run(command_line.options);
  } catch (const std::exception& e) {
    return setup_failure(e.what());
  }
}
