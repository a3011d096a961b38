// What a transfer slot of upload-server costs to hold, as a process on loopback: a handshake
// followed by nothing, or by datagrams that are dropped, holds a slot for the first-data wait
// and no longer; one address holds a bounded share of the slots; a burst of handshakes from many
// sources while transfers' sockets are being made gives every accepted client a working
// transfer; and many transfers, finished or abandoned, leave the server as big as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.hpp"
#include "support/loopback.hpp"
#include "support/process_size.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::testing {
namespace {

// The server's first-data wait (FIRST_DATA_WAIT in transfer_server.hpp).
constexpr double FIRST_DATA_WAIT = 3.0;

// 127.0.<net>.<host>: a loopback source address of its own.
constexpr std::uint32_t loopback(std::uint32_t net, std::uint32_t host) {
  return 0x7F000000u | (net << 8) | host;
}

std::string text_of(const Packet& p) { return std::string(as_text(p.payload)); }

Bytes corrupted(Bytes packet) {
  packet.back() ^= std::byte{0x40};
  return packet;
}

// A hand-driven client on a loopback address of its own.
class Peer : public RawClient {
 public:
  Peer(std::uint32_t ip, SocketAddress server) : RawClient(server, ip) {}

  // A handshake for `name` with stop-and-wait, sent until answered.
  std::optional<Packet> handshake(const std::string& name, int tries = 3) {
    return exchange(create_handshake_packet("UPLOAD", name, "stop_and_wait"), tries);
  }

  // After an accepted handshake: one DATA packet and the FIN, each answered as it should be.
  bool complete(std::string_view content) {
    const auto ack = exchange(create_data_packet(0, as_bytes(content)), 3);
    if (!ack || !is_ack(*ack) || ack->ack != 0) return false;
    const auto fin_ack = exchange(create_fin_packet(), 3);
    return fin_ack && is_ack(*fin_ack) && fin_ack->ack == FIN_ACK_NUMBER;
  }
};

bool accepted(const std::optional<Packet>& reply) { return reply && is_ack(*reply); }

// ---------------------------------------------------------------------------------------------
// Slots held by senders that send no data

enum class Holder { silent, corrupt };

class HeldSlots : public ::testing::TestWithParam<Holder> {};

TEST_P(HeldSlots, ARealClientGetsASlotWithinTheFirstDataWait) {
  ServerProcess server({"-m", "4"});
  std::vector<std::unique_ptr<Peer>> holders;
  for (std::uint32_t i = 1; i <= 4; ++i) {
    holders.push_back(std::make_unique<Peer>(loopback(11, i), server.address()));
    ASSERT_TRUE(accepted(holders.back()->handshake("held-" + std::to_string(i) + ".bin")))
        << server.log();
  }
  const double held_at = monotonic_seconds();
  Peer client(LOOPBACK, server.address());
  const Bytes handshake = create_handshake_packet("UPLOAD", "real.bin", "stop_and_wait");
  const Bytes junk = corrupted(create_data_packet(0, as_bytes("x")));
  double next_junk = held_at;
  std::optional<double> slot_after;
  while (!slot_after && monotonic_seconds() - held_at < 15.0) {
    if (GetParam() == Holder::corrupt && monotonic_seconds() >= next_junk) {
      for (auto& h : holders) h->send(junk);
      next_junk += 1.0;
    }
    client.send(handshake);
    const auto reply = client.receive(0.25);
    if (accepted(reply)) slot_after = monotonic_seconds() - held_at;
  }
  ASSERT_TRUE(slot_after) << server.log();
  EXPECT_LE(*slot_after, FIRST_DATA_WAIT + 1.0) << server.log();
  EXPECT_TRUE(client.complete("datos"));
  EXPECT_TRUE(server.wait_completed("real.bin")) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldSlots, ::testing::Values(Holder::silent, Holder::corrupt),
                         [](const auto& info) {
                           return std::string(info.param == Holder::silent ? "Silent" : "Corrupt");
                         });

// ---------------------------------------------------------------------------------------------
// Transfers per source address

struct CapCase {
  const char* label;
  std::vector<std::string> args;
  std::size_t per_address;
};

class PerSourceCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(PerSourceCap, RefusesOneMoreFromTheSameAddressButNotFromAnother) {
  const CapCase& c = GetParam();
  ServerProcess server(c.args);
  // Long names, so that the refusal's whole text fits in its size allowance.
  const std::string padding(60, 'n');
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::size_t i = 0; i <= c.per_address; ++i) {
    peers.push_back(std::make_unique<Peer>(LOOPBACK, server.address()));
    const auto reply = peers.back()->handshake("cap-" + std::to_string(i) + padding);
    ASSERT_TRUE(reply) << server.log();
    if (i < c.per_address) {
      EXPECT_TRUE(is_ack(*reply)) << i << ": " << text_of(*reply);
    } else {
      ASSERT_TRUE(is_error(*reply));
      const std::string n = std::to_string(c.per_address);
      const char* noun = c.per_address == 1 ? " transferencia" : " transferencias";
      EXPECT_EQ(text_of(*reply), "Servidor ocupado: ya hay " + n + noun +
                                     " en curso desde 127.0.0.1, el máximo por dirección es " + n);
    }
  }
  Peer other(OTHER_LOOPBACK, server.address());
  EXPECT_TRUE(accepted(other.handshake("other" + padding))) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Limits, PerSourceCap,
                         ::testing::Values(CapCase{"QuarterOfM", {"-m", "16"}, 4},
                                           CapCase{"AtLeastOne", {"-m", "3"}, 1},
                                           CapCase{"Given", {"-m", "16", "-s", "2"}, 2},
                                           CapCase{"GivenLong", {"--max-per-source", "6"}, 6}),
                         [](const auto& info) { return std::string(info.param.label); });

