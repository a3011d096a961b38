#include "engines/driver.hpp"

#include <algorithm>
#include <array>

#include "support/errors.hpp"

namespace upload {
namespace {

// Datagrams handed out, and datagrams taken without waiting, per round.
constexpr std::size_t BATCH = 32;

// Sends `batch` to the machine's peer in one go. A hook has no queue to drain, so with one
// the datagrams go out one by one and nothing is drained.
void send_all(Machine& machine, UdpSocket& sock, bool with_hook, std::span<const Transmit> batch) {
  if (!with_hook) {
    machine.on_stale_dropped(sock.send_batch(machine.peer(), batch));
    return;
  }
  send_each(sock, machine.peer(), batch);
}

}  // namespace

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

void drive(Machine& machine, UdpSocket& sock, const RecvHook& hook, const Clock& clock) {
  std::array<Transmit, BATCH> out;
  Datagram d;
  for (;;) {
    for (;;) {
      const std::size_t n = machine.poll_transmit(out, clock());
      send_all(machine, sock, static_cast<bool>(hook), std::span(out.data(), n));
      if (n < out.size()) break;
    }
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
    machine.on_datagram(d.source, d.bytes(), now);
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
      machine.on_datagram(d.source, d.bytes(), now);
    }
  }
}

}  // namespace upload
