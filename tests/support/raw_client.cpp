/*
 * Speaks the protocol one packet at a time over a single bound socket. open() and finish() both go
 * through exchange(), which pairs each send with a receive(). That takes the first datagram that
 * decodes, whatever it answers, so the callers check flags and ack number themselves.
 */
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include "support/clock.hpp"
#include "support/errors.hpp"

namespace upload::testing {

RawClient::RawClient(SocketAddress server, std::uint32_t local_ip)
    : RawClient(server, SocketAddress{local_ip, 0}) {}

RawClient::RawClient(SocketAddress server, SocketAddress local) : server_(server) {
  sock_.bind(local);
}

std::optional<Packet> RawClient::receive(double timeout) {
  // Fixed once, so datagrams that do not decode use up the wait instead of restarting it: 3 s into
  // a 5 s timeout, 2 s are left.
  const double deadline = monotonic_seconds() + timeout;
  for (;;) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return std::nullopt;
    try {
      const Datagram d = testing::receive(sock_, left);
      if (auto p = parse_packet(d.bytes())) return p;
    } catch (const ReceiveTimeout&) {
      return std::nullopt;
    }
  }
}

std::optional<Packet> RawClient::exchange(ByteView packet, int attempts, double wait) {
  for (int i = 0; i < attempts; ++i) {
    send(packet);
    if (auto reply = receive(wait)) return reply;
  }
  return std::nullopt;
}

void RawClient::open(const std::string& name, const std::string& protocol) {
  const auto reply = exchange(create_handshake_packet("UPLOAD", name, protocol));
  ASSERT_TRUE(reply) << "handshake unanswered";
  ASSERT_TRUE(is_ack(*reply)) << "flags " << int{reply->flags};
}

void RawClient::finish(ByteView payload) {
  // An ASSERT leaves only this function, so after a failure the calling test still runs on.
  const auto ack = exchange(create_data_packet(0, payload));
  ASSERT_TRUE(ack && is_ack(*ack) && ack->ack == 0);
  const auto fin_ack = exchange(create_fin_packet());
  ASSERT_TRUE(fin_ack && is_ack(*fin_ack));
}

}  // namespace upload::testing
