// The relay between one client and one server: every datagram passes through the fault model
// on its way, and delayed or held-back datagrams wait in one timer queue served by the poll
// timeout, on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include "fault_model.hpp"
#include "net/udp_socket.hpp"
#include "options.hpp"

namespace impair {

class Relay {
 public:
  // Binds the listening socket on 127.0.0.1 and resolves the target. Throws SocketError.
  explicit Relay(const Options& options);

  std::uint16_t listen_port() const noexcept { return listen_port_; }

  // Relays until an armed signal arrives (see upload::interrupt), or --duration has passed, or
  // --idle has passed without a datagram. Datagrams still waiting then are discarded.
  // Throws SocketError when a wait or a receive fails; a refused send is only counted.
  void run();

  const Counters& counters(Direction direction) const noexcept {
    return counters_[static_cast<std::size_t>(direction)];
  }

 private:
  struct Waiting {
    Direction direction;
    Bytes data;
    bool hold;
  };
  struct Held {
    Bytes data;
    std::uint64_t behind;  // later datagrams still to go out before this one
    double deadline;
  };

  void receive_all(upload::UdpSocket& socket, double now);
  void on_datagram(Direction direction, ByteView data, double now);
  void pass(Direction direction, Bytes data, bool hold, double now);
  void transmit(Direction direction, ByteView data);
  void send(Direction direction, ByteView data);
  void release_due(double now);
  double next_wake(double now) const;
  bool has_room(Direction direction);
  std::size_t waiting() const noexcept;

  Counters& counts(Direction direction) noexcept {
    return counters_[static_cast<std::size_t>(direction)];
  }

  Options options_;
  upload::UdpSocket listen_;
  upload::UdpSocket upstream_;
  std::uint16_t listen_port_ = 0;
  upload::SocketAddress target_;
  std::optional<upload::SocketAddress> client_;
  FaultModel model_;
  std::array<Counters, 2> counters_{};

  // The delay line, by release time; for equal times, in arrival order.
  std::multimap<double, Waiting> line_;
  std::array<double, 2> last_release_{};
  std::array<double, 2> link_free_{};  // when each direction's bottleneck is done sending
  std::array<std::deque<Held>, 2> held_;

  // Room for the largest UDP datagram, so that the relay never cuts one short unless it means to.
  Bytes buffer_ = Bytes(65536);

  double started_ = 0.0;
  double last_traffic_ = 0.0;
};

}  // namespace impair
