#include "net/endpoint.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "support/errors.hpp"

namespace upload {

std::string SocketAddress::host_text() const {
  char text[INET_ADDRSTRLEN];
  const in_addr addr{htonl(ip)};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

sockaddr_in SocketAddress::to_sockaddr() const noexcept {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr_in& sa) noexcept {
  return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

SocketAddress resolve(const Endpoint& endpoint, bool allow_any_port) {
  const std::int64_t lowest = allow_any_port ? 0 : 1;
  if (endpoint.port < lowest || endpoint.port > 65535) {
    throw SocketError("puerto fuera de rango (" + std::to_string(lowest) +
                      "-65535): " + std::to_string(endpoint.port));
  }
  const auto port = static_cast<std::uint16_t>(endpoint.port);
  in_addr addr{};
  if (::inet_pton(AF_INET, endpoint.host.c_str(), &addr) == 1) return {ntohl(addr.s_addr), port};

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(endpoint.host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw SocketError("no se pudo resolver el host '" + endpoint.host +
                      "': " + (rc != 0 ? ::gai_strerror(rc) : "sin dirección IPv4"));
  }
  sockaddr_in sa{};
  std::memcpy(&sa, found->ai_addr, sizeof sa);
  ::freeaddrinfo(found);
  return {ntohl(sa.sin_addr.s_addr), port};
}

Datagram Datagram::of(ByteView data, SocketAddress source) {
  Datagram d;
  d.set_size(data.size());
  std::copy_n(data.begin(), d.whole_size, d.buffer.begin());
  d.source = source;
  return d;
}

}  // namespace upload
