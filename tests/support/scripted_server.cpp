/*
 * Runs a test's script on a thread of its own over a loopback UDP socket, while the test's thread
 * waits for and reads what came in. What receive() takes from the socket goes through record(),
 * which keeps the bytes, makes the sender the current client for replies and wakes waiting tests.
 * One mutex guards the record, the client, the end flag and the failure text; the stop flag is
 * atomic, so the script's waits can poll it without locking. stop() joins the script before it
 * drains the socket, so late datagrams follow the earlier ones.
 */
#include "support/scripted_server.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/loopback.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::testing {
namespace {

// How often a waiting script looks whether the test wants it to stop.
constexpr double STOP_POLL = 0.05;

}  // namespace

ScriptedServer::ScriptedServer(Script script) {
  socket_.bind(SocketAddress{LOOPBACK, 0});
  // Port 0 lets the system pick, so the real port is read back, and before the thread starts: both
  // threads can then read address_ without a lock.
  address_ = socket_.local_address();
  thread_ = std::thread([this, script = std::move(script)] {
    try {
      script(*this);
    } catch (const std::exception& e) {
      // Released at the end of the catch block, before the lock below is taken: the mutex is not
      // recursive.
      std::lock_guard lock(mutex_);
      failure_ = e.what();
    }
    std::lock_guard lock(mutex_);
    // Set after a throw too, so wait_done() is true for a failed script as well; failure() tells
    // the two apart.
    done_ = true;
    changed_.notify_all();
  });
}

ScriptedServer::~ScriptedServer() { stop(); }

void ScriptedServer::record(const Datagram& d) {
  std::lock_guard lock(mutex_);
  received_.emplace_back(d.bytes().begin(), d.bytes().end());
  client_ = d.source;
  changed_.notify_all();
}

std::optional<Datagram> ScriptedServer::receive(double timeout) {
  const double deadline = monotonic_seconds() + timeout;
  Datagram d;
  for (;;) {
    if (stopping_.load()) return std::nullopt;
    const double remaining = deadline - monotonic_seconds();
    if (remaining <= 0) return std::nullopt;
    try {
      // Waits in slices, so that a stop is noticed within about 0.05 s: a timeout of 0.12 becomes
      // 0.05, 0.05 and the rest.
      socket_.receive_into(d, std::min(remaining, STOP_POLL));
    } catch (const ReceiveTimeout&) {
      continue;
    }
    record(d);
    return d;
  }
}

RecvHook ScriptedServer::hook() {
  return [this](double timeout) {
    if (auto d = receive(timeout)) return *d;
    if (stopping_.load()) throw SocketError("servidor de prueba detenido");
    throw ReceiveTimeout();
  };
}

void ScriptedServer::reply(ByteView bytes) { socket_.send_to(client(), bytes); }

void ScriptedServer::reply_from(const SocketAddress& local, ByteView bytes) {
  UdpSocket stranger;
  stranger.bind(local);
  stranger.send_to(client(), bytes);
}

void ScriptedServer::record_until_stopped() {
  while (!stopping_.load()) receive(STOP_POLL);
}

std::string ScriptedServer::accept_handshake() {
  const auto d = receive(30.0);
  if (!d) throw std::runtime_error("no llegó el handshake");
  const auto hs = parse_packet(d->bytes());
  if (!hs || !is_handshake(*hs)) throw std::runtime_error("el primer paquete no es un handshake");
  const HandshakeParse parsed = parse_handshake(hs->payload);
  if (!parsed.request) throw std::runtime_error(parsed.refusal);
  reply(create_handshake_ack(false));
  return parsed.request->protocol;
}

void ScriptedServer::each_packet(const std::function<void(const Packet&)>& handle) {
  while (!stopping_.load()) {
    const auto d = receive(STOP_POLL);
    if (!d) continue;
    if (const auto p = parse_packet(d->bytes())) handle(*p);
  }
}

SocketAddress ScriptedServer::client() const {
  std::lock_guard lock(mutex_);
  if (!client_) throw SocketError("el servidor de prueba aún no tiene cliente");
  return *client_;
}

bool ScriptedServer::wait_done(double timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return done_; });
}

bool ScriptedServer::wait_until(const std::function<bool(const std::vector<Bytes>&)>& ready,
                                double timeout) {
  std::unique_lock lock(mutex_);
  // `ready` runs with mutex_ held: calling received() or client() from it would deadlock.
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout),
                           [&] { return ready(received_); });
}

void ScriptedServer::stop() {
  stopping_.store(true);
  // Joined without holding mutex_, which the script's thread needs in order to finish. A second
  // call finds nothing to join.
  if (thread_.joinable()) thread_.join();
  // Datagrams that reached the socket after the script's last receive are part of what the
  // program sent.
  Datagram d;
  for (;;) {
    try {
      socket_.receive_into(d, 0.0);
    } catch (const SocketError&) {
      return;
    }
    record(d);
  }
}

std::vector<Bytes> ScriptedServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string ScriptedServer::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::optional<Bytes> acknowledgement(const Packet& p) {
  if (is_data(p)) return create_ack_packet(p.seq);
  if (is_fin(p)) return create_ack_packet(FIN_ACK_NUMBER);
  return std::nullopt;
}

std::vector<Packet> decode_all(const std::vector<Bytes>& datagrams) {
  std::vector<Packet> packets;
  for (const Bytes& d : datagrams) {
    if (auto p = parse_packet(d)) packets.push_back(std::move(*p));
  }
  return packets;
}

}  // namespace upload::testing
