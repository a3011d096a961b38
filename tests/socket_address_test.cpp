// Addresses of both families: resolution, their texts, equality and hash, the blocks that the
// server's limits count by, what a stateless acceptance's token is bound to, and IPv6 sockets
// on loopback (a fresh socket taking its peer's family, a dual-stack socket serving IPv4).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <array>
#include <memory>
#include <string>
#include <unordered_set>

#include "acceptance_bound.hpp"
#include "net/address_block.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace upload {
namespace {

using testing::ipv6_loopback;
using testing::LOOPBACK;
using testing::pattern_bytes;

// The IPv6 address written in `text`, port `port`.
SocketAddress v6(const char* text, std::uint16_t port = 0) {
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return SocketAddress::ipv6(bytes, port);
}

// ---------------------------------------------------------------------------------------------
// Resolution and texts

struct Resolution {
  const char* host;
  bool ipv6;
  const char* shown;  // to_string() with port 9000
};

TEST(Resolve, ReadsAddressesOfBothFamiliesAndShowsThemTheUsualWay) {
  const Resolution cases[] = {
      {"127.0.0.1", false, "127.0.0.1:9000"},
      {"10.1.2.3", false, "10.1.2.3:9000"},
      {"0.0.0.0", false, "0.0.0.0:9000"},
      {"::1", true, "[::1]:9000"},
      {"[::1]", true, "[::1]:9000"},
      {"::", true, "[::]:9000"},
      {"2001:DB8:0:0:1::7", true, "[2001:db8::1:0:0:7]:9000"},
      {"fe80::1", true, "[fe80::1]:9000"},
      // An IPv4 address written as IPv6 is that IPv4 address.
      {"::ffff:10.1.2.3", false, "10.1.2.3:9000"},
      {"[::ffff:127.0.0.1]", false, "127.0.0.1:9000"},
      // A name with an IPv4 address resolves to it, as before.
      {"localhost", false, "127.0.0.1:9000"},
  };
  for (const auto& c : cases) {
    const SocketAddress a = resolve({c.host, 9000});
    EXPECT_EQ(a.is_ipv6(), c.ipv6) << c.host;
    EXPECT_EQ(a.family(), c.ipv6 ? AddressFamily::ipv6 : AddressFamily::ipv4) << c.host;
    EXPECT_EQ(a.to_string(), c.shown) << c.host;
    EXPECT_EQ(a.port, 9000) << c.host;
    // What a log line shows names the same peer again.
    EXPECT_EQ(resolve(a.to_endpoint()), a) << c.host;
  }
}

TEST(Resolve, RefusesWhatIsNoAddressInEitherFamily) {
  for (const char* host : {"::1::2", "[::1", "2001:db8::g", "1.2.3.4.5", "[]"}) {
    EXPECT_THROW(resolve({host, 9000}), SocketError) << host;
  }
  // The port is checked as for IPv4.
  EXPECT_THROW(resolve({"::1", 0}), SocketError);
  EXPECT_EQ(resolve({"::1", 0}, /*allow_any_port=*/true).port, 0);
  EXPECT_THROW(resolve({"::1", 65536}), SocketError);
}

TEST(Resolve, ANameWithOnlyAnIPv6AddressResolvesToIt) {
  // No name of this machine is sure to have only an IPv6 address; Debian's hosts file gives
  // ip6-localhost one.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo("ip6-localhost", nullptr, &hints, &found) == 0) {
    ::freeaddrinfo(found);
    GTEST_SKIP() << "ip6-localhost has an IPv4 address here";
  }
  hints.ai_family = AF_INET6;
  if (::getaddrinfo("ip6-localhost", nullptr, &hints, &found) != 0) {
    GTEST_SKIP() << "no ip6-localhost in this machine's hosts file";
  }
  ::freeaddrinfo(found);
  EXPECT_EQ(resolve({"ip6-localhost", 9000}), ipv6_loopback(9000));
}

