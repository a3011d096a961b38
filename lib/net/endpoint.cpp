/*
 * Turns the host and port a user writes into one resolved address, and converts that address to
 * text and to and from the system's sockaddr structures. Both kinds of address live in one 16-byte
 * array whose first 12 bytes decide the family, so no separate flag can disagree with them.
 * resolve() ends in from_sockaddr(), as reading a received datagram's source does, so both give an
 * IPv4 peer the same bytes.
 */
#include "net/endpoint.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "support/errors.hpp"

namespace upload {
namespace {

constexpr std::array<std::uint8_t, 12> MAPPED_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool is_ipv6_text(const std::string& host) { return host.find(':') != std::string::npos; }

// "[::1]" as "::1": the form a user copies from a URL or from our own log lines.
std::string without_brackets(const std::string& host) {
  // The length test comes first because front() and back() are undefined on an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string host_and_port(const std::string& host, const std::string& port) {
  return is_ipv6_text(host) ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

std::string Endpoint::to_string() const {
  // Brackets come off before host_and_port() adds its own: "[::1]" would otherwise print as
  // "[[::1]]:9000".
  return host_and_port(without_brackets(host), std::to_string(port));
}

SocketAddress SocketAddress::ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port,
                                  std::uint32_t scope_id) noexcept {
  SocketAddress a;
  // The bytes go in before the zone is chosen, since is_ipv6() reads them.
  a.bytes_ = bytes;
  a.port = port;
  // A mapped address names an IPv4 host, which has no zone.
  a.scope_id_ = a.is_ipv6() ? scope_id : 0;
  return a;
}

AddressFamily SocketAddress::family() const noexcept {
  return std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), bytes_.begin())
             ? AddressFamily::ipv4
             : AddressFamily::ipv6;
}

std::uint32_t SocketAddress::ipv4() const noexcept {
  if (is_ipv6()) return 0;
  return (std::uint32_t{bytes_[12]} << 24) | (std::uint32_t{bytes_[13]} << 16) |
         (std::uint32_t{bytes_[14]} << 8) | std::uint32_t{bytes_[15]};
}

std::string SocketAddress::host_text() const {
  char text[INET6_ADDRSTRLEN];
  if (!is_ipv6()) {
    ::inet_ntop(AF_INET, bytes_.data() + 12, text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, bytes_.data(), text, sizeof text);
  std::string host = text;
  if (scope_id_ != 0) {
    char name[IF_NAMESIZE];
    host += '%';
    host += ::if_indextoname(scope_id_, name) != nullptr ? std::string(name)
                                                         : std::to_string(scope_id_);
  }
  return host;
}

std::string SocketAddress::to_string() const {
  return host_and_port(host_text(), std::to_string(port));
}

SocketName SocketAddress::to_sockaddr(AddressFamily socket_family) const noexcept {
  SocketName name;
  if (socket_family == AddressFamily::ipv4 && !is_ipv6()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ipv4());
    sa.sin_port = htons(port);
    // The shorter sockaddr_in goes at the front of the larger storage, and `size` tells the system
    // which of the two it was given.
    std::memcpy(&name.storage, &sa, sizeof sa);
    name.size = sizeof sa;
    return name;
  }
  name.storage.sin6_family = AF_INET6;
  std::memcpy(&name.storage.sin6_addr, bytes_.data(), bytes_.size());
  name.storage.sin6_port = htons(port);
  name.storage.sin6_scope_id = scope_id_;
  name.size = sizeof name.storage;
  return name;
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr* sa) noexcept {
  if (sa->sa_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, sa, sizeof v4);
    return {ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, sa, sizeof v6);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    // Going through ipv6() drops the zone of a mapped address, so it equals the one the AF_INET
    // branch builds.
    return ipv6(bytes, ntohs(v6.sin6_port), v6.sin6_scope_id);
  }
  return {};
}

// Mixes the same fields that operator== compares, so equal addresses hash alike.
std::size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, a.ipv6_bytes().data(), sizeof high);
  std::memcpy(&low, a.ipv6_bytes().data() + 8, sizeof low);
  // Distinct odd multipliers, so that swapping the halves or moving a port does not collide.
  std::uint64_t h = high * 0x9E3779B97F4A7C15ULL;
  h ^= (low + a.scope_id()) * 0xC2B2AE3D27D4EB4FULL;
  h ^= std::uint64_t{a.port} * 0x165667B19E3779F9ULL;
  return std::hash<std::uint64_t>{}(h ^ (h >> 29));
}

SocketAddress resolve(const Endpoint& endpoint, bool allow_any_port) {
  const std::int64_t lowest = allow_any_port ? 0 : 1;
  if (endpoint.port < lowest || endpoint.port > 65535) {
    throw SocketError("puerto fuera de rango (" + std::to_string(lowest) +
                      "-65535): " + std::to_string(endpoint.port));
  }
  // Narrowed only after the range check: 65536 would otherwise become port 0.
  const auto port = static_cast<std::uint16_t>(endpoint.port);
  in_addr addr{};
  if (::inet_pton(AF_INET, endpoint.host.c_str(), &addr) == 1) return {ntohl(addr.s_addr), port};

  // getaddrinfo also reads IPv6 addresses, their zone included ("fe80::1%eth0").
  const std::string host = without_brackets(endpoint.host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  const addrinfo* chosen = nullptr;
  // A failed lookup skips the loop, as there is then no list to walk. An IPv4 address ends the
  // search; the first IPv6 one is held in case no IPv4 one follows.
  for (const addrinfo* a = rc == 0 ? found : nullptr; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
    if (a->ai_family == AF_INET6 && chosen == nullptr) chosen = a;
  }
  if (chosen == nullptr) {
    throw SocketError("no se pudo resolver el host '" + endpoint.host +
                      "': " + (rc != 0 ? ::gai_strerror(rc) : "sin dirección IPv4 ni IPv6"));
  }
  // getaddrinfo was given no service, so the port is filled in here; a zone it read stays.
  return SocketAddress::from_sockaddr(chosen->ai_addr).with_port(port);
}

Datagram Datagram::of(ByteView data, SocketAddress source) {
  Datagram d;
  // Sets the sizes first, since the copy is bounded by whole_size: 2000 bytes of data leave 1472
  // in the buffer.
  d.set_size(data.size());
  std::copy_n(data.begin(), d.whole_size, d.buffer.begin());
  d.source = source;
  return d;
}

}  // namespace upload
