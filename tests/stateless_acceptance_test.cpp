// A server with a key keeps nothing of a handshake: its acceptance carries a token, and only a
// request to seal that brings that acceptance back from the address it went to and proves the key
// commits a transfer. Over the real server, by hand: every way of answering an acceptance short of
// that starts nothing, and the one that does gets the acceptance that counts, sealed. Then a flood
// of handshakes from many addresses that never answer leaves every slot to a keyed client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "seal/sealing_handshake.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"
#include "wire/sequence.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::testing {
namespace {

constexpr double RUN_LIMIT = 60.0;
const std::string KEY = "clave-sin-estado-5d21";
const std::string OTHER_KEY = "otra-clave-0be7";
const std::string NAME = "s.bin";
const std::string WRONG_KEY = "Clave incorrecta";
const std::string NOTHING_OPEN = "No hay ninguna transferencia en curso desde ";

std::string text_of(const Packet& p) { return std::string(as_text(p.payload)); }

PacketView view(const Packet& p) { return {p.seq, p.ack, p.length, p.flags, p.payload}; }

Bytes bytes_of(const Packet& p) { return build_packet(p.seq, p.ack, p.flags, p.payload); }

seal::Key psk_of(const std::string& key) { return seal::pre_shared_key(as_bytes(key)); }

// 127.0.<net>.<host>: a loopback source address of its own.
constexpr std::uint32_t loopback(std::uint32_t net, std::uint32_t host) {
  return 0x7F000000u | (net << 8) | host;
}

// What a client answers an acceptance with: the request it sent, the acceptance as it binds it,
// and the key its first message is made under.
struct Answer {
  Bytes request;  // a HANDSHAKE packet
  Bytes acceptance;
  std::optional<seal::Key> psk;
};

Bytes payload_of(const Bytes& packet) {
  const auto p = parse_packet_view(packet);
  return p ? Bytes(p->payload.begin(), p->payload.end()) : Bytes{};
}

// The request to seal of `answer`, and the initiator that made it.
struct SealAttempt {
  Bytes packet;
  std::unique_ptr<seal::SealInitiator> initiator;
};

SealAttempt seal_attempt(const Answer& answer) {
  const Bytes request = payload_of(answer.request);
  auto initiator =
      std::make_unique<seal::SealInitiator>(seal_prologue(request, answer.acceptance), answer.psk);
  Bytes packet = create_seal_request(request, answer.acceptance, initiator->message1());
  return {std::move(packet), std::move(initiator)};
}

class KeyedServer : public ::testing::Test {
 protected:
  KeyedServer() {
    write_key(key_file_, KEY);
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--key", key_file_});
  }

  SocketAddress server_address() const { return server_->address(); }

  // The acceptance of a keyed handshake for `name`, which starts nothing yet.
  Bytes accept(RawClient& client, const Bytes& request) {
    const auto reply = client.exchange(request);
    if (!reply || !is_ack(*reply) || is_error(*reply)) {
      ADD_FAILURE() << "no acceptance: " << (reply ? text_of(*reply) : "unanswered");
      return {};
    }
    return bytes_of(*reply);
  }

  // Nothing was committed: no transfer started, nothing written, nothing refused for lack of room.
  void expect_nothing_started() {
    EXPECT_EQ(server_->lines_with("Transferencia iniciada"), 0u) << server_->log();
    EXPECT_TRUE(directory_entries(server_->dir()).empty());
  }

  TempDir keys_;
  std::string key_file_ = keys_.file("k.key");
  std::unique_ptr<ServerProcess> server_;
};

const Bytes KEYED_REQUEST = create_upload_handshake(NAME, "selective_repeat", /*keyed=*/true);

TEST_F(KeyedServer, AHandshakeIsAcceptedWithATokenAndStartsNothing) {
  RawClient client(server_address());
  const Bytes acceptance = accept(client, KEYED_REQUEST);
  const auto offer = verify_offer(*parse_packet_view(acceptance));
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->sealing);
  EXPECT_TRUE(offer->nonce.has_value());
  // The window is the sealed acceptance's to name: nothing is reserved for a stranger.
  EXPECT_FALSE(offer->window.has_value());
  // Asked again, the same acceptance: the token depends only on the address and the request.
  EXPECT_EQ(accept(client, KEYED_REQUEST), acceptance);
  expect_nothing_started();
}