TEST(EndpointText, BracketsAnIPv6HostAndLeavesTheRestAsTyped) {
  EXPECT_EQ((Endpoint{"127.0.0.1", 9000}.to_string()), "127.0.0.1:9000");
  EXPECT_EQ((Endpoint{"server.example", 70000}.to_string()), "server.example:70000");
  EXPECT_EQ((Endpoint{"::1", 9000}.to_string()), "[::1]:9000");
  EXPECT_EQ((Endpoint{"[::1]", 9000}.to_string()), "[::1]:9000");
}

TEST(SocketAddressText, ShowsAZoneAsItsInterface) {
  const SocketAddress scoped = SocketAddress::ipv6(v6("fe80::1").ipv6_bytes(), 9000, 1);
  EXPECT_EQ(scoped.scope_id(), 1u);
  // Interface 1 is the loopback's on Linux; a name or the number, either way after a '%'.
  EXPECT_TRUE(scoped.to_string().starts_with("[fe80::1%")) << scoped.to_string();
  EXPECT_TRUE(scoped.to_string().ends_with("]:9000")) << scoped.to_string();
  EXPECT_NE(scoped, v6("fe80::1", 9000));
  // A mapped address has no zone to keep.
  EXPECT_EQ(SocketAddress::ipv6(v6("::ffff:1.2.3.4").ipv6_bytes(), 5, 3),
            (SocketAddress{0x01020304u, 5}));
}

// ---------------------------------------------------------------------------------------------
// Equality, hash and the system's forms

TEST(SocketAddressValue, EqualWhereTheyNameOnePeerAndHashedAlike) {
  struct Pair {
    SocketAddress a;
    SocketAddress b;
    bool equal;
  };
  const Pair cases[] = {
      {SocketAddress{LOOPBACK, 9000}, v6("::ffff:127.0.0.1", 9000), true},
      {v6("2001:db8::1", 9000), v6("2001:db8:0:0:0:0:0:1", 9000), true},
      {SocketAddress{LOOPBACK, 9000}, SocketAddress{LOOPBACK, 9001}, false},
      {v6("2001:db8::1", 9000), v6("2001:db8::2", 9000), false},
      // The last four bytes alone, or the first eight, do not make an address.
      {v6("2001:db8::7f00:1", 9000), SocketAddress{LOOPBACK, 9000}, false},
      {v6("2001:db8::1", 9000), v6("2001:db8::1:0:0:1", 9000), false},
      {v6("::", 0), SocketAddress{}, false},
      {v6("::1", 1), SocketAddress{1u, 1}, false},
  };
  SocketAddressHash hash;
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.to_string() << " vs " << c.b.to_string();
    if (c.equal) {
      EXPECT_EQ(hash(c.a), hash(c.b)) << c.a.to_string();
    }
  }
  // Neighbours spread: a table keyed by them holds each once.
  std::unordered_set<SocketAddress, SocketAddressHash> seen;
  std::unordered_set<std::size_t> hashes;
  for (std::uint16_t i = 0; i < 256; ++i) {
    for (const SocketAddress& a :
         {SocketAddress{LOOPBACK + i, 9000}, SocketAddress{LOOPBACK, i}, v6("2001:db8::1", i),
          v6("2001:db8::", static_cast<std::uint16_t>(9000 + i))}) {
      seen.insert(a);
      hashes.insert(hash(a));
    }
  }
  EXPECT_EQ(seen.size(), 4u * 256);
  EXPECT_GT(hashes.size(), seen.size() * 9 / 10);
}

TEST(SocketAddressValue, GoesThroughTheSystemsFormsOfBothFamilies) {
  for (const SocketAddress& a :
       {SocketAddress{0x0A010203u, 9000}, v6("2001:db8::5", 443), v6("::", 0)}) {
    const SocketName as_v6 = a.to_sockaddr(AddressFamily::ipv6);
    EXPECT_EQ(as_v6.size, sizeof(sockaddr_in6));
    EXPECT_EQ(SocketAddress::from_sockaddr(as_v6.get()), a) << a.to_string();
    if (!a.is_ipv6()) {
      const SocketName as_v4 = a.to_sockaddr(AddressFamily::ipv4);
      EXPECT_EQ(as_v4.size, sizeof(sockaddr_in));
      EXPECT_EQ(as_v4.get()->sa_family, AF_INET);
      EXPECT_EQ(SocketAddress::from_sockaddr(as_v4.get()), a);
    }
  }
  // On a dual-stack socket an IPv4 peer goes in its mapped form.
  const SocketName mapped = SocketAddress{LOOPBACK, 7}.to_sockaddr(AddressFamily::ipv6);
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &mapped.storage.sin6_addr, text, sizeof text);
  EXPECT_STREQ(text, "::ffff:127.0.0.1");
}

