// UDP peers on IPv4 or IPv6: the user's form (host text and port) and the resolved form.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "wire/packet.hpp"

namespace upload {

// A peer as the user names it: an IPv4 address, an IPv6 address (with or without brackets) or a
// host name, and a port. The port is kept as given so that one outside 1 to 65535 is refused
// when used, never cut to 16 bits.
struct Endpoint {
  std::string host;
  std::int64_t port = 0;
  // "host:port", with an IPv6 address in brackets ("[::1]:9000").
  std::string to_string() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

enum class AddressFamily : std::uint8_t { ipv4, ipv6 };

// A SocketAddress as a socket of one family takes it (sendmsg, bind, connect).
struct SocketName {
  sockaddr_in6 storage{};  // large enough for a sockaddr_in too
  socklen_t size = 0;
  sockaddr* get() noexcept { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A resolved address and port, a value. An IPv4 address is kept as its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so that an IPv4 client that a dual-stack socket reports in that form is the
// same value as the one an IPv4 socket reports: one client, one key, one text.
class SocketAddress {
 public:
  // 0.0.0.0, port 0.
  constexpr SocketAddress() = default;
  // The IPv4 address `ipv4` (host byte order).
  constexpr SocketAddress(std::uint32_t ipv4, std::uint16_t port) noexcept : port(port) {
    for (int i = 0; i < 4; ++i) bytes_[12 + i] = static_cast<std::uint8_t>(ipv4 >> (24 - 8 * i));
  }
  // The IPv6 address `bytes` (network order); an IPv4-mapped one is that IPv4 address.
  static SocketAddress ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port,
                            std::uint32_t scope_id = 0) noexcept;

  std::uint16_t port = 0;

  AddressFamily family() const noexcept;
  bool is_ipv6() const noexcept { return family() == AddressFamily::ipv6; }
  // The IPv4 address in host byte order; 0 for an IPv6 address.
  std::uint32_t ipv4() const noexcept;
  // The address as IPv6 bytes, an IPv4 address in its mapped form.
  const std::array<std::uint8_t, 16>& ipv6_bytes() const noexcept { return bytes_; }
  // The zone of a link-local IPv6 address (an interface index); 0 when it has none.
  std::uint32_t scope_id() const noexcept { return scope_id_; }
  // The same host with another port.
  SocketAddress with_port(std::uint16_t p) const noexcept {
    SocketAddress a = *this;
    a.port = p;
    return a;
  }

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  // "127.0.0.1", "::1", "fe80::1%eth0".
  std::string host_text() const;
  // "127.0.0.1:9000", "[::1]:9000".
  std::string to_string() const;
  Endpoint to_endpoint() const { return {host_text(), port}; }
  // The form a socket of `socket_family` takes: on an IPv6 socket an IPv4 address goes in its
  // mapped form (a dual-stack socket reaches IPv4 peers so); on an IPv4 socket an IPv6 address
  // stays IPv6, which the system then refuses.
  SocketName to_sockaddr(AddressFamily socket_family) const noexcept;
  // Reads a sockaddr_in or sockaddr_in6; any other family gives the default address.
  static SocketAddress from_sockaddr(const sockaddr* sa) noexcept;
  static SocketAddress from_sockaddr(const sockaddr_in& sa) noexcept {
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&sa));
  }

 private:
  std::array<std::uint8_t, 16> bytes_{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  std::uint32_t scope_id_ = 0;
};

struct SocketAddressHash {
  std::size_t operator()(const SocketAddress& a) const noexcept;
};

// Resolves the host (an IPv4 or IPv6 address, or a name) to an address. A name with both kinds
// of address resolves to its IPv4 one, as it did before IPv6 was known here, and to an IPv6 one
// when it has no other. Throws SocketError when the port lies outside 1 to 65535 or the name
// does not resolve. `allow_any_port` admits port 0, which a listening socket uses to ask for a
// free port.
SocketAddress resolve(const Endpoint& endpoint, bool allow_any_port = false);

// The largest datagram this side reads whole: what one IPv4 datagram carries at an MTU of 1500
// (1500 - 20 - 8); over IPv6 the same MTU carries 20 bytes less (1452). A sealed packet is
// longer than a plain one.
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