// Each way of going on from a genuine acceptance that is not a request to seal made from it, by
// its addressee, with the key. `make` gets the acceptance and may use a second client.
struct Misstep {
  const char* label;
  std::function<Bytes(const Bytes& acceptance)> make;
  bool from_another_address = false;
  const char* reply;  // the start of the ERROR it gets
};

void PrintTo(const Misstep& m, std::ostream* os) { *os << m.label; }

const Misstep MISSTEPS[] = {
    {"data_straight_after_the_acceptance",
     [](const Bytes&) {
       return build_packet(0, VERIFIED_DATA_MARK, FLAG_DATA, pattern_bytes(MAX_PAYLOAD, 5));
     },
     false, "No hay ninguna transferencia en curso desde "},
    {"request_to_seal_without_the_key",
     [](const Bytes& acceptance) {
       return seal_attempt({KEYED_REQUEST, acceptance, psk_of(OTHER_KEY)}).packet;
     },
     false, "Clave incorrecta"},
    {"request_to_seal_without_any_key",
     [](const Bytes& acceptance) {
       return seal_attempt({KEYED_REQUEST, acceptance, std::nullopt}).packet;
     },
     false, "Clave incorrecta"},
    {"acceptance_for_another_request",
     [](const Bytes& acceptance) {
       const Bytes other = create_upload_handshake("otro.bin", "selective_repeat", true);
       return seal_attempt({other, acceptance, psk_of(KEY)}).packet;
     },
     false, "No hay ninguna transferencia en curso desde "},
    {"acceptance_given_to_another_address",
     [](const Bytes& acceptance) {
       return seal_attempt({KEYED_REQUEST, acceptance, psk_of(KEY)}).packet;
     },
     true, "No hay ninguna transferencia en curso desde "},
    {"acceptance_with_a_window_added",
     [](const Bytes& acceptance) {
       const auto p = parse_packet_view(acceptance);
       const Bytes widened = build_packet(4096, p->ack, p->flags, p->payload);
       return seal_attempt({KEYED_REQUEST, widened, psk_of(KEY)}).packet;
     },
     false, "No hay ninguna transferencia en curso desde "},
    {"acceptance_with_a_forged_token",
     [](const Bytes& acceptance) {
       Bytes forged = payload_of(acceptance);
       forged.back() = forged.back() == std::byte{'0'} ? std::byte{'1'} : std::byte{'0'};
       const auto p = parse_packet_view(acceptance);
       return seal_attempt(
                  {KEYED_REQUEST, build_packet(p->seq, p->ack, p->flags, forged), psk_of(KEY)})
           .packet;
     },
     false, "No hay ninguna transferencia en curso desde "},
    {"first_message_of_random_bytes",
     [](const Bytes& acceptance) {
       return create_seal_request(payload_of(KEYED_REQUEST), acceptance, pattern_bytes(48, 6));
     },
     false, "Clave incorrecta"},
};

class Missteps : public KeyedServer, public ::testing::WithParamInterface<Misstep> {};

TEST_P(Missteps, AreRefusedAndCommitNothing) {
  const Misstep& m = GetParam();
  RawClient client(server_address());
  const Bytes acceptance = accept(client, KEYED_REQUEST);
  ASSERT_FALSE(acceptance.empty());
  RawClient other(server_address(), OTHER_LOOPBACK);
  RawClient& sender = m.from_another_address ? other : client;
  const auto reply = sender.exchange(m.make(acceptance));
  ASSERT_TRUE(reply) << server_->log();
  EXPECT_TRUE(is_error(*reply)) << "flags " << int{reply->flags};
  EXPECT_TRUE(text_of(*reply).starts_with(m.reply)) << text_of(*reply);
  expect_nothing_started();
}

INSTANTIATE_TEST_SUITE_P(Cases, Missteps, ::testing::ValuesIn(MISSTEPS),
                         [](const auto& info) { return std::string(info.param.label); });

