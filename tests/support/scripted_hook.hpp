// A receive hook that plays a script of network events against a FakeClock, so that an engine
// can be driven through losses, delays and strays step by step without sleeping.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "engines/protocol.hpp"
#include "support/errors.hpp"
#include "support/fake_clock.hpp"

namespace upload::testing {

class ScriptedHook {
 public:
  explicit ScriptedHook(FakeClock& clock) : clock_(clock) {}
  ScriptedHook(const ScriptedHook&) = delete;
  ScriptedHook& operator=(const ScriptedHook&) = delete;

  // `bytes` from `source`, arriving `delay` seconds after the wait begins. When the delay is
  // longer than the wait, the wait runs out first (its whole timeout passes) and the datagram
  // stays in flight for the next wait, with the rest of its delay.
  ScriptedHook& deliver(ByteView bytes, SocketAddress source, double delay = 0.0) {
    steps_.push_back({Kind::Deliver, Bytes(bytes.begin(), bytes.end()), source, delay});
    return *this;
  }
  // Waits in which nothing arrives: each lets its whole timeout pass.
  ScriptedHook& silence(int times = 1) {
    for (int i = 0; i < times; ++i) steps_.push_back({Kind::Silence, {}, {}, 0.0});
    return *this;
  }
  // Waits that fail at once with a socket error other than a timeout.
  ScriptedHook& fail(int times = 1) {
    for (int i = 0; i < times; ++i) steps_.push_back({Kind::Fail, {}, {}, 0.0});
    return *this;
  }
  // A wait cut short by the terminal's interrupt.
  ScriptedHook& interrupt() {
    steps_.push_back({Kind::Interrupt, {}, {}, 0.0});
    return *this;
  }

  // Once the script is spent the network is silent.
  RecvHook hook() {
    return [this](double timeout) { return play(timeout); };
  }

  // The timeout of every call, in order.
  const std::vector<double>& timeouts() const { return timeouts_; }
  std::size_t steps_left() const { return steps_.size(); }

 private:
  enum class Kind { Deliver, Silence, Fail, Interrupt };
  struct Step {
    Kind kind;
    Bytes bytes;
    SocketAddress source;
    double delay;
  };

  Datagram play(double timeout) {
    timeouts_.push_back(timeout);
    if (steps_.empty()) {
      clock_.advance(timeout);
      throw ReceiveTimeout();
    }
    Step& step = steps_.front();
    switch (step.kind) {
      case Kind::Deliver: {
        if (step.delay > timeout) {
          step.delay -= timeout;
          clock_.advance(timeout);
          throw ReceiveTimeout();
        }
        clock_.advance(step.delay);
        Datagram d = Datagram::of(step.bytes, step.source);
        steps_.pop_front();
        return d;
      }
      case Kind::Silence:
        steps_.pop_front();
        clock_.advance(timeout);
        throw ReceiveTimeout();
      case Kind::Fail:
        steps_.pop_front();
        throw SocketError("error al recibir: Connection refused");
      case Kind::Interrupt:
        steps_.pop_front();
        throw Interrupted();
    }
    throw std::logic_error("unreachable");
  }

  FakeClock& clock_;
  std::deque<Step> steps_;
  std::vector<double> timeouts_;
};

}  // namespace upload::testing
