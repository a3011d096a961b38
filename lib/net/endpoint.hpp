// UDP peers on IPv4: the user's form (host text and port) and the resolved form.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "wire/packet.hpp"

namespace upload {

// A peer as the user names it: a dotted IPv4 address or a host name, and a port. The port is
// kept as given so that one outside 1 to 65535 is refused when used, never cut to 16 bits.
struct Endpoint {
  std::string host;
  std::int64_t port = 0;
  std::string to_string() const { return host + ":" + std::to_string(port); }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A resolved IPv4 address and port, in host byte order.
struct SocketAddress {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  std::string host_text() const;  // dotted quad
  std::string to_string() const { return host_text() + ":" + std::to_string(port); }
  Endpoint to_endpoint() const { return {host_text(), port}; }
  sockaddr_in to_sockaddr() const noexcept;
  static SocketAddress from_sockaddr(const sockaddr_in& sa) noexcept;
};

struct SocketAddressHash {
  std::size_t operator()(const SocketAddress& a) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{a.ip} << 16) | a.port);
  }
};

// Resolves the host (dotted quad or name) to an IPv4 address. Throws SocketError when the port
// lies outside 1 to 65535 or the name does not resolve. `allow_any_port` admits port 0, which a
// listening socket uses to ask for a free port.
SocketAddress resolve(const Endpoint& endpoint, bool allow_any_port = false);

// The largest datagram this side reads whole: what one IPv4 datagram carries at an MTU of 1500
// (1500 - 20 - 8). A sealed packet is longer than a plain one.
inline constexpr std::size_t MAX_DATAGRAM_SIZE = 1472;

// One received datagram, kept inline so that receiving allocates nothing, and the address it
// came from. A packet is read from its first MAX_PACKET_SIZE bytes, as every peer reads one;
// only a sealed datagram is read whole.
struct Datagram {
  std::array<std::byte, MAX_DATAGRAM_SIZE> buffer;  // left uninitialised: only `whole_size` count
  std::size_t size = 0;        // what a packet is read from: whole_size, cut to MAX_PACKET_SIZE
  std::size_t whole_size = 0;  // what arrived, cut to MAX_DATAGRAM_SIZE
  SocketAddress source;

  ByteView bytes() const noexcept { return {buffer.data(), size}; }
  ByteView whole() const noexcept { return {buffer.data(), whole_size}; }
  // Sets how many bytes of `buffer` arrived.
  void set_size(std::size_t arrived) noexcept {
    whole_size = std::min(arrived, buffer.size());
    size = std::min(whole_size, MAX_PACKET_SIZE);
  }
  // A datagram holding `data`, cut as a socket receive would cut it.
  static Datagram of(ByteView data, SocketAddress source);
};

}  // namespace upload
