#include "transfer_server.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <string_view>
#include <thread>

#include "acceptance_bound.hpp"
#include "client_channel.hpp"
#include "engines/get_protocol.hpp"
#include "engines/protocol.hpp"
#include "publishing_sink.hpp"
#include "seal/sealed_session.hpp"
#include "seal/sealing_handshake.hpp"
#include "support/clock.hpp"
#include "support/counted.hpp"
#include "support/errors.hpp"
#include "wire/sealed_frame.hpp"

namespace upload::server {
namespace {

// How often an idle dispatcher wakes to reap finished transfers.
constexpr double REAP_INTERVAL = 0.5;
// Consecutive failed receives (10 ms apart) after which the socket is taken as broken.
constexpr int MAX_SOCKET_FAILURES = 100;

double mb_per_second(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1048576.0 : 0.0;
}

// What a server with a key tells a client that does not take part.
constexpr std::string_view KEY_REQUIRED_TEXT = "Se requiere clave";
// What a client whose request to seal does not prove the server's key is told.
constexpr std::string_view WRONG_KEY_TEXT = "Clave incorrecta";

// What the client of a transfer taken over by a continuation is told, if it is still there.
constexpr std::string_view TAKEN_OVER_TEXT = "Transferencia continuada desde otra conexión";

// Datagrams taken from an ended transfer's socket or queue, at most: a client sends a few
// between the end of its transfer and its next wait.
constexpr std::size_t MAX_LEFTOVERS = 64;

std::string in_use_text(const std::string& name) {
  return "Archivo en uso: ya se está recibiendo '" + name + "'";
}

// The dispatcher checks the checksum only of the rare datagram that may be a handshake.
bool may_be_handshake(const Datagram& d) { return (peek_flags(d.bytes()) & FLAG_HANDSHAKE) != 0; }

std::string full_text(std::size_t max_transfers) {
  const std::string n = std::to_string(max_transfers);
  return refusal_text("Servidor ocupado: " + n + " transferencias en curso, el máximo es " + n);
}

std::string generic_part(const std::string& text) { return text.substr(0, text.find(": ")); }

}  // namespace

unsigned loop_count(const ServerConfig& config) noexcept {
  if (config.loop_threads > 0) return config.loop_threads;
  return std::max(1u, std::thread::hardware_concurrency());
}

TransferServer::TransferServer(UdpSocket& sock, Storage& storage, const ServerConfig& config)
    : sock_(sock),
      storage_(storage),
      config_(config),
      partials_(storage, config.partials),
      windows_(config.window_memory),
      recent_(config.finished_ttl),
      // A client that does not know the verification extension ignores the offer.
      handshake_ack_(create_handshake_ack(/*offer_verification=*/true, std::nullopt,
                                          partials_.enabled(), std::nullopt,
                                          /*offer_sealing=*/true)),
      full_text_(full_text(config.max_transfers)),
      full_reply_(create_error_packet(full_text_)),
      full_generic_reply_(create_error_packet(generic_part(full_text_))),
      psk_(config.key ? std::optional(seal::pre_shared_key(config.key->bytes())) : std::nullopt),
      tokens_(monotonic_seconds()) {
  // Set after the bind, so that the bind still failed if anything else held the port; only the
  // transfers' sockets, which set it too, may join the port now.
  try {
    if (config_.transfer_sockets) {
      sock_.set_reuse_port();
      listen_address_ = sock_.local_address();
    }
  } catch (const SocketError& e) {
    SERVER_LOG.warning("Las transferencias pasarán por el despachador: %s", e.what());
  }
  const unsigned loops = loop_count(config_);
  loops_.reserve(loops);
  TransferLoop::Host& host = *this;
  for (unsigned i = 0; i < loops; ++i)
    loops_.push_back(std::make_unique<TransferLoop>(host, sock_));
}

TransferServer::~TransferServer() { stop_all(); }

void TransferServer::run() {
  int failures = 0;
  try {
    for (;;) {
      try {
        if (sock_.receive_or_wake(incoming_, REAP_INTERVAL, inbox_.fd())) route(incoming_);
        failures = 0;
        route_forwarded();
      } catch (const ReceiveTimeout&) {
        failures = 0;
      } catch (const SocketError& e) {
        if (++failures >= MAX_SOCKET_FAILURES) throw;
        SERVER_LOG.warning("Error al recibir: %s", e.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      reap_finished();
      start_takeovers();
      log_refusal_summaries(false);
    }
  } catch (const Interrupted&) {
    SERVER_LOG.info("Deteniendo el servidor...");
    stop_all();
    log_refusal_summaries(true);
  } catch (...) {
    stop_all();
    throw;
  }
}

void TransferServer::stop_all() {
  // Each loop ends its transfers, which flags them finished, before the map lets them go.
  for (auto& loop : loops_) loop->stop();
  transfers_.clear();
  receiving_names_.clear();
  takeovers_.clear();
  per_source_.clear();
  finished_pending_.store(0);
}

ServerSummary TransferServer::summary() const {
  return {accepted_.load(), completed_.load(), incomplete_.load(),
          refused_.load(),  dropped_.load(),   overflowed_.load()};
}

void TransferServer::route(const Datagram& d) {
  const auto it = transfers_.find(d.source);
  if (it != transfers_.end()) {
    Transfer& t = *it->second;
    if (!t.finished.load(std::memory_order_acquire)) {
      if (!t.channel) {
        // Its loop screens them as it would its socket's, repeated handshakes included.
        if (t.queue.push(d)) {
          t.loop->notify(t);
        } else {
          overflowed_.fetch_add(1, std::memory_order_relaxed);
        }
        return;
      }
      if (may_be_handshake(d)) {
        if (const auto p = parse_packet_view(d.bytes()); p && is_handshake(*p)) {
          // Sent before the transfer's socket was connected: answered, but its wait is the
          // loop's to renew, and it has only just begun.
          on_repeated_handshake(t, d, *p, /*renew=*/false);
          return;
        }
      }
      // Sent before the transfer's socket existed: the sender repeats what it needs.
      drop(d, "llegó antes que el socket de su transferencia");
      return;
    }
    // Its machine has ended: what the client sends now is handled as from a client without
    // a transfer, which answers a repeated FIN once the transfer is in the recent table.
    reap(it);
  }
  const double now = monotonic_seconds();
  if (SealedTransfer* sealed = recent_.sealed(d.source, now);
      sealed && parse_sealed_header(d.whole())) {
    return answer_sealed(*sealed, d, *recent_.answer(d.source, now));
  }
  const auto p = parse_packet_view(d.bytes());
  if (!p) return drop(d, "no se pudo decodificar");
  // A request to seal a transfer that has ended (its client's requests were lost until the wait
  // for its first DATA ran out) is told so, as its DATA would be; at a server with a key it may
  // be the one that commits the transfer.
  if (is_seal_request(*p)) return psk_ ? on_seal_commit(d, *p, now) : answer_stray(d, now);
  if (is_handshake(*p)) return on_handshake(d, *p);
  if (const Bytes* answer = recent_.answer(d.source, now)) {
    if (is_fin(*p)) {
      SERVER_LOG.debug("FIN repetido de %s tras su transferencia: se repite la respuesta",
                       d.source.to_string().c_str());
      return repeat_answer(d, *answer);
    }
    // An interrupted client's cancel asks whether its file was published: the confirmation
    // again, or the ERROR that ended the transfer, says which.
    if (is_error(*p)) {
      SERVER_LOG.debug("Cancelación de %s tras su transferencia: se repite la respuesta",
                       d.source.to_string().c_str());
      return repeat_answer(d, *answer);
    }
    // A late copy of a packet of a transfer that completed needs no answer; one of a transfer
    // that failed is told, below, that nothing receives it any more.
    if (!is_data(*p) || (peek_flags(*answer) & FLAG_ERROR) == 0) {
      return drop(d, "llegó tras el fin de su transferencia");
    }
  }
  if (is_data(*p) || is_fin(*p)) return answer_stray(d, now);
  drop(d, "no pertenece a ninguna transferencia");
}

// Sealed when the transfer is: a sealed client takes nothing in the clear.
void TransferServer::send_to_client(Transfer& t, const Bytes& packet) {
  if (!t.sealed) return send(t.client, packet);
  send_sealed(*t.sealed, t.client, packet);
}

void TransferServer::send_sealed(SealedTransfer& sealed, const SocketAddress& to,
                                 const Bytes& packet) {
  try {
    std::array<std::byte, seal::MAX_SEALED_DATAGRAM> out;
    const std::size_t size = sealed.session.seal(packet, {}, out);
    send(to, ByteView(out).first(size));
  } catch (const std::exception& e) {
    // Out of packet numbers or libcrypto failing: the client asks again, or gives up.
    SERVER_LOG.warning("No se pudo responder a %s: %s", to.to_string().c_str(), e.what());
  }
}

// A sealed client's FIN or cancel after its transfer ended gets the answer it had, sealed; nothing
// else of it, and nothing that does not open, gets anything.
void TransferServer::answer_sealed(SealedTransfer& sealed, const Datagram& d, const Bytes& answer) {
  const std::optional<ByteView> packet = sealed.link.open(d);
  if (!packet) return drop(d, "sellado que no se pudo abrir");
  const auto p = parse_packet_view(*packet);
  if (!p || !(is_fin(*p) || is_error(*p))) return drop(d, "llegó tras el fin de su transferencia");
  SERVER_LOG.debug("%s sellado de %s tras su transferencia: se repite la respuesta",
                   is_fin(*p) ? "FIN" : "Cancelación", d.source.to_string().c_str());
  send_sealed(sealed, d.source, answer);
}

// Datagrams that reached a transfer's socket before it was connected to its client.
void TransferServer::route_forwarded() {
  inbox_.take(forwarded_);
  for (const Datagram& d : forwarded_) route(d);
}

std::optional<TransferServer::Admission> TransferServer::admit(const SocketAddress& client,
                                                               std::size_t request_size,
                                                               ByteView payload, bool keyed) {
  // Before anything is parsed: a flood of handshakes at a full server costs it the rate
  // limiter's bookkeeping and a reply made in advance, nothing more.
  if (transfers_.size() >= config_.max_transfers) {
    refuse_full(client, request_size);
    return std::nullopt;
  }
  const AddressBlock block(client);
  if (const auto it = per_source_.find(block);
      it != per_source_.end() && it->second >= config_.max_per_source) {
    refuse(client, request_size,
           "Servidor ocupado: ya hay " + std::to_string(it->second) +
               std::string(agreeing(it->second, " transferencia", " transferencias")) +
               " en curso desde " + block.to_string() + ", el máximo por dirección es " +
               std::to_string(config_.max_per_source));
    return std::nullopt;
  }
  // A client without the key could never have its file published: it is told at once, before
  // it sends a byte.
  if (config_.key && !keyed) {
    refuse(client, request_size, KEY_REQUIRED_TEXT);
    return std::nullopt;
  }
  Admission admission;
  // A client that continues an interrupted upload declares its whole source with the request.
  if (partials_.enabled()) admission.continuation = parse_continue_request(payload);
  HandshakeParse parsed;
  if (admission.continuation) {
    parsed.request = admission.continuation->request;
  } else {
    parsed = parse_handshake(payload);
  }
  if (!parsed.request) {
    refuse(client, request_size, parsed.refusal);
    return std::nullopt;
  }
  admission.request = std::move(*parsed.request);
  const HandshakeRequest& request = admission.request;
  try {
    admission.engine = engine_kind(request.protocol);
  } catch (const UnknownProtocolError& e) {
    refuse(client, request_size, e.what());
    return std::nullopt;
  }
  if (const auto problem = file_name_problem(request.filename)) {
    refuse(client, request_size, "Nombre de archivo inválido: " + *problem);
    return std::nullopt;
  }
  // Before the partials are looked at: a refused continuation leaves its partial as it was.
  if (const auto refusal = storage_.overwrite_refusal(config_.overwrite, request.filename)) {
    refuse(client, request_size, *refusal);
    return std::nullopt;
  }
  // Two transfers of one name would both be told they succeeded while only the last rename
  // kept its data. A continuation of the very source that the open transfer receives is its
  // client's next run (the first was interrupted, or its link dropped) and takes its place.
  if (const auto held = receiving_names_.find(request.filename); held != receiving_names_.end()) {
    Transfer& holder = *held->second;
    const std::optional<FileClaim> declared = holder.declared();
    // A plain upload's transfer says nothing of its source, so knowing the name must not be
    // enough to end it: only its own client's next run (the same address, on another port) or
    // a client that proves the server's key (checked before anything is committed) may.
    const bool owner = partials_.enabled() &&
                       (holder.client.with_port(0) == client.with_port(0) || psk_.has_value());
    const bool takes_over =
        admission.continuation && (declared ? *declared == admission.continuation->whole : owner);
    if (takes_over) {
      admission.holder = &holder;
      return admission;
    }
    refuse(client, request_size, in_use_text(request.filename),
           /*continuable=*/(declared.has_value() || owner) && !admission.continuation);
    return std::nullopt;
  }
  return admission;
}

void TransferServer::on_handshake(const Datagram& d, const PacketView& p) {
  reap_finished();
  std::optional<Admission> admission = admit(d.source, d.size, p.payload, is_keyed_handshake(p));
  if (!admission) return;
  // A server with a key commits nothing before the client proves it: the acceptance is all a
  // handshake costs.
  if (psk_) return accept_statelessly(d, p.payload, admission->continuation.has_value());
  commit(d.source, d.size, std::move(*admission), std::nullopt);
}

void TransferServer::commit(const SocketAddress& client, std::size_t request_size,
                            Admission admission, std::optional<Bytes> seal_request) {
  const std::optional<FileClaim> declared =
      admission.continuation ? std::optional(admission.continuation->whole) : std::nullopt;
  if (admission.holder) {
    return take_over(*admission.holder, client, request_size, std::move(*admission.continuation),
                     admission.engine, std::move(seal_request));
  }
  const bool from_start = admission.continuation && admission.continuation->from_start;
  start_transfer(client, request_size, std::move(admission.request), admission.engine, declared,
                 std::move(seal_request), from_start);
}

// The clear acceptance of a server with a key: no window, a continuation's offset 0, and the
// token in the nonce's place. The acceptance that counts comes sealed, once the transfer exists.
Bytes TransferServer::stateless_acceptance(bool continuation, const Nonce& token) const {
  return continuation ? create_continue_ack(0, std::nullopt, token, /*offer_sealing=*/true)
                      : create_handshake_ack(/*offer_verification=*/true, std::nullopt,
                                             partials_.enabled(), token, /*offer_sealing=*/true);
}

void TransferServer::accept_statelessly(const Datagram& d, ByteView request, bool continuation) {
  try {
    const Nonce token = tokens_.issue(monotonic_seconds(), acceptance_bound(d.source, request));
    SERVER_LOG.debug("Handshake de %s aceptado a la espera de la clave",
                     d.source.to_string().c_str());
    send(d.source, stateless_acceptance(continuation, token));
  } catch (const std::exception& e) {
    SERVER_LOG.warning("No se pudo aceptar el handshake de %s: %s", d.source.to_string().c_str(),
                       e.what());
  }
}

// A request to seal from a client without a transfer, at a server with a key: the client's
// answer to a stateless acceptance. The transfer is committed only when it brings back an
// acceptance this server made for it and proves the key.
void TransferServer::on_seal_commit(const Datagram& d, const PacketView& p, double now) {
  // A client whose transfer has just ended has nothing more to open: a late or replayed copy
  // of its request starts nothing.
  if (recent_.contains(d.source, now)) return answer_stray(d, now);
  const std::optional<SealRequest> parts = parse_seal_request(p.payload);
  if (!parts) return drop(d, "petición de sellado ilegible");
  const auto acceptance = parse_packet_view(parts->acceptance);
  std::optional<Nonce> token;
  bool continuation = false;
  if (acceptance) {
    if (const auto continued = continue_acceptance(*acceptance)) {
      token = continued->nonce;
      continuation = true;
    } else if (const auto offer = verify_offer(*acceptance)) {
      token = offer->nonce;
    }
  }
  try {
    // Not one of ours, or from before a restart or too long ago: told, as any stray packet is,
    // that nothing is open for it.
    if (!token || !tokens_.honours(now, acceptance_bound(d.source, parts->request), *token) ||
        !std::ranges::equal(stateless_acceptance(continuation, *token), parts->acceptance)) {
      return answer_stray(d, now);
    }
    if (!seal::proves_key(seal_prologue(parts->request, parts->acceptance), *psk_,
                          parts->message)) {
      return refuse(d.source, d.size, WRONG_KEY_TEXT);
    }
  } catch (const std::exception& e) {
    SERVER_LOG.warning("No se pudo sellar la transferencia de %s: %s", d.source.to_string().c_str(),
                       e.what());
    return;
  }
  reap_finished();
  std::optional<Admission> admission = admit(d.source, d.size, parts->request, /*keyed=*/true);
  if (!admission || admission->continuation.has_value() != continuation) return;
  commit(d.source, d.size, std::move(*admission), Bytes(p.payload.begin(), p.payload.end()));
}

std::optional<NameLock> TransferServer::lock_name(const SocketAddress& client,
                                                  std::size_t request_size, const std::string& name,
                                                  bool& refused) {
  refused = false;
  std::optional<NameLock> lock;
  try {
    lock = storage_.lock_name(name);
  } catch (const NameLockError& e) {
    // Without the lock another server could receive the name at the same time, and one of the
    // two clients be told its file was stored when the other's replaced it.
    SERVER_LOG.warning("No se puede iniciar la transferencia: %s", e.what());
    refused = true;
    refuse(client, request_size, "Servidor ocupado: no se pudo iniciar la transferencia");
    return std::nullopt;
  } catch (const FileError& e) {
    // A directory that cannot take the lock's file cannot take the transfer's either: the
    // transfer fails at its first DATA, and its client is told why in full, which a refusal of
    // the handshake, held to the handshake's size, could not.
    SERVER_LOG.warning("%s", e.what());
    return std::nullopt;
  }
  // Another server on the directory receives it: the same answer as for one of ours, without
  // the mark for a continuation, which only the server that holds the transfer could accept.
  if (!lock) {
    refused = true;
    refuse(client, request_size, in_use_text(name));
  }
  return lock;
}

void TransferServer::take_over(Transfer& holder, const SocketAddress& client,
                               std::size_t request_size, ContinueRequest continuation,
                               EngineKind engine, std::optional<Bytes> seal_request) {
  // A client repeats its continuation while it waits: one takeover each.
  std::erase_if(takeovers_, [&](const Takeover& t) { return t.client == client; });
  const std::string name = printable(continuation.request.filename);
  takeovers_.push_back({client, request_size, std::move(continuation), engine, monotonic_seconds(),
                        std::move(seal_request)});
  if (holder.take_over_asked) return;
  holder.taken_over_by = client.to_string();
  holder.take_over_asked = true;
  SERVER_LOG.info("Continuación de '%s' desde %s: toma el lugar de la transferencia de %s",
                  name.c_str(), holder.taken_over_by.c_str(), holder.client.to_string().c_str());
  holder.loop->take_over(holder);
}

// The continuations whose transfer has ended start now; one whose transfer has not ended
// within a handshake's span is given up (its client has given up too).
void TransferServer::start_takeovers() {
  if (takeovers_.empty()) return;
  const double now = monotonic_seconds();
  std::vector<Takeover> ready;
  std::erase_if(takeovers_, [&](Takeover& t) {
    if (receiving_names_.count(t.continuation.request.filename) == 0) {
      ready.push_back(std::move(t));
      return true;
    }
    return now - t.asked > HANDSHAKE_SPAN;
  });
  for (Takeover& t : ready) {
    if (transfers_.count(t.client) != 0) continue;
    if (transfers_.size() >= config_.max_transfers) {
      refuse_full(t.client, t.request_size);
      continue;
    }
    start_transfer(t.client, t.request_size, std::move(t.continuation.request), t.engine,
                   t.continuation.whole, std::move(t.seal_request), t.continuation.from_start);
  }
}

void TransferServer::on_repeated_handshake(Transfer& t, const Datagram& d, const PacketView& p,
                                           bool renew) {
  if (is_seal_request(p)) {
    // Its session is the loop's; the client asks again if this one is dropped.
    if (!renew) return drop(d, "sellado llegado antes que el socket de su transferencia");
    return on_seal_request(t, d, p);
  }
  // A sealed transfer takes nothing more in the clear.
  if (t.sealed) return drop(d, "handshake en claro de una transferencia sellada");
  if (partials_.enabled()) {
    if (const auto continuation = parse_continue_request(p.payload)) {
      // Its machine and sink are the loop's; the client asks again if this one is dropped.
      if (!renew) return drop(d, "continuación llegada antes que el socket de su transferencia");
      return on_continuation(t, d, *continuation);
    }
  }
  const HandshakeParse parsed = parse_handshake(p.payload);
  if (parsed.request && *parsed.request == t.request) {
    // Our ACK was lost or late and the client asks again: the transfer it opened runs on, and
    // the client starts sending only now, so its wait for the first DATA starts again too.
    SERVER_LOG.debug("Handshake repetido de %s: ACK de nuevo", d.source.to_string().c_str());
    if (renew) {
      t.machine->renew_first_wait(monotonic_seconds(),
                                  t.start + HANDSHAKE_SPAN + config_.first_data_wait);
    }
    send(d.source, t.handshake_ack);
    return;
  }
  refuse(d.source, d.size,
         "Servidor ocupado: ya hay una transferencia en curso desde " + d.source.to_string());
}

void TransferServer::on_seal_request(Transfer& t, const Datagram& d, const PacketView& p) {
  if (t.sealed) {
    // The answer was lost and the client asks again: the same answer, to the same question only.
    // The client is still starting, so its wait for the first DATA starts again, within the span
    // of a handshake.
    if (std::ranges::equal(p.payload, t.seal_request)) {
      t.machine->renew_first_wait(monotonic_seconds(),
                                  t.start + HANDSHAKE_SPAN + config_.first_data_wait);
      return send(d.source, t.seal_answer);
    }
    return drop(d, "otra petición de sellado de una transferencia sellada");
  }
  const std::optional<SealRequest> parts = parse_seal_request(p.payload);
  if (!parts) return drop(d, "petición de sellado ilegible");
  if (t.machine->started() || t.machine->done()) {
    return drop(d, "petición de sellado tras los primeros datos de su transferencia");
  }
  // What the client binds: the payload of the request its acceptance answers, and that
  // acceptance, as this server made them.
  const std::optional<FileClaim> declared = t.declared();
  const Bytes request =
      declared ? create_continue_request(t.request.filename, t.request.protocol, *declared,
                                         /*keyed=*/false, t.declared_from_start())
               : create_upload_handshake(t.request.filename, t.request.protocol);
  const Bytes acceptance = declared ? t.continue_ack() : t.handshake_ack;
  const auto request_view = parse_packet_view(request);
  std::optional<seal::Response> response;
  try {
    response = seal::respond_to_seal(seal_prologue(request_view->payload, acceptance), psk_,
                                     parts->message, acceptance);
  } catch (const std::exception& e) {
    SERVER_LOG.warning("No se pudo sellar la transferencia de %s: %s", d.source.to_string().c_str(),
                       e.what());
    return;
  }
  if (!response) {
    // With a key, the first message proves it: a client without it sends no byte of data.
    if (psk_) return refuse(d.source, d.size, WRONG_KEY_TEXT);
    return drop(d, "petición de sellado que no se pudo leer");
  }
  t.sealed = std::make_shared<SealedTransfer>(response->keys);
  t.seal_request.assign(p.payload.begin(), p.payload.end());
  t.seal_answer = create_seal_acceptance(response->message2);
  SERVER_LOG.debug("Transferencia de %s sellada", d.source.to_string().c_str());
  t.machine->renew_first_wait(monotonic_seconds(),
                              monotonic_seconds() + HANDSHAKE_SPAN + config_.first_data_wait);
  send(d.source, t.seal_answer);
}

void TransferServer::on_continuation(Transfer& t, const Datagram& d,
                                     const ContinueRequest& continuation) {
  const std::optional<FileClaim> declared = t.declared();
  if (continuation.request != t.request ||
      (declared &&
       (*declared != continuation.whole || t.declared_from_start() != continuation.from_start))) {
    return refuse(
        d.source, d.size,
        "Servidor ocupado: ya hay una transferencia en curso desde " + d.source.to_string());
  }
  // Its answer was lost: the same again.
  if (declared) return send(d.source, t.continue_ack());
  // Once the file has begun to arrive from byte 0, it is too late to start elsewhere.
  if (t.machine->started() || t.machine->done()) {
    return drop(d, "continuación tras los primeros datos de su transferencia");
  }
  SERVER_LOG.info("%s", continue_transfer(t, continuation.whole, continuation.from_start).c_str());
  t.machine->renew_first_wait(monotonic_seconds(),
                              monotonic_seconds() + HANDSHAKE_SPAN + config_.first_data_wait);
  send(d.source, t.continue_ack());
}

std::string TransferServer::continue_transfer(Transfer& t, const FileClaim& whole,
                                              bool from_start) {
  const std::string name = printable(t.request.filename);
  Taken taken;
  if (from_start) {
    if (const auto removed = partials_.remove(t.request.filename)) {
      SERVER_LOG.info("Parcial de '%s' descartado (%s): el cliente tiene otro comienzo",
                      name.c_str(), counted(*removed, "byte", "bytes").c_str());
    }
  } else {
    try {
      taken = t.sink.continue_from(partials_, whole);
    } catch (const FileError& e) {
      SERVER_LOG.warning("No se pudo retomar el parcial de '%s': %s", name.c_str(), e.what());
    }
  }
  const auto held = static_cast<unsigned long long>(taken.held);
  switch (taken.outcome) {
    case TakeOutcome::other_source:
      SERVER_LOG.info("Parcial de '%s' descartado (%s): era de otro origen (otro tamaño o SHA-256)",
                      name.c_str(), counted(held, "byte", "bytes").c_str());
      break;
    case TakeOutcome::expired:
      SERVER_LOG.info("Parcial de '%s' descartado (%s): caducado", name.c_str(),
                      counted(held, "byte", "bytes").c_str());
      break;
    case TakeOutcome::unreadable:
      SERVER_LOG.warning("Parcial de '%s' descartado: ilegible", name.c_str());
      break;
    case TakeOutcome::none:
    case TakeOutcome::taken:
      break;
  }
  const std::uint64_t offset = t.sink.taken_over();
  const bool windowed = t.settings.window > WINDOW_SIZE;
  // A plain upload's bytes: the client compares their SHA-256 with its file's beginning.
  const std::optional<Sha256Digest> prefix =
      taken.outcome == TakeOutcome::taken && offset > 0 ? taken.prefix : std::nullopt;
  t.declare(whole,
            create_continue_ack(offset, windowed ? std::optional(t.settings.window) : std::nullopt,
                                std::nullopt, /*offer_sealing=*/true, prefix),
            prefix.has_value(), from_start);
  return "Continuación de '" + name + "' desde " + t.client.to_string() + ": " +
         std::to_string(offset) + " de " + counted(whole.size, "byte", "bytes") +
         std::string(agreeing(offset, " tomado", " tomados")) + " del parcial" +
         (prefix ? " de una subida sin declarar, si el cliente reconoce su comienzo" : "");
}

// A datagram for the transfer's machine, on the transfer's loop: from its own socket, or from
// the queue the dispatcher fills. A repeated handshake gets the dispatcher's answer. What came
// from anyone else reached the socket between its bind and its connect, when the system could
// still choose it for any datagram to the port: it goes to the dispatcher, as though the
// listening socket had received it.
bool TransferServer::screen(Transfer& t, const Datagram& d) {
  if (d.source != t.client) {
    if (!inbox_.push(d)) overflowed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!may_be_handshake(d)) return true;
  // A sealed transfer's own datagrams are opened, not read as packets.
  if (t.sealed && parse_sealed_header(d.whole())) return true;
  const auto p = parse_packet_view(d.bytes());
  if (!p || !is_handshake(*p)) return true;
  on_repeated_handshake(t, d, *p, /*renew=*/true);
  return false;
}

void TransferServer::start_transfer(const SocketAddress& client, std::size_t request_size,
                                    HandshakeRequest request, EngineKind engine,
                                    const std::optional<FileClaim>& declared,
                                    std::optional<Bytes> seal_request, bool from_start) {
  // Before a window is reserved or the partial looked at: both are the lock holder's.
  bool refused = false;
  std::optional<NameLock> name_lock = lock_name(client, request_size, request.filename, refused);
  if (refused) return;
  // The handshake's ACK offers verification, and with it the client's right to cancel, and to
  // a selective-repeat client a window that the budget bounds what it holds of.
  const bool windowed = engine == EngineKind::selective_repeat;
  const std::size_t window = windowed ? windows_.offer() : WINDOW_SIZE;
  const ReceiveSettings settings{config_.first_data_wait, /*accepts_cancel=*/true, window,
                                 &windows_.held()};
  // The wait for the first DATA starts now, as the time the client waits is measured from here.
  auto [it, inserted] = transfers_.emplace(
      client, std::make_unique<Transfer>(
                  next_id_++, client, std::move(request), engine, config_.verbose, settings,
                  storage_, config_.queue_capacity, monotonic_seconds(), config_.overwrite));
  Transfer& t = *it->second;
  t.name_lock = std::move(name_lock);
  t.handshake_ack = windowed ? create_handshake_ack(/*offer_verification=*/true, window,
                                                    partials_.enabled(), std::nullopt,
                                                    /*offer_sealing=*/true)
                             : handshake_ack_;
  if (listen_address_) {
    // Made before the handshake is acknowledged, so that the client's DATA, which follows the
    // ACK, already finds it.
    try {
      t.channel = std::make_unique<ClientChannel>(*listen_address_, client);
    } catch (const SocketError& e) {
      SERVER_LOG.warning("Transferencia de %s por el despachador: %s", client.to_string().c_str(),
                         e.what());
    }
  }
  TransferLoop& loop = least_loaded();
  t.loop = &loop;
  // Before the adoption, while the sink is still the dispatcher's alone; its line comes after
  // the transfer's own.
  std::optional<std::string> continued;
  if (declared) continued = continue_transfer(t, *declared, from_start);
  try {
    // A client that proved its key already asked to seal: it is answered with the acceptance
    // that counts, sealed.
    if (seal_request) seal_committed(t, std::move(*seal_request));
    loop.adopt(t);
  } catch (const std::exception& e) {
    SERVER_LOG.error("No se puede iniciar la transferencia: %s", e.what());
    transfers_.erase(it);
    return refuse(client, request_size, "Servidor ocupado: no se pudo iniciar la transferencia");
  }
  accepted_.fetch_add(1, std::memory_order_relaxed);
  receiving_names_.emplace(t.request.filename, &t);
  ++per_source_[AddressBlock(client)];
  full_announced_ = false;
  // A client that uploads again from the same address starts afresh.
  recent_.remove(client);
  SERVER_LOG.info("Transferencia iniciada: '%s' desde %s (%s)",
                  printable(t.request.filename).c_str(), client.to_string().c_str(),
                  printable(t.request.protocol).c_str());
  if (continued) SERVER_LOG.info("%s", continued->c_str());
  if (t.sealed) return send(client, t.seal_answer);
  send(client, declared ? t.continue_ack() : t.handshake_ack);
}

// Seals `t`, not yet adopted, for the client whose `seal_request` on_seal_commit() checked.
// Throws when libcrypto fails.
void TransferServer::seal_committed(Transfer& t, Bytes seal_request) {
  const std::optional<SealRequest> parts = parse_seal_request(seal_request);
  const Bytes& acceptance = t.declared() ? t.continue_ack() : t.handshake_ack;
  std::optional<seal::Response> response =
      parts ? seal::respond_to_seal(seal_prologue(parts->request, parts->acceptance), psk_,
                                    parts->message, acceptance)
            : std::nullopt;
  if (!response) throw std::logic_error("petición de sellado que dejó de valer");
  t.sealed = std::make_shared<SealedTransfer>(response->keys);
  t.seal_request = std::move(seal_request);
  t.seal_answer = create_seal_acceptance(response->message2);
  SERVER_LOG.debug("Transferencia de %s sellada", t.client.to_string().c_str());
}

TransferLoop& TransferServer::least_loaded() const {
  const auto it = std::min_element(loops_.begin(), loops_.end(), [](const auto& a, const auto& b) {
    return a->load() < b->load();
  });
  return **it;
}

// The end of a transfer, on its loop's thread: the line in the log, the counters, the partial
// file removed, and the answer a repeated FIN will get.
void TransferServer::on_end(Transfer& t, const TransferLoop::Ending& ending) noexcept {
  std::string reason;
  try {
    const std::string client = t.client.to_string();
    const std::string name = printable(t.request.filename);
    // From the handshake's acceptance to the machine's end: what the client waited for.
    const double elapsed = monotonic_seconds() - t.start;
    const Outcome outcome = ending.failure ? Outcome::failed : t.machine->outcome();
    const std::string& why = ending.failure ? *ending.failure : t.machine->reason();
    if (ending.stopped) {
      reason = "el servidor se detuvo";
    } else if (ending.taken_over) {
      reason = "continuada desde " + t.taken_over_by;
      t.fin_answer = create_error_packet(TAKEN_OVER_TEXT);
      // Its client may still be alive (a link that came back): it learns at once why its
      // transfer is gone.
      send_to_client(t, t.fin_answer);
    } else if (outcome == Outcome::delivered) {
      t.completed = true;
      // What a run cut short left of the name is of no use once the name is stored whole.
      const std::optional<std::uint64_t> stale =
          partials_.enabled() ? partials_.remove(t.request.filename) : std::nullopt;
      // Published: other servers may take the name from now on, before any line says so.
      if (t.name_lock) t.name_lock->release();
      const FileClaim& file = t.sink.published();
      t.fin_answer =
          t.sink.verified() ? create_claim_confirmation(file) : create_ack_packet(FIN_ACK_NUMBER);
      // The rate is that of what this transfer carried, not of what a partial held already.
      const std::uint64_t taken = t.sink.taken_over();
      const std::string continued =
          t.declared() ? ", " + counted(taken, "byte tomado", "bytes tomados") + " del parcial"
                       : "";
      SERVER_LOG.info(
          "Transferencia completada: '%s' (%s) desde %s en %.2f s (%.2f MB/s), SHA-256 %s "
          "(%s)%s",
          name.c_str(), counted(file.size, "byte", "bytes").c_str(), client.c_str(), elapsed,
          mb_per_second(file.size - taken, elapsed), to_hex(file.digest).c_str(),
          t.sink.verified() ? "verificado con el emisor" : "el emisor no lo anunció",
          continued.c_str());
      if (t.sink.replaced()) SERVER_LOG.info("Archivo reemplazado: '%s'", name.c_str());
      if (stale) {
        SERVER_LOG.info("Parcial de '%s' descartado (%s): el archivo se completó", name.c_str(),
                        counted(*stale, "byte", "bytes").c_str());
      }
    } else {
      reason = outcome_text(outcome);
      if (!why.empty() && why != reason) reason += ": " + why;
      if (!t.sink.detail().empty()) reason += " (" + t.sink.detail() + ")";
      // A cancelled transfer answers a repeated cancel as it answered the first.
      t.fin_answer = outcome == Outcome::cancelled
                         ? create_error_packet(CANCELLED_TEXT)
                         : create_error_packet(refusal_text(
                               why.empty() ? std::string("la transferencia no se completó") : why));
    }
    if (!t.completed) {
      // What the machine accepted, whether or not the file's buffer reached the disk.
      const std::uint64_t size = t.machine->bytes_received();
      // The partial file never appears under the final name; it is kept aside for a
      // continuation when its client declared the source.
      keep_or_discard(t, outcome, ending);
      if (t.name_lock) t.name_lock->release();
      if (t.fin_answer.empty()) {
        t.fin_answer =
            create_error_packet(refusal_text("la transferencia no se completó: " + reason));
      }
      SERVER_LOG.warning("Transferencia incompleta: '%s' desde %s: %s (%s en %.2f s, %.2f MB/s)",
                         name.c_str(), client.c_str(), printable(reason).c_str(),
                         counted(size, "byte recibido", "bytes recibidos").c_str(), elapsed,
                         mb_per_second(size, elapsed));
    }
    if (t.sealed && t.sealed->session.dropped() > 0) {
      // What the path sent in the transfer's name that was not its client's: dropped unread.
      const seal::SealedSession& session = t.sealed->session;
      const seal::DropCounts& refused = session.refused();
      SERVER_LOG.info(
          "Transferencia sellada de %s: %s (%llu sin autenticar, %llu repetidos, %llu antiguos, "
          "%llu malformados)",
          client.c_str(),
          counted(session.dropped(), "datagrama descartado", "datagramas descartados").c_str(),
          static_cast<unsigned long long>(refused.failed_authentication),
          static_cast<unsigned long long>(refused.replayed),
          static_cast<unsigned long long>(refused.too_old),
          static_cast<unsigned long long>(session.malformed()));
    }
    if (t.channel && t.channel->socket().unreachable_reports() > 0 &&
        log::enabled(log::Level::Debug)) {
      SERVER_LOG.debug("Transferencia de %s: %s", client.c_str(),
                       counted(t.channel->socket().unreachable_reports(),
                               "aviso de destino inalcanzable ignorado",
                               "avisos de destino inalcanzable ignorados")
                           .c_str());
    }
  } catch (const std::exception&) {
    // Out of memory for a line: the transfer ends all the same, and keeps nothing.
    if (!t.completed) t.sink.discard();
  }
  (t.completed ? completed_ : incomplete_).fetch_add(1, std::memory_order_relaxed);
  // Whatever way the end took: other servers may take the name at once, not only when the
  // dispatcher gets round to this transfer.
  if (t.name_lock) t.name_lock->release();
  // What the client sent after the machine's end (a FIN repeated at once, its ERROR) is still
  // owed an answer: it is taken out of the transfer's socket and queue before they stop being
  // read, and routed by the dispatcher once the transfer is flagged, when the table of recent
  // clients has the answer. From the close on, the client's datagrams reach the dispatcher.
  std::vector<Datagram> leftovers;
  try {
    Datagram d;
    if (t.channel) {
      try {
        while (leftovers.size() < MAX_LEFTOVERS && t.channel->socket().receive_ready(d)) {
          leftovers.push_back(d);
        }
      } catch (const SocketError&) {
        // Nothing more to take from a failed socket.
      }
      t.channel->close();
    }
    while (leftovers.size() < MAX_LEFTOVERS && t.queue.try_pop(d)) leftovers.push_back(d);
  } catch (const std::bad_alloc&) {
    if (t.channel) t.channel->close();
  }
  // Counted before it is flagged, so that the dispatcher never reaps more than it counted.
  finished_pending_.fetch_add(1);
  t.finished.store(true, std::memory_order_release);
  // `t` is the dispatcher's from here on.
  for (const Datagram& d : leftovers) {
    if (!inbox_.push(d)) overflowed_.fetch_add(1, std::memory_order_relaxed);
  }
  // A continuation waits for this end to start.
  if (ending.taken_over) inbox_.wake();
}

// What the sink received in order is worth keeping when the transfer stopped short of its end
// for reasons outside the data (silence, a cancel, the server's stop, a takeover, a failed
// socket), not when the data itself was refused or the two ends lost step.
void TransferServer::keep_or_discard(Transfer& t, Outcome outcome,
                                     const TransferLoop::Ending& ending) noexcept {
  std::optional<FileClaim> declared = t.declared();
  const bool worth_keeping = ending.stopped || ending.taken_over || ending.failure ||
                             outcome == Outcome::timed_out || outcome == Outcome::cancelled ||
                             outcome == Outcome::failed;
  // A continuation that took up a plain upload's bytes, and whose client sent nothing after
  // them, never said they begin its source: they stay the plain upload's.
  if (declared && t.prefix_unchecked() && t.machine->bytes_received() == 0) declared.reset();
  // A plain upload is kept when its client is one of ours, which can check what was kept
  // against its source before it continues.
  const bool continuable =
      declared.has_value() || t.prefix_unchecked() || t.machine->sender_verifies();
  if (!continuable || !worth_keeping) return t.sink.discard();
  const KeepResult kept = t.sink.keep_partial(partials_, declared);
  try {
    const std::string name = printable(t.request.filename);
    const auto held = static_cast<unsigned long long>(kept.held);
    switch (kept.fate) {
      case PartialFate::kept:
        if (!declared) {
          SERVER_LOG.info(
              "Parcial de '%s' guardado: %s de una subida sin declarar, se puede continuar "
              "durante %.1f h",
              name.c_str(), counted(held, "byte", "bytes").c_str(),
              partials_.settings().keep_seconds / 3600.0);
          break;
        }
        SERVER_LOG.info("Parcial de '%s' guardado: %llu de %s, se puede continuar durante %.1f h",
                        name.c_str(), held, counted(declared->size, "byte", "bytes").c_str(),
                        partials_.settings().keep_seconds / 3600.0);
        break;
      case PartialFate::over_space:
        SERVER_LOG.warning(
            "Parcial de '%s' descartado (%s): no cabe en el espacio para parciales (%llu de "
            "%s ocupados)",
            name.c_str(), counted(held, "byte", "bytes").c_str(),
            static_cast<unsigned long long>(kept.used),
            counted(partials_.settings().space, "byte", "bytes").c_str());
        break;
      case PartialFate::failed:
        SERVER_LOG.warning("No se pudo guardar el parcial de '%s': %s", name.c_str(),
                           kept.detail.c_str());
        break;
      case PartialFate::disabled:
      case PartialFate::empty:
        break;
    }
  } catch (const std::exception&) {
    // Out of memory for a line: the partial is what matters.
  }
}

void TransferServer::reap_finished() {
  if (finished_pending_.load() == 0) return;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    it = it->second->finished.load(std::memory_order_acquire) ? reap(it) : std::next(it);
  }
}

TransferServer::TransferMap::iterator TransferServer::reap(TransferMap::iterator it) {
  finished_pending_.fetch_sub(1);
  Transfer& t = *it->second;
  recent_.add(it->first, monotonic_seconds(), std::move(t.fin_answer), std::move(t.sealed));
  receiving_names_.erase(t.request.filename);
  if (const auto n = per_source_.find(AddressBlock(it->first));
      n != per_source_.end() && --n->second == 0) {
    per_source_.erase(n);
  }
  return transfers_.erase(it);  // its loop let go of it before flagging it
}

// A FIN's source can be forged like any other: an answer larger than the FIN (beyond the
// refusals' allowance) goes out in its generic form, or not at all. Confirmations repeat a claim
// of the same size, so only a long ERROR to a plain FIN is ever cut.
void TransferServer::repeat_answer(const Datagram& d, const Bytes& answer) {
  constexpr std::size_t MAX_GROWTH = RefusalLimits{}.max_growth;
  if (answer.size() <= d.size + MAX_GROWTH) return send(d.source, answer);
  const auto p = parse_packet_view(answer);
  if (!p || !is_error(*p)) return;
  if (const auto reply = fitting_reply(as_text(p->payload), d.size, MAX_GROWTH)) {
    send(d.source, create_error_packet(*reply));
  }
}

// DATA or a FIN from a client with no transfer: the server was restarted, or let the transfer
// go. Told so, a client of ours stops at once instead of resending to nothing. The source may
// be forged, so the answer is held to the refusals' size allowance and rates, and has no line
// of its own.
void TransferServer::answer_stray(const Datagram& d, double now) {
  drop(d, "no pertenece a ninguna transferencia");
  const std::string text =
      refusal_text("No hay ninguna transferencia en curso desde " + d.source.to_string());
  RefusalPolicy::Judgement verdict;
  {
    std::lock_guard lock(refusal_mutex_);
    verdict = refusals_.judge(AddressBlock(d.source), d.size, text, now, /*summary_only=*/true);
  }
  if (verdict.reply == ReplyForm::whole) send(d.source, create_error_packet(text));
  if (verdict.reply == ReplyForm::generic) send(d.source, create_error_packet(generic_part(text)));
}

void TransferServer::drop(const Datagram& d, const char* why) {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (log::enabled(log::Level::Debug)) {
    SERVER_LOG.debug("Datagrama de %s descartado: %s", d.source.to_string().c_str(), why);
  }
}

void TransferServer::send(const SocketAddress& to, ByteView packet) {
  try {
    sock_.send_to(to, packet);
  } catch (const SocketError& e) {
    // The client asks again when no answer comes; nothing here is worth more than a line.
    SERVER_LOG.warning("No se pudo responder a %s: %s", to.to_string().c_str(), e.what());
  }
}

void TransferServer::refuse(const SocketAddress& to, std::size_t request_size,
                            std::string_view text, bool continuable) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  const std::string reply = refusal_text(text);
  RefusalPolicy::Verdict verdict;
  {
    std::lock_guard lock(refusal_mutex_);
    verdict = refusals_.on_refusal(AddressBlock(to), request_size, reply, monotonic_seconds());
  }
  // INFO: anyone can send handshakes, so a refusal says nothing about the server's health.
  if (verdict.log) {
    SERVER_LOG.info("Handshake rechazado de %s: %s", to.to_string().c_str(), reply.c_str());
  }
  if (verdict.reply) {
    send(to, continuable ? create_continuable_refusal(*verdict.reply)
                         : create_error_packet(*verdict.reply));
  }
}

void TransferServer::refuse_full(const SocketAddress& to, std::size_t request_size) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  if (!full_announced_) {
    full_announced_ = true;
    SERVER_LOG.info(
        "Servidor lleno (%s): los handshakes nuevos se rechazan y se cuentan en el resumen de "
        "rechazos",
        counted(transfers_.size(), "transferencia", "transferencias").c_str());
  }
  RefusalPolicy::Judgement verdict;
  {
    std::lock_guard lock(refusal_mutex_);
    verdict = refusals_.judge(AddressBlock(to), request_size, full_text_, monotonic_seconds(),
                              /*summary_only=*/true);
  }
  if (verdict.reply == ReplyForm::whole) send(to, full_reply_);
  if (verdict.reply == ReplyForm::generic) send(to, full_generic_reply_);
}

void TransferServer::log_refusal_summaries(bool all) {
  std::vector<RefusalPolicy::Summary> owed;
  {
    std::lock_guard lock(refusal_mutex_);
    owed = refusals_.take_summaries(monotonic_seconds(), all);
  }
  for (const auto& s : owed) {
    const std::string from = s.source ? s.source->to_string() : std::string("otras direcciones");
    SERVER_LOG.info("%s de %s", counted(s.suppressed, "rechazo más", "rechazos más").c_str(),
                    from.c_str());
  }
}

}  // namespace upload::server
