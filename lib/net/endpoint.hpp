// UDP peers on IPv4: the user's form (host text and port) and the resolved form.
#pragma once

#include <netinet/in.h>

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

// One received datagram: at most MAX_PACKET_SIZE bytes, kept inline so that receiving
// allocates nothing, and the address it came from.
struct Datagram {
  std::array<std::byte, MAX_PACKET_SIZE> buffer;  // left uninitialised: only `size` bytes count
  std::size_t size = 0;
  SocketAddress source;

  ByteView bytes() const noexcept { return {buffer.data(), size}; }
  // A datagram holding `data` (cut to MAX_PACKET_SIZE bytes, as a socket receive would).
  static Datagram of(ByteView data, SocketAddress source);
};

}  // namespace upload
