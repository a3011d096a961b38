// What the server keeps of one accepted transfer: the request, the chosen engine's receiving
// machine with a context of its own, the sink the machine writes to, and the way its client's
// datagrams arrive (a socket of its own, or a queue the dispatcher fills).
//
// Two threads share it, each with its own part. The dispatcher creates it, owns it in its map,
// reads only the constant fields and `finished`, and pushes to `queue`; it destroys it only
// after `finished`. The event loop it is assigned to owns everything else (the machine, the
// sink, the channel, the ending fields) from its adoption until it sets `finished`, after which
// it never touches it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client_channel.hpp"
#include "client_queue.hpp"
#include "engines/get_protocol.hpp"
#include "engines/sealed_link.hpp"
#include "handshake_request.hpp"
#include "machines/receive_machine.hpp"
#include "net/endpoint.hpp"
#include "publishing_sink.hpp"
#include "storage.hpp"

namespace upload::server {

class TransferLoop;

struct Transfer {
  Transfer(std::uint64_t id, const SocketAddress& client, HandshakeRequest request,
           EngineKind engine, bool verbose, const ReceiveSettings& settings, Storage& storage,
           std::size_t queue_capacity, double start,
           OverwritePolicy overwrite = OverwritePolicy::any)
      : id(id),
        client(client),
        request(std::move(request)),
        start(start),
        settings(settings),
        context(make_context(engine, verbose)),
        sink(storage, this->request.filename, overwrite),
        queue(queue_capacity),
        machine(make_receiver(engine, *context, sink, client, settings, start)) {}

  // Unique over the server's life: a loop told of datagrams for a transfer it no longer owns
  // finds no transfer under the number, where an address might already name another.
  const std::uint64_t id;
  const SocketAddress client;
  const HandshakeRequest request;
  const double start;  // the handshake's acceptance (monotonic seconds)
  const ReceiveSettings settings;
  Bytes handshake_ack;  // the acceptance, as sent and as repeated; set before the adoption
  // The machine's round-trip timer, counters and trace: this transfer's alone.
  const std::unique_ptr<Context> context;
  PublishingSink sink;
  // The datagrams the dispatcher hands over when the transfer has no socket of its own.
  ClientQueue queue;
  // None when the system refused the transfer a socket of its own: the loop takes the queue.
  std::unique_ptr<ClientChannel> channel;
  // The sealed session, once the client asked for one with `seal_request` (the handshake's
  // first message, as first received) and was answered `seal_answer`: from then on every
  // datagram of the transfer goes and comes through it. The loop's.
  std::shared_ptr<SealedTransfer> sealed;
  Bytes seal_request;
  Bytes seal_answer;
  // Declared after what it uses, so that it goes first.
  const std::unique_ptr<ReceiveMachine> machine;
  // The loop that runs it; set by the dispatcher before the adoption, constant after.
  TransferLoop* loop = nullptr;
  // The name's lock among the servers on the storage directory: set by the dispatcher before
  // the adoption, let go by the loop at the end, once the file is published or kept aside.
  std::optional<NameLock> name_lock;

  // The whole source as its client declared it to continue an interrupted upload, and the
  // acceptance of that continuation. Set once, by whoever runs the machine at the time (the
  // dispatcher before the adoption, the loop after it); the dispatcher reads it to decide
  // whether a continuation may take the transfer over.
  std::optional<FileClaim> declared() const {
    const std::lock_guard lock(declared_mutex_);
    return declared_;
  }
  Bytes continue_ack() const {
    const std::lock_guard lock(declared_mutex_);
    return continue_ack_;
  }
  // `unchecked`: the acceptance took up a partial of a plain upload, whose beginning only the
  // client can compare with its source; until the client sends something after it, the partial
  // is still that plain upload's. `from_start`: the client declared it with RESTART.
  void declare(const FileClaim& whole, Bytes acceptance, bool unchecked = false,
               bool from_start = false) {
    const std::lock_guard lock(declared_mutex_);
    declared_ = whole;
    continue_ack_ = std::move(acceptance);
    unchecked_ = unchecked;
    from_start_ = from_start;
  }
  bool prefix_unchecked() const {
    const std::lock_guard lock(declared_mutex_);
    return unchecked_;
  }
  bool declared_from_start() const {
    const std::lock_guard lock(declared_mutex_);
    return from_start_;
  }

  // Set by the dispatcher before it asks the loop to end the transfer for a continuation, read
  // by the loop afterwards.
  std::string taken_over_by;  // the address of the client that continues it
  bool take_over_asked = false;

  // Written by the loop before `finished`.
  bool completed = false;
  Bytes fin_answer;  // what a repeated FIN gets once the transfer is over
  std::atomic<bool> finished{false};

 private:
  mutable std::mutex declared_mutex_;
  std::optional<FileClaim> declared_;
  Bytes continue_ack_;
  bool unchecked_ = false;
  bool from_start_ = false;
};

}  // namespace upload::server
