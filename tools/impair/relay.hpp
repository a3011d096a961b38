// The relay between its clients and one server: every datagram passes through the fault model
// on its way, and delayed or held-back datagrams wait in timer queues served by the poll
// timeout, on one thread. Each client has a socket of its own towards the server, so that the
// server tells the clients apart; all of them share one path per direction (the same fault
// model, bottleneck, queue and delay), as flows through one real link would.
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fault_model.hpp"
#include "net/udp_socket.hpp"
#include "options.hpp"
#include "path_timing.hpp"
#include "ring.hpp"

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

  // The counts of one direction over all clients; `stray` up counts the datagrams of sources
  // turned away by --max-clients.
  Counters counters(Direction direction) const noexcept;

  struct ClientCounts {
    upload::SocketAddress address;
    std::array<Counters, 2> counters;
  };
  // Each client's own counts, in the order the relay first heard them.
  std::vector<ClientCounts> client_counts() const;

 private:
  struct Held {
    Bytes data;
    std::uint64_t behind;  // later datagrams of its client still to go out before this one
    double deadline;
  };
  struct Client {
    upload::SocketAddress address;  // where it sends from, on the listening socket
    upload::UdpSocket upstream;     // the relay's socket towards the server for this client
    // Where its datagrams go: the target, or with --follow-port the port of the latest reply.
    upload::SocketAddress target;
    std::array<Counters, 2> counters{};
    // Reordering acts within one client's flow: another client's traffic does not release them.
    std::array<std::vector<Held>, 2> held;
  };
  struct Waiting {
    std::size_t client = 0;
    Bytes data;
    double release = 0.0;
    bool hold = false;
  };

  // Takes what waits on `fd`: the listening socket when `client` is LISTENING, else that
  // client's upstream socket.
  void receive_all(int fd, std::size_t client, double now);
  // The client that sends from `source`, added when new; nothing when there is no room for it.
  std::optional<std::size_t> client_at(const upload::SocketAddress& source);
  void on_datagram(std::size_t client, Direction direction, ByteView data, double now);
  void dispatch(std::size_t client, Direction direction, Bytes data, Plan::Slot slot, double now);
  void pass(std::size_t client, Direction direction, Bytes data, bool hold, double now);
  void transmit(std::size_t client, Direction direction, ByteView data);
  void send(Client& client, Direction direction, ByteView data);
  void release_due(double now);
  double next_wake(double now) const;
  bool has_room(Counters& counts);

  // Buffers for the datagrams that wait, handed round so that relaying allocates nothing once
  // the pool has grown to the most that waited at once.
  Bytes acquire();
  void recycle(Bytes&& buffer);

  Options options_;
  upload::UdpSocket listen_;
  std::uint16_t listen_port_ = 0;
  upload::SocketAddress target_;
  FaultModel model_;

  std::vector<Client> clients_;
  std::unordered_map<upload::SocketAddress, std::size_t, upload::SocketAddressHash> by_address_;
  // The listening socket, the interrupt's wake descriptor (-1 when none: poll skips it), then
  // each client's upstream socket, in the order of clients_.
  std::vector<pollfd> polls_;
  std::array<Counters, 2> refused_{};  // datagrams of sources beyond --max-clients

  // The delay line of each direction, by release time: one path, so one order for all clients.
  std::array<Ring<Waiting>, 2> line_;
  std::array<PathTiming, 2> timing_{};
  std::size_t waiting_ = 0;  // in the delay lines and held back, over all clients
  std::vector<Bytes> spare_;

  // Room for the largest UDP datagram, so that the relay never cuts one short unless it means to.
  Bytes buffer_ = Bytes(65536);

  double started_ = 0.0;
  double last_traffic_ = 0.0;
};

}  // namespace impair
