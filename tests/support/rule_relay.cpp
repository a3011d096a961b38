/*
 * Forwards datagrams between one client and a server on its own thread, letting a rule decide
 * which pass. The client talks to the front socket and the server to the back one. Each datagram
 * goes to the tap, then to the rule, and is either sent on or counted as swallowed, in one count
 * for both directions.
 */
#include "support/rule_relay.hpp"

#include <poll.h>

#include <chrono>

#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/loopback.hpp"

namespace upload::testing {
namespace {

// A zero timeout keeps the drain from blocking; a SocketError ends it and hands control back to
// poll().
bool receive_now(UdpSocket& sock, Datagram& d) {
  try {
    sock.receive_into(d, 0.0);
    return true;
  } catch (const SocketError&) {
    return false;
  }
}

}  // namespace

RuleRelay::RuleRelay(const SocketAddress& server, RelayRule rule, RelayTap tap)
    : server_(server), rule_(std::move(rule)), tap_(std::move(tap)) {
  front_.bind(SocketAddress{LOOPBACK, 0});
  back_.bind(SocketAddress{LOOPBACK, 0});
  // Started last, since run() uses both sockets as soon as it begins.
  thread_ = std::thread([this] { run(); });
}

RuleRelay::~RuleRelay() {
  // Set before the join, or run() would never return; its poll() wakes at least every 20 ms to
  // look.
  stopping_ = true;
  thread_.join();
}

bool RuleRelay::wait_swallowed(double timeout) const {
  const double deadline = monotonic_seconds() + timeout;
  while (swallowed() == 0) {
    if (monotonic_seconds() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool RuleRelay::forge_to_client(ByteView bytes) {
  if (!have_client_) return false;
  front_.send_to(client_, bytes);
  return true;
}

void RuleRelay::run() {
  pollfd fds[2] = {{front_.fd(), POLLIN, 0}, {back_.fd(), POLLIN, 0}};
  Datagram d;
  while (!stopping_) {
    if (::poll(fds, 2, 20) <= 0) continue;
    // Each socket is emptied, not read once: a receive may take several datagrams from the
    // system at a time and hand them out one by one, and poll() cannot see those.
    if (fds[0].revents != 0) {
      while (receive_now(front_, d)) {
        // The first source seen stays the client for good. Its address is stored before the flag
        // that forge_to_client() tests.
        if (!have_client_) {
          client_ = d.source;
          have_client_ = true;
        }
        if (tap_) tap_(Way::to_server, d.whole());
        if (rule_(Way::to_server, parse_packet(d.bytes()))) {
          back_.send_to(server_, d.whole());
        } else {
          ++swallowed_;
        }
      }
    }
    if (fds[1].revents != 0) {
      while (receive_now(back_, d)) {
        // Until a client is known there is nowhere to send this, so it is discarded without
        // reaching tap, rule or count.
        if (!have_client_) continue;
        if (tap_) tap_(Way::to_client, d.whole());
        if (rule_(Way::to_client, parse_packet(d.bytes()))) {
          front_.send_to(client_, d.whole());
        } else {
          ++swallowed_;
        }
      }
    }
  }
}

}  // namespace upload::testing
