// The loop that runs an engine half's machine over a socket: the only place where an engine's
// datagrams meet the network and its timers meet the clock.
#pragma once

#include "engines/protocol.hpp"
#include "engines/sealed_link.hpp"
#include "machines/machine.hpp"
#include "support/clock.hpp"

namespace upload {

// Runs `machine` until it ends. Each round sends what the machine hands out, in one batch,
// then waits until the machine's next deadline for a datagram: from `hook` when given, else
// from `sock`, and then everything `sock` already holds, so that the answers to a burst go
// out together. Time comes from `clock`. A send that fails throws SocketError (except a
// best-effort one); Interrupted, and whatever the hook throws besides SocketError, pass.
// With a `link`, every datagram goes out sealed and only what opens under it, from the machine's
// peer, reaches the machine.
void drive(Machine& machine, UdpSocket& sock, const RecvHook& hook, const Clock& clock,
           SealedLink* link = nullptr);

// How a driver's socket takes a machine's datagrams: in batches (as few system calls as the
// system allows, with the drains that first transmissions ask for), or one at a time, where a
// batch cannot serve (a socket shared between threads, a hook with no queue to drain).
enum class Sending { batched, one_at_a_time };

// The one poll-and-send loop of every driver, the client's and the server's: sends everything
// `machine` hands out at `now` to `to` through `sock`, in order. One at a time, nothing is
// drained and a failed best-effort datagram is skipped. Throws SocketError for any other
// failed send.
// With a `link`, each datagram is sealed first.
void send_pending(Machine& machine, UdpSocket& sock, const SocketAddress& to, Sending sending,
                  double now, SealedLink* link = nullptr);

// Hands `d` to `machine` at `now`: with a `link`, what `d` carries once opened, and nothing when
// it does not open; a datagram from anyone but the machine's peer goes as it is, to be dropped
// and counted, without costing the link a packet number of the peer's.
void feed(Machine& machine, const Datagram& d, double now, SealedLink* link);

}  // namespace upload