// ---------------------------------------------------------------------------------------------
// Blocks: what the limits per address count by

TEST(AddressBlockOf, IsTheIPv4AddressOrTheIPv6Slash64) {
  struct Case {
    SocketAddress a;
    SocketAddress b;
    bool same_block;
    const char* shown;  // a's block
  };
  const Case cases[] = {
      {SocketAddress{LOOPBACK, 1}, SocketAddress{LOOPBACK, 2}, true, "127.0.0.1"},
      {SocketAddress{LOOPBACK, 1}, SocketAddress{LOOPBACK + 1, 1}, false, "127.0.0.1"},
      {SocketAddress{LOOPBACK, 1}, v6("::ffff:127.0.0.1", 3), true, "127.0.0.1"},
      {v6("2001:db8:1:2::1", 1), v6("2001:db8:1:2:ffff:ffff:ffff:ffff", 2), true,
       "2001:db8:1:2::/64"},
      {v6("2001:db8:1:2::1", 1), v6("2001:db8:1:3::1", 1), false, "2001:db8:1:2::/64"},
      {v6("2001:db8:1:2::1", 1), v6("2001:db9:1:2::1", 1), false, "2001:db8:1:2::/64"},
      {v6("::1"), v6("::2"), true, "::/64"},
      // An IPv6 /64 whose low bytes look like an IPv4 address is not that address.
      {v6("::7f00:1"), SocketAddress{LOOPBACK, 0}, false, "::/64"},
  };
  AddressBlockHash hash;
  for (const auto& c : cases) {
    const AddressBlock a(c.a);
    const AddressBlock b(c.b);
    EXPECT_EQ(a == b, c.same_block) << c.a.to_string() << " vs " << c.b.to_string();
    if (c.same_block) {
      EXPECT_EQ(hash(a), hash(b));
    }
    EXPECT_EQ(a.to_string(), c.shown);
    EXPECT_EQ(a.is_ipv6(), c.a.is_ipv6());
  }
}

// ---------------------------------------------------------------------------------------------
// What a stateless acceptance vouches for

TEST(AcceptanceBound, TellsApartEveryPartOfTheAddressThePortAndTheRequest) {
  const Bytes request = pattern_bytes(30);
  const SocketAddress client = v6("2001:db8:1:2:3:4:5:6", 4000);
  const Bytes bound = server::acceptance_bound(client, request);
  // Any byte of the address, including those past the /64 and past the first four.
  for (std::size_t i = 0; i < 16; ++i) {
    auto bytes = client.ipv6_bytes();
    bytes[i] ^= 1;
    EXPECT_NE(server::acceptance_bound(SocketAddress::ipv6(bytes, client.port), request), bound)
        << "byte " << i;
  }
  EXPECT_NE(server::acceptance_bound(client.with_port(4001), request), bound);
  EXPECT_NE(server::acceptance_bound(SocketAddress::ipv6(client.ipv6_bytes(), 4000, 2), request),
            bound);
  EXPECT_NE(server::acceptance_bound(client, pattern_bytes(31)), bound);
  // An IPv4 client's part has the same length: no request can stand in for address bytes.
  EXPECT_EQ(server::acceptance_bound(SocketAddress{LOOPBACK, 4000}, request).size(), bound.size());
  // An IPv4 client seen through a dual-stack socket is bound as the one seen directly.
  EXPECT_EQ(server::acceptance_bound(v6("::ffff:127.0.0.1", 4000), request),
            server::acceptance_bound(SocketAddress{LOOPBACK, 4000}, request));
}

// ---------------------------------------------------------------------------------------------
// IPv6 sockets on loopback

class Ipv6Socket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = testing::ipv6_loopback_missing()) GTEST_SKIP() << *why;
  }
};

