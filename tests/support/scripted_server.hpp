// A UDP peer on loopback that plays the far side of an exchange with a program under test, as
// the test scripts it, on a thread of its own. Every datagram it receives is recorded, so a test
// can check what the program sent (and that it sent nothing) after the program has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engines/protocol.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "wire/packet.hpp"

namespace upload::testing {

class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedServer&)>;

  // Binds 127.0.0.1 on a free port and starts `script` on the server's thread.
  explicit ScriptedServer(Script script);
  // stop(), then the socket closes.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  SocketAddress address() const { return address_; }
  std::string port_text() const { return std::to_string(address_.port); }

  // --- For the script, on the server's thread. ---

  // The next datagram within `timeout` seconds, or nothing when none came or the test is
  // stopping the server. The datagram is recorded and its source becomes the client.
  std::optional<Datagram> receive(double timeout);
  // receive() in the shape of an engine's receive hook: throws ReceiveTimeout when nothing
  // came, SocketError once the test stops the server (so an engine's wait ends at once).
  RecvHook hook();
  // Sends to the client from the server's socket.
  void reply(ByteView bytes);
  // Sends to the client from a fresh socket bound to `local`: a datagram from a stranger.
  void reply_from(const SocketAddress& local, ByteView bytes);
  // Records whatever arrives until the test stops the server.
  void record_until_stopped();
  // Takes the handshake a client opens with and accepts it as the server does, without offering
  // verification; returns the engine it asks for. Throws when nothing came within 30 s, or
  // something other than a valid handshake came first.
  std::string accept_handshake();
  // Hands every datagram that decodes to `handle`, until the test stops the server. What does not
  // decode is recorded all the same.
  void each_packet(const std::function<void(const Packet&)>& handle);
  SocketAddress client() const;
  UdpSocket& socket() { return socket_; }
  bool stopping() const { return stopping_.load(); }

  // --- For the test. ---

  // Waits up to `timeout` seconds for the script to return; true if it did.
  bool wait_done(double timeout);
  // Waits up to `timeout` seconds until `ready` holds for the datagrams received so far.
  bool wait_until(const std::function<bool(const std::vector<Bytes>&)>& ready, double timeout);
  // Ends the script's waits, joins its thread, and records what is still queued on the socket.
  // Idempotent.
  void stop();
  // Every datagram received so far, in order.
  std::vector<Bytes> received() const;
  // The text of the exception that ended the script, empty if none did.
  std::string failure() const;

 private:
  void record(const Datagram& d);

  UdpSocket socket_;
  SocketAddress address_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> received_;
  std::optional<SocketAddress> client_;
  bool done_ = false;
  std::string failure_;
  std::thread thread_;  // last: started once everything above exists
};

// The ACK a receiver answers a DATA packet with (its own number) or a FIN with (number 0);
// nothing for a packet of any other kind.
std::optional<Bytes> acknowledgement(const Packet& p);

// The decodable packets among `datagrams`, in order.
std::vector<Packet> decode_all(const std::vector<Bytes>& datagrams);

}  // namespace upload::testing
