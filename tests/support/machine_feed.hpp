// Drives an engine half's machine by hand: what it hands out, decoded, and datagrams from its
// peer or from elsewhere, at times the test chooses. No socket, no clock, no sleep.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "machines/machine.hpp"
#include "wire/packet.hpp"

namespace upload::testing {

// One datagram the machine handed out, joined and decoded (nullopt when it does not decode).
struct Sent {
  Bytes bytes;
  std::optional<Packet> packet;
  bool after_drain = false;
  bool best_effort = false;
};

// Everything the machine wants sent at `now`, in order.
inline std::vector<Sent> poll_all(Machine& machine, double now) {
  std::vector<Sent> sent;
  std::array<Transmit, 8> out;
  for (;;) {
    const std::size_t n = machine.poll_transmit(out, now);
    for (std::size_t i = 0; i < n; ++i) {
      Sent s;
      s.bytes.assign(out[i].head.begin(), out[i].head.end());
      s.bytes.insert(s.bytes.end(), out[i].tail.begin(), out[i].tail.end());
      s.packet = parse_packet(s.bytes);
      s.after_drain = out[i].after_drain;
      s.best_effort = out[i].best_effort;
      sent.push_back(std::move(s));
    }
    if (n < out.size()) return sent;
  }
}

// Feeds `bytes` as though the peer sent it.
inline void from_peer(Machine& machine, ByteView bytes, double now) {
  machine.on_datagram(machine.peer(), bytes, now);
}

// Lets time run to the machine's next deadline and wakes it there; returns that time.
inline double run_to_deadline(Machine& machine) {
  const double at = machine.next_deadline();
  machine.on_timer(at);
  return at;
}

}  // namespace upload::testing
