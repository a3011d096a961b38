// A relay in the test's own process between one client and a server, which passes or swallows
// each datagram as a rule of the test says: a path that fails exactly where a test wants it to,
// with no timing involved.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "wire/packet.hpp"

namespace upload::testing {

enum class Way { to_server, to_client };

// Called on the relay's thread for every datagram, with the packet it decodes to (none when it
// does not decode): true to pass it on, false to swallow it.
using RelayRule = std::function<bool(Way, const std::optional<Packet>&)>;
// Sees every datagram as it arrived, before the rule, on the relay's thread.
using RelayTap = std::function<void(Way, ByteView)>;

class RuleRelay {
 public:
  // Listens on a free loopback port for the client and forwards to `server` under `rule`.
  RuleRelay(const SocketAddress& server, RelayRule rule, RelayTap tap = {});
  ~RuleRelay();
  RuleRelay(const RuleRelay&) = delete;
  RuleRelay& operator=(const RuleRelay&) = delete;

  std::uint16_t port() const { return front_.local_address().port; }
  // Datagrams swallowed so far, both ways.
  std::size_t swallowed() const { return swallowed_.load(); }
  // Waits up to `timeout` seconds until something was swallowed.
  bool wait_swallowed(double timeout) const;

  // Sends `bytes` to the server from the address and port the server takes for the client's:
  // what anyone who learns them can do. Any thread.
  void forge_to_server(ByteView bytes) { back_.send_to(server_, bytes); }
  // Sends `bytes` to the client as though from the server, once the client has sent something.
  // Any thread. False when there is no client yet.
  bool forge_to_client(ByteView bytes);

 private:
  void run();

  UdpSocket front_;  // faces the client
  UdpSocket back_;   // faces the server, as the client's stand-in
  SocketAddress server_;
  RelayRule rule_;
  RelayTap tap_;
  std::atomic<bool> have_client_{false};
  SocketAddress client_;  // written once, before have_client_
  std::atomic<std::size_t> swallowed_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace upload::testing
