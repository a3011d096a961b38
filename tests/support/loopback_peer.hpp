// Test fixtures for driving an engine without sleeps: a clock the test steps, and a real UDP
// socket on loopback that stands in for the far side, so the engine's sends can be read back.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "clock.hpp"
#include "endpoint.hpp"
#include "errors.hpp"
#include "packet.hpp"
#include "udp_socket.hpp"

namespace upload::testing {

// A clock that moves only when the test moves it.
struct FakeClock {
  double now = 1000.0;
  Clock clock() {
    return [this] { return now; };
  }
  void advance(double seconds) { now += seconds; }
};

// A bound loopback socket that receives what the engine under test sends to it.
class LoopbackPeer {
 public:
  LoopbackPeer();

  SocketAddress address() const { return address_; }
  Endpoint endpoint() const { return address_.to_endpoint(); }
  UdpSocket& socket() { return socket_; }

  // The packets that arrived since the last call, decoded (undecodable ones are skipped), in
  // order. Waits up to `patience` seconds for at least `at_least` of them.
  std::vector<Packet> drain(std::size_t at_least = 0, double patience = 2.0);

  // A datagram that seems to come from this peer, for a receive hook to return.
  Datagram from_peer(ByteView bytes) const { return Datagram::of(bytes, address_); }

 private:
  UdpSocket socket_;
  SocketAddress address_;
};

// The address of the engine's own socket after its first send, for a peer that answers it.
SocketAddress bound_loopback(UdpSocket& sock);

// Collects the lines written through the log output while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  const std::vector<std::string>& lines() const { return lines_; }
  bool contains(const std::string& line) const;
  std::size_t count(const std::string& line) const;
  std::size_t count_prefix(const std::string& prefix) const;

 private:
  std::vector<std::string> lines_;
};

// A fresh temporary directory, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers.
Bytes read_file(const std::string& path);
void write_file(const std::string& path, ByteView bytes);
// `size` bytes of a repeatable pseudo-random pattern.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace upload::testing