// Behind a load balancer every client comes from the balancer's address: only the server's
// whole limit applies.
TEST(PerSourceCap, OffTakesEveryTransferFromOneAddressUpToTheServersLimit) {
  constexpr std::size_t LIMIT = 6;
  ServerProcess server({"-m", std::to_string(LIMIT), "--no-source-limit"});
  const std::string padding(60, 'n');
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::size_t i = 0; i < LIMIT; ++i) {
    peers.push_back(std::make_unique<Peer>(LOOPBACK, server.address()));
    EXPECT_TRUE(accepted(peers.back()->handshake("open-" + std::to_string(i) + padding)))
        << i << ": " << server.log();
  }
  Peer more(LOOPBACK, server.address());
  const auto reply = more.handshake("one-more" + padding);
  ASSERT_TRUE(reply) << server.log();
  EXPECT_TRUE(is_error(*reply)) << text_of(*reply);
}

// ---------------------------------------------------------------------------------------------
// A burst of handshakes while transfers' sockets are being made

// Every client of a burst from many addresses that gets an ACK must find a transfer behind it.
// A transfer's socket joins the listening port before it is connected to its client, and a
// handshake that the system hands it in between must still reach the dispatcher.
TEST(HandshakeBurst, EveryAcceptedClientHasAWorkingTransfer) {
  ServerProcess server({"-m", "1024"});
  constexpr std::uint32_t ROUNDS = 5;
  constexpr std::uint32_t SOURCES = 200;
  std::vector<std::string> failures;
  for (std::uint32_t round = 0; round < ROUNDS; ++round) {
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<Bytes> handshakes;
    for (std::uint32_t i = 0; i < SOURCES; ++i) {
      peers.push_back(std::make_unique<Peer>(loopback(1 + round, 1 + i), server.address()));
      const std::string name = "b" + std::to_string(round) + "-" + std::to_string(i) + ".bin";
      handshakes.push_back(create_handshake_packet("UPLOAD", name, "stop_and_wait"));
    }
    // Each step goes to every client at once, as many real clients would send it, and only then
    // are the answers read: a client that waited for the others would outlast its first-data
    // wait. The handshakes are spread over the time the server takes to accept them, so that
    // many arrive while a transfer's socket is being made.
    for (std::uint32_t i = 0; i < SOURCES; ++i) {
      peers[i]->send(handshakes[i]);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::vector<bool> alive(SOURCES, true);
    const auto step = [&](const char* what, const std::function<Bytes(std::uint32_t)>& request,
                          const std::function<bool(const Packet&)>& good, bool sent) {
      if (!sent) {
        for (std::uint32_t i = 0; i < SOURCES; ++i) {
          if (alive[i]) peers[i]->send(request(i));
        }
      }
      for (std::uint32_t i = 0; i < SOURCES; ++i) {
        if (!alive[i]) continue;
        auto reply = peers[i]->receive(2.0);
        if (!reply) reply = peers[i]->exchange(request(i), 2);
        if (!reply || !good(*reply)) {
          alive[i] = false;
          failures.push_back("round " + std::to_string(round) + " source " + std::to_string(i) +
                             ", " + what + ": " +
                             (!reply             ? "no reply"
                              : is_error(*reply) ? text_of(*reply)
                                                 : "?"));
        }
      }
    };
    const Bytes data = create_data_packet(0, as_bytes("burst"));
    const Bytes fin = create_fin_packet();
    step(
        "handshake", [&](std::uint32_t i) { return handshakes[i]; },
        [](const Packet& p) { return is_ack(p); }, true);
    step(
        "DATA", [&](std::uint32_t) { return data; },
        [](const Packet& p) { return is_ack(p) && p.ack == 0; }, false);
    step(
        "FIN", [&](std::uint32_t) { return fin; },
        [](const Packet& p) { return is_ack(p) && p.ack == FIN_ACK_NUMBER; }, false);
  }
  const std::size_t failed = failures.size();
  failures.resize(std::min<std::size_t>(failed, 5));  // the first few tell enough
  EXPECT_EQ(failed, 0u) << "of " << ROUNDS * SOURCES
                        << ", the first: " << ::testing::PrintToString(failures);
}

// ---------------------------------------------------------------------------------------------
// What the server is left with

TEST(ServerSize, BackNearWhereItStartedAfterFinishedAndAbandonedTransfers) {
  ServerProcess server({"-m", "256", "-s", "256"});
  const ProcessSize before = size_of(server.pid());
  constexpr std::uint32_t BATCHES = 4;
  constexpr std::uint32_t BATCH = 250;
  int finished = 0;
  int abandoned = 0;
  for (std::uint32_t b = 0; b < BATCHES; ++b) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::uint32_t i = 0; i < BATCH; ++i) {
      peers.push_back(std::make_unique<Peer>(loopback(20 + b, 1 + i), server.address()));
      if (accepted(peers.back()->handshake("s" + std::to_string(b) + "-" + std::to_string(i))) &&
          peers.back()->complete("x")) {
        ++finished;
      }
    }
    peers.clear();
    for (std::uint32_t i = 0; i < BATCH; ++i) {
      peers.push_back(std::make_unique<Peer>(loopback(30 + b, 1 + i), server.address()));
      if (accepted(peers.back()->handshake("a" + std::to_string(b) + "-" + std::to_string(i)))) {
        ++abandoned;
      }
    }
    // The abandoned slots come back after the first-data wait, before the next batch.
    ASSERT_TRUE(server.wait_for_lines("Transferencia incompleta", abandoned, 30.0))
        << "batch " << b;
  }
  // The dispatcher reaps a finished transfer (its thread, its descriptors) within half a second.
  for (int i = 0; i < 50; ++i) {
    const ProcessSize now = size_of(server.pid());
    if (now.threads == before.threads && now.fds == before.fds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(finished, static_cast<int>(BATCHES * BATCH));
  EXPECT_EQ(abandoned, static_cast<int>(BATCHES * BATCH));
  const ProcessSize after = size_of(server.pid());
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
  // Freed memory that the allocator keeps for later, the tables of recent clients and refusals.
  EXPECT_LE(after.rss_kb, before.rss_kb + 64 * 1024) << before.rss_kb << " kB at the start";
}

}  // namespace
}  // namespace upload::testing
