#include "upload_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "engines/get_protocol.hpp"
#include "engines/protocol.hpp"
#include "files/chunk_list.hpp"
#include "files/file_digest.hpp"
#include "handshake.hpp"
#include "net/udp_socket.hpp"
#include "progress_meter.hpp"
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
int on_interrupt(const Options& o, Prepared& p, const SocketAddress& server,
                 const TransferSummary& summary, double start,
                 const std::optional<std::uint64_t>& offset) {
  const SendReport& report = p.engine->send_report();
  InterruptedClose verdict = InterruptedClose::not_stored;
  if (report.confirmed) {
    verdict = InterruptedClose::published;
  } else if (report.claim) {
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
      return INTERRUPTED_STATUS;
    case InterruptedClose::unknown:
      break;
  }
  kLogger.error("%s durante el cierre: el servidor no respondió y no se sabe si guardó '%s'",
                INTERRUPTED_TEXT, o.name.c_str());
  return UNKNOWN_OUTCOME_STATUS;
}

// Seals the transfer that `accepted` opened with a server that offered it: its session, or the
// exit status of a failure already logged. The server's sealed answer carries the acceptance that
// counts, which replaces the window and offset of `accepted`.
std::variant<std::unique_ptr<seal::SealedSession>, int> seal_transfer(Prepared& p,
                                                                      HandshakeResult& accepted) {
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
      kLogger.error("Error del servidor: %s", answer.refusal.c_str());
      return 1;
    case HandshakeResult::Outcome::unanswered:
      kLogger.error("No se pudo sellar la transferencia: el servidor no respondió");
      return 1;
    case HandshakeResult::Outcome::accepted:
      break;
  }
  const auto reply = parse_packet_view(answer.reply);
  std::optional<seal::SealInitiator::Sealed> sealed =
      reply ? initiator.read_message2(reply->payload) : std::nullopt;
  if (!sealed) {
    kLogger.error(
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
    kLogger.error("No se pudo sellar la transferencia: el servidor no confirmó la aceptación");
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
                                 std::optional<SocketAddress>& verifying_server) {
  switch (answer.outcome) {
    case HandshakeResult::Outcome::refused:
      kLogger.error("Error del servidor: %s", answer.refusal.c_str());
      p.sock.close();
      return 1;
    case HandshakeResult::Outcome::unanswered:
      kLogger.error("No se pudo conectar al servidor");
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
    auto sealed = seal_transfer(p, answer);
    if (const int* status = std::get_if<int>(&sealed)) {
      p.sock.close();
      return *status;
    }
    p.sealed = std::move(std::get<0>(sealed));
  } else if (p.key) {
    // The key is there to keep the file to its owner: nothing of it goes in the clear.
    kLogger.error(
        "Error: el servidor no ofrece sellar la transferencia, y con --key no se envía nada sin "
        "cifrar");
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

int guarded_stage(const Options& o, Prepared& p) {
  std::optional<ProgressMeter> meter;
  // Made before the engine runs, so that an interrupt in its close still has them.
  std::optional<TransferSummary> summary;
  double start = 0.0;
  std::optional<std::uint64_t> offset;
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
      kLogger.error(
          "Error: el nombre es demasiado largo: el handshake ocupa %zu bytes y el máximo es %zu",
          handshake.size(), MAX_PACKET_SIZE);
      p.sock.close();
      return 1;
    }
    const std::optional<FileClaim> whole =
        o.continue_upload ? std::optional(whole_file_claim(o)) : std::nullopt;
    HandshakeResult answer = run_handshake(p.sock, p.server, handshake, kLogger);
    p.request = handshake;
    if (whole) answer = ask_to_continue(o, p, answer, *whole);
    if (const auto status = open_transfer(o, p, answer, verifying_server)) return *status;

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
      if (const auto status = open_transfer(o, p, answer, verifying_server)) return *status;
      if (answer.offset != std::optional<std::uint64_t>(0)) {
        kLogger.error("Error: el servidor no aceptó empezar desde el principio");
        p.sock.close();
        return 1;
      }
    }

    if (answer.offset) {
      if (!valid_offset(*answer.offset, *whole)) {
        kLogger.error(
            "Error: el servidor pidió continuar desde el byte %llu, que no es un límite de bloque "
            "de un archivo de %llu bytes",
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
    const double elapsed = monotonic_seconds() - start;
    // A signal that landed while the engine was sending rather than waiting ends the run here:
    // after a confirmation that is still a completed upload, which the interrupt's way out
    // tells.
    interrupt::throw_if_raised();

    if (meter) meter->finish();
    log_completed(o, p, *summary, elapsed, answer.offset);
    p.sock.close();
    return 0;
  } catch (const ServerError& e) {
    erase_meter();
    kLogger.error("Error del servidor: %s", e.what());
    p.sock.close();
    return 1;
  } catch (const Interrupted&) {
    erase_meter();
    if (verifying_server && summary) {
      return on_interrupt(o, p, *verifying_server, *summary, start, offset);
    }
    if (verifying_server) send_cancel(p, *verifying_server);
    kLogger.info("%s", INTERRUPTED_TEXT);
    p.sock.close();
    return INTERRUPTED_STATUS;
  } catch (const std::exception& e) {
    erase_meter();
    kLogger.error("Error: %s", e.what());
    p.sock.close();
    return 1;
  }
}

}  // namespace

int run_upload(const Options& o) {
  struct stat st {};
  // stat() follows symbolic links: a link to a regular file is a regular file.
  if (::stat(o.src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    kLogger.error("Archivo no encontrado: %s", o.src.c_str());
    return 1;
  }
  const Endpoint server{o.host, o.port};
  kLogger.info("Iniciando upload '%s' -> %s:%lld", o.name.c_str(), o.host.c_str(),
               static_cast<long long>(o.port));
  kLogger.info("Archivo: %s (%.2f MB)", o.src.c_str(),
               static_cast<double>(st.st_size) / BYTES_PER_MB);

  std::optional<SecretKey> key;
  if (!o.key_file.empty()) {
    try {
      key.emplace(SecretKey::load(o.key_file));
    } catch (const KeyFileError& e) {
      kLogger.error("Error: %s", e.what());
      return 1;
    }
  }

  std::optional<Prepared> prepared;
  try {
    // Read as the engine sends, so that memory does not grow with the file.
    ChunkList chunks = ChunkList::open_file(o.src);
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
    return 1;
  }
  return guarded_stage(o, *prepared);
}

}  // namespace upload::cli