// The one way in: the request to seal proves the key, and the answer, sealed, is the acceptance
// that counts, with the window that the clear one could not name.
TEST_F(KeyedServer, ARequestToSealWithTheKeyStartsTheTransferAndSealsItsAcceptance) {
  RawClient client(server_address());
  const Bytes acceptance = accept(client, KEYED_REQUEST);
  ASSERT_FALSE(acceptance.empty());
  SealAttempt attempt = seal_attempt({KEYED_REQUEST, acceptance, psk_of(KEY)});
  const auto reply = client.exchange(attempt.packet);
  ASSERT_TRUE(reply && is_seal_acceptance(view(*reply))) << server_->log();
  const auto sealed = attempt.initiator->read_message2(reply->payload);
  ASSERT_TRUE(sealed);
  const auto counted = parse_packet_view(sealed->payload);
  ASSERT_TRUE(counted);
  const auto offer = verify_offer(*counted);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->sealing);
  EXPECT_GT(offer->window.value_or(0), WINDOW_SIZE);
  ASSERT_TRUE(server_->wait_for_line("Transferencia iniciada: 's.bin'", 10.0)) << server_->log();
  // Its answer lost, the client asks again: the same answer, and still one transfer.
  const auto again = client.exchange(attempt.packet);
  ASSERT_TRUE(again);
  EXPECT_EQ(bytes_of(*again), bytes_of(*reply));
  EXPECT_EQ(server_->lines_with("Transferencia iniciada"), 1u) << server_->log();
}

// ---------------------------------------------------------------------------------------------
// A flood of strangers

// Handshakes with the key's mark from 200 addresses, none of which answers its acceptance (every
// other one answers it without the key), for as long as a keyed upload runs. A server that
// committed a slot per handshake would be full of them at once.
TEST(HandshakeFlood, LeavesTheSlotsOfAKeyedServerToAKeyedClient) {
  TempDir dir;
  const std::string key = dir.file("k.key");
  write_key(key, KEY);
  ServerProcess server({"--key", key, "-m", "2"});
  constexpr std::uint32_t SOURCES = 200;
  std::vector<std::unique_ptr<RawClient>> strangers;
  for (std::uint32_t i = 0; i < SOURCES; ++i) {
    strangers.push_back(
        std::make_unique<RawClient>(server.address(), loopback(20 + i / 100, 1 + i % 100)));
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread flood([&] {
    while (!stop.load()) {
      for (std::uint32_t i = 0; i < SOURCES && !stop.load(); ++i) {
        const Bytes request = create_upload_handshake("flood-" + std::to_string(i) + ".bin",
                                                      "selective_repeat", /*keyed=*/true);
        strangers[i]->send(request);
        ++sent;
        // Every other stranger answers its acceptance, without the key.
        if (i % 2 == 1) {
          if (const auto reply = strangers[i]->receive(0.05); reply && is_ack(*reply)) {
            strangers[i]->send(seal_attempt({request, bytes_of(*reply), psk_of(OTHER_KEY)}).packet);
          }
        }
      }
    }
  });
  // Under way before the client starts.
  while (sent.load() < 2 * SOURCES) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const Bytes data = pattern_bytes(300'000, 14);
  write_file(dir.file("src.bin"), data);
  std::vector<std::string> args = upload_args(server.port(), dir.file("src.bin"), "real.bin", "sr");
  args.insert(args.end(), {"--key", key});
  const UploadResult r = UploadProcess::run(args, RUN_LIMIT);
  stop = true;
  flood.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(server.wait_completed("real.bin")) << server.log();
  EXPECT_TRUE(read_file(server.file("real.bin")) == data);
  EXPECT_GE(sent.load(), 2 * SOURCES);
  // The client's transfer was the only one ever started, and the server never filled.
  EXPECT_EQ(server.lines_with("Transferencia iniciada"), 1u) << server.log();
  EXPECT_EQ(server.lines_with("Servidor lleno"), 0u) << server.log();
}

}  // namespace
}  // namespace upload::testing