TEST_F(Ipv6Socket, AFreshSocketTakesItsPeersFamilyAndKeepsItsDescriptor) {
  UdpSocket receiver;
  receiver.bind(ipv6_loopback());
  EXPECT_EQ(receiver.family(), AddressFamily::ipv6);
  const SocketAddress to = receiver.local_address();
  EXPECT_TRUE(to.is_ipv6());
  EXPECT_EQ(to.host_text(), "::1");

  UdpSocket sender;
  const int fd = sender.fd();
  ASSERT_TRUE(sender.set_receive_coalescing());
  const Bytes payload = pattern_bytes(1000);
  sender.send_batch(to, std::array{Transmit{payload, {}}, Transmit{payload, {}}});
  EXPECT_EQ(sender.family(), AddressFamily::ipv6);
  EXPECT_EQ(sender.fd(), fd) << "whoever polls the descriptor would lose it";
  for (int i = 0; i < 2; ++i) {
    const Datagram d = testing::receive(receiver, 2.0);
    EXPECT_EQ(d.size, 1000u);
    EXPECT_EQ(d.source.port, sender.local_address().port);
    EXPECT_TRUE(d.source.is_ipv6());
  }
  // The answer finds the sender over IPv6.
  receiver.send_to(ipv6_loopback(sender.local_address().port), pattern_bytes(9));
  EXPECT_EQ(testing::receive(sender, 2.0).size, 9u);
  // Its family is settled, and being dual stack it reaches an IPv4 peer too, in the mapped form.
  UdpSocket v4_peer;
  v4_peer.bind(SocketAddress{LOOPBACK, 0});
  sender.send_to(v4_peer.local_address(), pattern_bytes(1));
  EXPECT_EQ(sender.family(), AddressFamily::ipv6);
  EXPECT_EQ(testing::receive(v4_peer, 2.0).size, 1u);
}

TEST_F(Ipv6Socket, ASocketBoundToAnyServesIPv4PeersAsTheirIPv4Addresses) {
  UdpSocket server;
  server.bind(resolve({"::", 0}, /*allow_any_port=*/true));
  const std::uint16_t port = server.local_address().port;

  UdpSocket v4_client;
  v4_client.send_to(SocketAddress{LOOPBACK, port}, pattern_bytes(5));
  EXPECT_EQ(v4_client.family(), AddressFamily::ipv4);
  const Datagram from_v4 = testing::receive(server, 2.0);
  EXPECT_FALSE(from_v4.source.is_ipv6()) << from_v4.source.to_string();
  EXPECT_EQ(from_v4.source.to_string(), "127.0.0.1:" + std::to_string(from_v4.source.port));
  server.send_to(from_v4.source, pattern_bytes(6));
  EXPECT_EQ(testing::receive(v4_client, 2.0).size, 6u);

  UdpSocket v6_client;
  v6_client.send_to(ipv6_loopback(port), pattern_bytes(7));
  const Datagram from_v6 = testing::receive(server, 2.0);
  EXPECT_EQ(from_v6.source.host_text(), "::1");
  server.send_to(from_v6.source, pattern_bytes(8));
  EXPECT_EQ(testing::receive(v6_client, 2.0).size, 8u);

  // A socket of its own for one IPv4 client beside the listening one, as the server's loops
  // make them: it gets that client's datagrams.
  UdpSocket listening;
  listening.set_reuse_port();
  listening.bind(resolve({"::", 0}, true));
  UdpSocket channel;
  channel.set_reuse_port();
  channel.bind(listening.local_address());
  channel.connect(testing::bound_loopback(v4_client));
  EXPECT_EQ(channel.family(), AddressFamily::ipv6);
  v4_client.send_to(SocketAddress{LOOPBACK, listening.local_address().port}, pattern_bytes(11));
  const Datagram on_channel = testing::receive(channel, 2.0);
  EXPECT_EQ(on_channel.size, 11u);
  EXPECT_FALSE(on_channel.source.is_ipv6());
  channel.send_to(on_channel.source, pattern_bytes(12));
  EXPECT_EQ(testing::receive(v4_client, 2.0).size, 12u);
}

}  // namespace
}  // namespace upload
