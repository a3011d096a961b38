#include "upload_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engines/get_protocol.hpp"
#include "engines/protocol.hpp"
#include "files/chunk_list.hpp"
#include "files/file_digest.hpp"
#include "handshake.hpp"
#include "net/udp_socket.hpp"
#include "progress_meter.hpp"
#include "run_report.hpp"
#include "seal/sealed_session.hpp"
#include "seal/sealing_handshake.hpp"
#include "seal/secret_key.hpp"
#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"
#include "support/log.hpp"
#include "transfer_summary.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::cli {
namespace {

const log::Logger kLogger("UPLOAD");

// The shell's status for a command ended by SIGINT (128 + 2): an interrupted upload stored
// nothing, and `upload … && rm src` must not go on.
constexpr int INTERRUPTED_STATUS = 130;

// What an interrupted client tells a server that verifies, so that the transfer ends there at
// once and its name is free for the next run.
constexpr const char* INTERRUPTED_TEXT = "Upload interrumpido";

// Interrupted in the close, the client could not learn from the server whether the file was
// stored: neither 0 nor 130 would be the truth.
constexpr int UNKNOWN_OUTCOME_STATUS = 3;

constexpr double BYTES_PER_MB = 1048576.0;
// What the client's socket asks to hold for the acknowledgements (capped by the system).
constexpr int ACK_RECEIVE_BUFFER = 1 << 20;

// How messages name standard input, the source of `-s -`.
constexpr const char* STANDARD_INPUT = "la entrada estándar";

// Logs one of the command's ERROR lines and keeps its text as the run's error (--json).
__attribute__((format(printf, 2, 3))) void log_error(RunReport& report, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  kLogger.error("%s", text.c_str());
  report.error = std::move(text);
}

// Runs `fill` on every way out of a scope.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F fill) : fill_(std::move(fill)) {}
  ~OnExit() { fill_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fill_;
};

// Everything the guarded stage needs, made ready by the set-up stage.
struct Prepared {
  Endpoint server;
  ChunkList chunks;
  std::unique_ptr<BaseProtocol> engine;
  UdpSocket sock;
  std::optional<SecretKey> key;  // --key: the secret shared with the server
  // The HANDSHAKE whose acceptance the transfer runs under (the upload's or the continuation's),
  // which the sealing handshake binds.
  Bytes request;
  // The transfer's sealed session, once the server and this client have made one.
  std::unique_ptr<seal::SealedSession> sealed;
};

// A continuation's offset is a whole number of chunks into the file, or its end: the server
// keeps the chunks it received in order.
bool valid_offset(std::uint64_t offset, const FileClaim& whole) {
  return offset <= whole.size && (offset % MAX_PAYLOAD == 0 || offset == whole.size);
}

// With -c: the size and SHA-256 of the whole file, before anything is sent, the one case where
// reading the file twice is right: the server must know what it continues before it takes the
// first byte.
FileClaim whole_file_claim(const Options& o) {
  kLogger.info("Calculando el SHA-256 de %s para poder continuar...", o.src.c_str());
  const FileClaim whole = digest_file(o.src, [](std::uint64_t) { interrupt::throw_if_raised(); });
  kLogger.info("SHA-256 %s (%llu bytes)", to_hex(whole.digest).c_str(),
               static_cast<unsigned long long>(whole.size));
  return whole;
}

// Asks a server that offered it (or refused the name as in use by a transfer that may be
// continued) to continue the file. Returns the continuation's answer; for any other answer to
// the first handshake, that one.
HandshakeResult ask_to_continue(const Options& o, Prepared& p, const HandshakeResult& first,
                                const FileClaim& whole) {
  const bool offered =
      first.outcome == HandshakeResult::Outcome::accepted && first.continuation_offered;
  const bool continuable = first.outcome == HandshakeResult::Outcome::refused && first.continuable;
  if (!offered && !continuable) {
    if (first.outcome == HandshakeResult::Outcome::accepted) {
      kLogger.info("El servidor no permite continuar uploads: se envía el archivo completo");
    }
    return first;
  }
  const Bytes request = create_continue_request(o.name, o.protocol, whole, p.key.has_value());
  if (request.size() > MAX_PACKET_SIZE) {
    if (continuable) return first;
    kLogger.info("El nombre es demasiado largo para continuar: se envía el archivo completo");
    return first;
  }
  HandshakeResult answer = run_handshake(p.sock, p.server, request, kLogger, Awaited::continuation);
  if (answer.outcome == HandshakeResult::Outcome::accepted) p.request = request;
  return answer;
}

bool same_terminal(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) &&
         S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// The meter lives on the standard error stream and only on a terminal: redirected to a file,
// its redrawn frames would be noise. Under -v the engine's trace goes to standard output line by
// line, and on the same terminal it would break the meter's line at every packet.
bool meter_wanted(const Options& o) {
  return o.progress && ::isatty(STDERR_FILENO) == 1 &&
         !(o.verbose && same_terminal(STDOUT_FILENO, STDERR_FILENO));
}

// The cancel of an interrupt before the close, once: the server gives the transfer up on its own
// timer when it is lost. Sealed when the transfer is.
void send_cancel(Prepared& p, const SocketAddress& server) {
  try {
    const Bytes cancel = create_error_packet(INTERRUPTED_TEXT);
    if (!p.sealed) return p.sock.send_to(server, cancel);
    std::array<std::byte, seal::MAX_SEALED_DATAGRAM> datagram;
    const std::size_t size = p.sealed->seal(cancel, {}, datagram);
    p.sock.send_to(server, ByteView(datagram).first(size));
  } catch (const std::exception&) {
    // The socket failed, or the keys: the timer it is, then.
  }
}

// The completion lines, the same whichever way the confirmation came.
void log_completed(const Options& o, const Prepared& p, const TransferSummary& summary,
                   double elapsed, const std::optional<std::uint64_t>& offset) {
  kLogger.info("Transferencia completada: %s", o.name.c_str());
  kLogger.info("Tiempo: %.2f segundos", elapsed);
  summary.log_debug(kLogger, elapsed, p.engine->send_report(), offset, p.sealed.get());
}

// The way out of an interrupt once a server that verifies has accepted the transfer. Before the
// close began nothing can have been published, and one cancel frees the name. Once it began,
// the FIN may have reached the server, which then publishes: the client asks before it answers
// the user, and a further interrupt, or silence, leaves the outcome unknown.
int on_interrupt(const Options& o, Prepared& p, RunReport& report, const SocketAddress& server,
                 const TransferSummary& summary, double start,
                 const std::optional<std::uint64_t>& offset) {
  const SendReport& sent = p.engine->send_report();
  InterruptedClose verdict = InterruptedClose::not_stored;
  if (sent.confirmed) {
    verdict = InterruptedClose::published;
  } else if (sent.claim) {
    try {
      // Clears the record: a further interrupt ends the wait for the server's word.
      interrupt::arm({SIGINT});
      verdict =
          p.engine->settle_interrupted_close(p.sock, server, INTERRUPTED_TEXT, {}, p.sealed.get());
    } catch (const std::exception&) {
      verdict = InterruptedClose::unknown;
    }
  } else {
    send_cancel(p, server);
  }
  p.sock.close();
  switch (verdict) {
    case InterruptedClose::published:
      kLogger.info("Interrumpido cuando el servidor ya había guardado el archivo");
      log_completed(o, p, summary, monotonic_seconds() - start, offset);
      return 0;
    case InterruptedClose::not_stored:
      kLogger.info("%s", INTERRUPTED_TEXT);
      report.error = INTERRUPTED_TEXT;
      return INTERRUPTED_STATUS;
    case InterruptedClose::unknown:
      break;
  }
  log_error(report, "%s durante el cierre: el servidor no respondió y no se sabe si guardó '%s'",
            INTERRUPTED_TEXT, o.name.c_str());
  return UNKNOWN_OUTCOME_STATUS;
}

// Seals the transfer that `accepted` opened with a server that offered it: its session, or the
// exit status of a failure already logged. The server's sealed answer carries the acceptance that
// counts, which replaces the window and offset of `accepted`.
std::variant<std::unique_ptr<seal::SealedSession>, int> seal_transfer(Prepared& p,
                                                                      HandshakeResult& accepted,
                                                                      RunReport& report) {
  // A key proves itself to a server that checks one; to any other the transfer is sealed all the
  // same, without it.
  std::optional<seal::Key> psk;
  if (p.key && accepted.nonce) psk = seal::pre_shared_key(p.key->bytes());
  // The request's text and the acceptance's bytes, as the server binds them.
  const auto request = parse_packet_view(p.request);
  const ByteView request_payload = request ? request->payload : ByteView{};
  seal::SealInitiator initiator(seal_prologue(request_payload, accepted.reply), psk);
  const HandshakeResult answer = run_handshake(
      p.sock, p.server, create_seal_request(request_payload, accepted.reply, initiator.message1()),
      kLogger, Awaited::sealing);
  switch (answer.outcome) {
    case HandshakeResult::Outcome::refused:
      log_error(report, "Error del servidor: %s", answer.refusal.c_str());
      return 1;
    case HandshakeResult::Outcome::unanswered:
      log_error(report, "No se pudo sellar la transferencia: el servidor no respondió");
      return 1;
    case HandshakeResult::Outcome::accepted:
      break;
  }
  const auto reply = parse_packet_view(answer.reply);
  std::optional<seal::SealInitiator::Sealed> sealed =
      reply ? initiator.read_message2(reply->payload) : std::nullopt;
  if (!sealed) {
    log_error(report,
              "No se pudo sellar la transferencia: la respuesta del servidor no se pudo "
              "autenticar");
    return 1;
  }
  // Authenticated, so the server's own: an acceptance of the same kind as the clear one, which
  // it may only have made final.
  HandshakeResult counted = accepted;
  const auto acceptance = parse_packet_view(sealed->payload);
  if (!acceptance || !read_offers(*acceptance, counted) || !counted.sealing_offered ||
      counted.offset.has_value() != accepted.offset.has_value()) {
    log_error(report, "No se pudo sellar la transferencia: el servidor no confirmó la aceptación");
    return 1;
  }
  accepted.window = counted.window;
  accepted.offset = counted.offset;
  accepted.prefix = counted.prefix;
  kLogger.debug("Transferencia sellada: %s",
                seal::protocol_name(seal::sealing_protocol(psk.has_value())).c_str());
  return std::make_unique<seal::SealedSession>(sealed->keys);
}

// Goes on with the transfer that `answer` accepted: sealed when the server offers it (the
// sealed acceptance then replaces the clear one's window, offset and prefix), or in the clear
// when the key allows it. Nothing to go on, or the exit status of a failure already logged.
std::optional<int> open_transfer(const Options& o, Prepared& p, HandshakeResult& answer,
                                 std::optional<SocketAddress>& verifying_server,
                                 RunReport& report) {
  switch (answer.outcome) {
    case HandshakeResult::Outcome::refused:
      log_error(report, "Error del servidor: %s", answer.refusal.c_str());
      p.sock.close();
      return 1;
    case HandshakeResult::Outcome::unanswered:
      log_error(report, "No se pudo conectar al servidor");
      p.sock.close();
      return 1;
    case HandshakeResult::Outcome::accepted:
      break;
  }
  // Only a server that offered it checks what it received; with any other the packets stay
  // those of the basic protocol.
  if (answer.verification_offered) verifying_server = answer.peer;
  interrupt::throw_if_raised();
  if (answer.verification_offered && answer.sealing_offered && !o.plain) {
    auto sealed = seal_transfer(p, answer, report);
    if (const int* status = std::get_if<int>(&sealed)) {
      p.sock.close();
      return *status;
    }
    p.sealed = std::move(std::get<0>(sealed));
  } else if (p.key) {
    // The key is there to keep the file to its owner: nothing of it goes in the clear.
    log_error(report,
              "Error: el servidor no ofrece sellar la transferencia, y con --key no se envía "
              "nada sin cifrar");
    p.sock.close();
    return 1;
  }
  if (p.key && !answer.nonce) {
    kLogger.info("El servidor no pide clave: la transferencia se sella sin ella");
  }
  return std::nullopt;
}

// The server holds bytes of the name that are not the beginning of the source: the transfer that
// took them up is left behind, and a new socket declares the source again to start from byte 0,
// taking that transfer over as any next run of this client would. The answer to that request.
HandshakeResult start_again(const Options& o, Prepared& p, const FileClaim& whole) {
  p.sock.close();
  p.sealed.reset();
  p.sock = UdpSocket();
  p.sock.set_receive_coalescing();
  p.sock.set_receive_buffer(ACK_RECEIVE_BUFFER);
  p.request = create_continue_request(o.name, o.protocol, whole, p.key.has_value(),
                                      /*from_start=*/true);
  return run_handshake(p.sock, p.server, p.request, kLogger, Awaited::continuation);
}

int guarded_stage(const Options& o, Prepared& p, RunReport& report) {
  std::optional<ProgressMeter> meter;
  // Made before the engine runs, so that an interrupt in its close still has them.
  std::optional<TransferSummary> summary;
  double start = 0.0;
  std::optional<double> elapsed;
  std::optional<std::uint64_t> offset;
  std::optional<FileClaim> whole;
  // Whatever way out the stage takes, the report gets what the send came to.
  const OnExit fill_report([&] {
    if (!summary || !summary->reported()) return;
    const TransferProgress& last = summary->last();
    if (last.total_known) report.size = offset.value_or(0) + last.total_bytes;
    const SendReport& sent = p.engine->send_report();
    report.bytes = last.acked_bytes;
    report.resends = last.resends;
    report.from_partial = offset.value_or(0);
    report.seconds = elapsed.value_or(start > 0 ? monotonic_seconds() - start : 0.0);
    report.verified = sent.confirmed;
    report.sealed = p.sealed != nullptr;
    if (sent.claim) {
      report.sha256 = to_hex(sent.claim->digest);
    } else if (whole) {
      report.sha256 = to_hex(whole->digest);
    }
  });
  // Set once a server that verifies has accepted the transfer: it is told of an interrupt.
  std::optional<SocketAddress> verifying_server;
  // Every way out erases the meter before its own line, so that no line starts behind a frame.
  const auto erase_meter = [&] {
    if (meter) meter->clear();
  };
  try {
    interrupt::arm({SIGINT});
    const Bytes handshake = create_upload_handshake(o.name, o.protocol, p.key.has_value());
    // A server drops a datagram longer than a packet unread, so every attempt would go
    // unanswered: refuse the name before sending anything.
    if (handshake.size() > MAX_PACKET_SIZE) {
      log_error(
          report,
          "Error: el nombre es demasiado largo: el handshake ocupa %zu bytes y el máximo es %zu",
          handshake.size(), MAX_PACKET_SIZE);
      p.sock.close();
      return 1;
    }
    if (o.continue_upload) whole = whole_file_claim(o);
    HandshakeResult answer = run_handshake(p.sock, p.server, handshake, kLogger);
    p.request = handshake;
    if (whole) answer = ask_to_continue(o, p, answer, *whole);
    if (const auto status = open_transfer(o, p, answer, verifying_server, report)) {
      return *status;
    }

    if (answer.offset && answer.prefix && valid_offset(*answer.offset, *whole) &&
        digest_file_prefix(o.src, *answer.offset,
                           [](std::uint64_t) { interrupt::throw_if_raised(); }) != answer.prefix) {
      // Bytes of a plain upload of the name, and not this file's beginning: never a splice.
      kLogger.info(
          "El servidor tiene %llu bytes de '%s' que no son el comienzo de %s: se envía el archivo "
          "completo",
          static_cast<unsigned long long>(*answer.offset), o.name.c_str(), o.src.c_str());
      verifying_server.reset();
      answer = start_again(o, p, *whole);
      if (const auto status = open_transfer(o, p, answer, verifying_server, report)) {
        return *status;
      }
      if (answer.offset != std::optional<std::uint64_t>(0)) {
        log_error(report, "Error: el servidor no aceptó empezar desde el principio");
        p.sock.close();
        return 1;
      }
    }

    if (answer.offset && is_standard_input(o.src)) {
      // What the server holds cannot be skipped in a stream that was never read before.
      log_error(report,
                "Error: el servidor pidió continuar desde el byte %llu, y %s no se puede volver a "
                "leer",
                static_cast<unsigned long long>(*answer.offset), STANDARD_INPUT);
      p.sock.close();
      return 1;
    }
    if (answer.offset) {
      if (!valid_offset(*answer.offset, *whole)) {
        log_error(report,
                  "Error: el servidor pidió continuar desde el byte %llu, que no es un límite de "
                  "bloque de un archivo de %llu bytes",
                  static_cast<unsigned long long>(*answer.offset),
                  static_cast<unsigned long long>(whole->size));
        p.sock.close();
        return 1;
      }
      kLogger.info("Continuando: el servidor ya tiene %llu de %llu bytes",
                   static_cast<unsigned long long>(*answer.offset),
                   static_cast<unsigned long long>(whole->size));
      p.chunks = ChunkList::open_file(o.src, MAX_PAYLOAD, *answer.offset);
    }

    if (meter_wanted(o)) meter.emplace(STDERR_FILENO);
    summary.emplace(meter ? &*meter : nullptr);
    offset = answer.offset;
    start = monotonic_seconds();
    p.engine->send_file(o.src, o.name, p.server, p.sock, &p.chunks, {},
                        SendSettings{answer.verification_offered, &*summary, answer.window,
                                     answer.rtt, answer.offset ? whole : std::nullopt,
                                     // A server that offers sealing is of the generation that
                                     // acknowledges two packets with one ACK.
                                     answer.sealing_offered, p.sealed.get()});
    elapsed = monotonic_seconds() - start;
    // A signal that landed while the engine was sending rather than waiting ends the run here:
    // after a confirmation that is still a completed upload, which the interrupt's way out
    // tells.
    interrupt::throw_if_raised();

    if (meter) meter->finish();
    log_completed(o, p, *summary, *elapsed, answer.offset);
    // Only now is the size of what standard input gave known.
    if (is_standard_input(o.src)) {
      kLogger.info("Enviados desde %s: %llu bytes (%.2f MB)", STANDARD_INPUT,
                   static_cast<unsigned long long>(summary->last().total_bytes),
                   static_cast<double>(summary->last().total_bytes) / BYTES_PER_MB);
    }
    p.sock.close();
    return 0;
  } catch (const ServerError& e) {
    erase_meter();
    log_error(report, "Error del servidor: %s", e.what());
    p.sock.close();
    return 1;
  } catch (const Interrupted&) {
    erase_meter();
    if (verifying_server && summary) {
      return on_interrupt(o, p, report, *verifying_server, *summary, start, offset);
    }
    if (verifying_server) send_cancel(p, *verifying_server);
    kLogger.info("%s", INTERRUPTED_TEXT);
    report.error = INTERRUPTED_TEXT;
    p.sock.close();
    return INTERRUPTED_STATUS;
  } catch (const std::exception& e) {
    erase_meter();
    log_error(report, "Error: %s", e.what());
    p.sock.close();
    return 1;
  }
}

int run_stages(const Options& o, RunReport& report) {
  const bool from_stdin = is_standard_input(o.src);
  struct stat st {};
  // stat() follows symbolic links: a link to a regular file is a regular file. Standard input
  // may be anything that can be read (a pipe, a terminal, a file).
  if (from_stdin) {
    if (::fstat(STDIN_FILENO, &st) != 0) {
      log_error(report, "Error: %s no está abierta", STANDARD_INPUT);
      return 1;
    }
  } else if (::stat(o.src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log_error(report, "Archivo no encontrado: %s", o.src.c_str());
    return 1;
  }
  const Endpoint server{o.host, o.port};
  // An IPv6 address in brackets, so that its port stands apart: "[::1]:9000".
  kLogger.info("Iniciando upload '%s' -> %s", o.name.c_str(), server.to_string().c_str());
  if (from_stdin) {
    kLogger.info("Archivo: %s (tamaño desconocido hasta el final)", STANDARD_INPUT);
  } else {
    report.size = static_cast<std::uint64_t>(st.st_size);
    kLogger.info("Archivo: %s (%.2f MB)", o.src.c_str(),
                 static_cast<double>(st.st_size) / BYTES_PER_MB);
  }

  std::optional<SecretKey> key;
  if (!o.key_file.empty()) {
    try {
      key.emplace(SecretKey::load(o.key_file));
    } catch (const KeyFileError& e) {
      log_error(report, "Error: %s", e.what());
      return 1;
    }
  }

  std::optional<Prepared> prepared;
  try {
    // Read as the engine sends, so that memory does not grow with the file; a stream keeps
    // only the chunks that may still be resent.
    ChunkList chunks = from_stdin ? ChunkList::open_stream(STDIN_FILENO, STANDARD_INPUT)
                                  : ChunkList::open_file(o.src);
    std::unique_ptr<BaseProtocol> engine = get_protocol(o.protocol, o.verbose);
    prepared.emplace(Prepared{
        server, std::move(chunks), std::move(engine), UdpSocket(), std::move(key), {}, {}});
    // The server's ACKs come in bursts: taken as one buffer each where the system can.
    prepared->sock.set_receive_coalescing();
    // The acknowledgements of a window of thousands come back in bursts while the sender is busy
    // sending: room for them, rather than losses that would be taken for the data's.
    prepared->sock.set_receive_buffer(ACK_RECEIVE_BUFFER);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    report.error = e.what();
    return 1;
  }
  return guarded_stage(o, *prepared, report);
}

// The engine's full name, as the summary names it.
std::string engine_name(const std::string& protocol) {
  try {
    return engine_kind(protocol) == EngineKind::stop_and_wait ? "stop_and_wait"
                                                              : "selective_repeat";
  } catch (const UnknownProtocolError&) {
    return protocol;
  }
}

}  // namespace

int run_upload(const Options& o) {
  RunReport report;
  report.name = o.name;
  report.source = o.src;
  report.engine = engine_name(o.protocol);
  const int status = run_stages(o, report);
  if (o.json) {
    // After every log line, which are written out at once: the object is the output's last line.
    const std::string line = json_line(report, status) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return status;
}

}  // namespace upload::cli
