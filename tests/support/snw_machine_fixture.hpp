// Stop-and-wait's machines under test: an engine whose context they share, a conversation that
// feeds a machine replies at chosen times the way a driver would, and a sink in memory whose
// failures the test chooses.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/stop_and_wait.hpp"
#include "files/receive_sink.hpp"
#include "support/machine_feed.hpp"
#include "support/memory_sink.hpp"

namespace upload::testing {

// A stop-and-wait engine whose context its machines are given, so that they trace under the
// engine's logger and in its words, and a second machine starts from the timer the first left.
struct SnwEngine : StopAndWait {
  using StopAndWait::_context;
  using StopAndWait::StopAndWait;
};

// Runs a machine as a driver would, at times the test sets: after every step it takes what the
// machine hands out, so `sent` holds every datagram in the order it would go out.
class Conversation {
 public:
  Conversation(Machine& machine, double start) : now(start), machine_(machine) { take(); }

  // `bytes` from the peer `delay` seconds after the previous step. A deadline that falls before
  // then wakes the machine first, as the driver's wait would run out; once the machine has
  // ended, nothing more arrives.
  Conversation& reply(ByteView bytes, double delay = 0.0) {
    return arrive(machine_.peer(), bytes, delay);
  }
  Conversation& arrive(const SocketAddress& source, ByteView bytes, double delay = 0.0) {
    const double at = now + delay;
    while (!machine_.done() && machine_.next_deadline() < at) silence();
    if (machine_.done()) return *this;
    now = at;
    machine_.on_datagram(source, bytes, now);
    take();
    return *this;
  }
  // Waits in which nothing arrives: each runs to the machine's next deadline.
  Conversation& silence(int times = 1) {
    for (int i = 0; i < times; ++i) {
      if (machine_.next_deadline() == NO_DEADLINE) throw std::logic_error("no deadline to reach");
      now = run_to_deadline(machine_);
      take();
    }
    return *this;
  }
  // A wait that fails at once with a socket error.
  Conversation& fail(const std::string& what = "error al recibir: Connection refused") {
    machine_.on_receive_error(what, now);
    take();
    return *this;
  }

  std::vector<Sent> sent;
  std::vector<double> sent_at;  // when each of `sent` was handed out
  double now;

 private:
  void take() {
    for (Sent& s : poll_all(machine_, now)) {
      sent.push_back(std::move(s));
      sent_at.push_back(now);
    }
  }

  Machine& machine_;
};

}  // namespace upload::testing
