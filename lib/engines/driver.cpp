#include "engines/driver.hpp"

#include <algorithm>
#include <array>

#include "support/errors.hpp"

namespace upload {
namespace {

// Datagrams handed out, and datagrams taken without waiting, per round: a link seals as many.
constexpr std::size_t BATCH = SealedLink::BATCH;

void send_each(UdpSocket& sock, const SocketAddress& to, std::span<const Transmit> batch) {
  for (const Transmit& t : batch) {
    try {
      sock.send_to(to, t.head, t.tail);
    } catch (const SocketError&) {
      // A refusal's ERROR: the transfer is over whether it arrives or not.
      if (!t.best_effort) throw;
    }
  }
}

}  // namespace

void send_pending(Machine& machine, UdpSocket& sock, const SocketAddress& to, Sending sending,
                  double now, SealedLink* link) {
  std::array<Transmit, BATCH> out;
  for (;;) {
    const std::size_t n = machine.poll_transmit(out, now);
    if (link != nullptr) link->seal(std::span(out.data(), n));
    const std::span<const Transmit> batch(out.data(), n);
    if (sending == Sending::batched) {
      machine.on_stale_dropped(sock.send_batch(to, batch));
    } else {
      send_each(sock, to, batch);
    }
    if (n < out.size()) return;
  }
}

void feed(Machine& machine, const Datagram& d, double now, SealedLink* link) {
  if (link == nullptr || d.source != machine.peer()) {
    return machine.on_datagram(d.source, d.bytes(), now);
  }
  if (const std::optional<ByteView> packet = link->open(d)) {
    machine.on_datagram(d.source, *packet, now);
  }
}

void drive(Machine& machine, UdpSocket& sock, const RecvHook& hook, const Clock& clock,
           SealedLink* link) {
  // A hook has no queue to drain.
  const Sending sending = hook ? Sending::one_at_a_time : Sending::batched;
  Datagram d;
  for (;;) {
    send_pending(machine, sock, machine.peer(), sending, clock(), link);
    if (machine.done()) return;

    const double deadline = machine.next_deadline();
    const double wait = deadline - clock();
    if (wait <= 0) {
      machine.on_timer(clock());
      continue;
    }
    try {
      if (hook) {
        d = hook(wait);
      } else {
        sock.receive_into(d, wait);
      }
    } catch (const ReceiveTimeout&) {
      // The wait ran to the deadline: a socket's timer may end it a hair early, and a hook
      // that says so is believed.
      machine.on_timer(std::max(clock(), deadline));
      continue;
    } catch (const SocketError& e) {
      machine.on_receive_error(e.what(), clock());
      continue;
    }
    const double now = clock();
    feed(machine, d, now, link);
    // What else is already queued is fed before anything is sent, so that the answers to a
    // burst leave together.
    if (hook) continue;
    for (std::size_t taken = 1; taken < BATCH && !machine.done(); ++taken) {
      try {
        if (!sock.receive_buffered(d)) break;
      } catch (const SocketError& e) {
        machine.on_receive_error(e.what(), now);
        break;
      }
      feed(machine, d, now, link);
    }
  }
}

}  // namespace upload
