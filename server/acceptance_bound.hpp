// What a stateless acceptance's token vouches for: the client's whole address and port, and its
// request. A token made for another client, even one in the same IPv6 /64 or with the same last
// bytes, or for another request, does not pass.
#pragma once

#include "net/endpoint.hpp"
#include "wire/packet.hpp"

namespace upload::server {

// The address as its 16 IPv6 bytes (an IPv4 address in its mapped form, so that every client's
// part has one length and no client's part runs into its request), the zone of a link-local
// address, the port, then the request.
Bytes acceptance_bound(const SocketAddress& client, ByteView request);

}  // namespace upload::server
