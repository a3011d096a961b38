// The real programs and the window our server offers: what its acceptance names, what its memory
// budget offers each transfer, and an upload that outlives a server's stall.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.hpp"
#include "support/files.hpp"
#include "support/raw_client.hpp"
#include "support/relay.hpp"
#include "support/relay_counts.hpp"
#include "support/server_process.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/sequence.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::testing {
namespace {

// The acceptance the server sends a client that opens `name` with `protocol`.
std::optional<Packet> accept(RawClient& client, const std::string& name,
                             const std::string& protocol) {
  return client.exchange(create_upload_handshake(name, protocol));
}

struct OfferCase {
  const char* name;
  std::vector<std::string> server_args;
  // The windows offered to transfers opened one after another, all still running: 0 for none.
  std::vector<std::pair<const char*, std::uint16_t>> opened;
};

class ServerWindow : public ::testing::TestWithParam<OfferCase> {};

TEST_P(ServerWindow, EachAcceptanceNamesWhatTheBudgetStillHolds) {
  const OfferCase& c = GetParam();
  ServerProcess server(c.server_args);
  std::vector<std::unique_ptr<RawClient>> clients;
  int n = 0;
  for (const auto& [protocol, window] : c.opened) {
    SCOPED_TRACE(std::string(protocol) + " #" + std::to_string(n));
    clients.push_back(std::make_unique<RawClient>(server.address()));
    const auto ack = accept(*clients.back(), "f" + std::to_string(n++) + ".bin", protocol);
    ASSERT_TRUE(ack) << server.log();
    ASSERT_EQ(ack->flags, FLAG_ACK);
    EXPECT_EQ(as_text(ack->payload), SEAL_CONTINUE_OFFER);
    EXPECT_EQ(ack->seq, window);
  }
}

// What the budget bounds is what the transfers hold ahead of their gaps together, not what they
// are offered: every one is offered the window that the whole budget could hold. 256 MiB once
// held eleven full windows, and the twelfth transfer on was offered the basic 16 packets
// (3.6 Mbit/s over a 50 ms round trip) while the first ones held almost nothing; 30 MiB hold
// 22,469 packets; 1 MiB 748 beyond the basic window.
const std::vector<std::pair<const char*, std::uint16_t>> THIRTEEN_FULL(13, {"sr", MAX_WINDOW});

INSTANTIATE_TEST_SUITE_P(
    Budgets, ServerWindow,
    ::testing::Values(
        OfferCase{"default", {}, {{"sr", MAX_WINDOW}, {"stop_and_wait", 0}, {"sr", MAX_WINDOW}}},
        OfferCase{"more transfers than full windows fit in the default budget", {}, THIRTEEN_FULL},
        OfferCase{
            "shared", {"--window-memory", "30"}, {{"sr", 16384}, {"sr", 16384}, {"sr", 16384}}},
        OfferCase{"small", {"--window-memory", "1"}, {{"sr", 764}, {"sr", 764}}},
        OfferCase{"none", {"--window-memory", "0"}, {{"sr", 16}, {"selective_repeat", 16}}}),
    [](const auto& info) { return camel_case_name(info.param.name); });

// A server that stops for 1.5 s in the middle of an upload (thirty times the timeout's floor):
// the upload waits for it and completes, and its summary tells what it learned of the path.
// Through a 50 Mbit/s relay with a queue of 2 ms, so that the upload is still under way when
// the server stops while the round trip stays short and the timeout at its floor.
TEST(LongPath, AnUploadOutlivesAServerThatStallsForASecondAndAHalf) {
  ServerProcess server;
  Relay relay(server, {"--rate", "50", "--queue-ms", "2"});
  ASSERT_NE(relay.port, 0) << relay.process.err();
  TempDir dir;
  const Bytes source = pattern_bytes(24 << 20, 9);  // about 4 s at 50 Mbit/s
  write_file(dir.file("src.bin"), source);
  std::vector<std::string> args = upload_args(relay.port, dir.file("src.bin"), "stall.bin", "sr");
  args.push_back("-v");
  UploadProcess upload(args);
  ASSERT_TRUE(upload.wait_for_output("SR ack seq=", 10.0)) << upload.out();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  server.process().signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  server.process().signal(SIGCONT);
  const UploadResult r = upload.finish(60.0);
  EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  ASSERT_TRUE(server.wait_completed("stall.bin")) << server.log();
  EXPECT_TRUE(read_file(server.file("stall.bin")) == source);

  // The closing summary says what the sender learned of the path.
  static const std::regex path_line(
      R"(\[DEBUG\] UPLOAD - Camino: ventana final \d+ de 16384 paquetes, cuello de botella )"
      R"(estimado \d+\.\d Mbit/s, RTT mínimo \d+\.\d ms)");
  bool found = false;
  for (const auto& line : r.out_lines) found = found || std::regex_match(line, path_line);
  EXPECT_TRUE(found) << "no path line in the summary";
}

// Two uploads of ours through one bottleneck at once, each with its own socket through the
// relay: both arrive whole, each under its own name.
TEST(LongPath, TwoUploadsSharingABottleneckBothArriveWhole) {
  ServerProcess server;
  Relay relay(server, {"--rate", "40", "--delay-ms", "10"});
  ASSERT_NE(relay.port, 0) << relay.process.err();
  TempDir dir;
  const Bytes first = pattern_bytes(4 << 20, 21);
  const Bytes second = pattern_bytes(4 << 20, 22);
  write_file(dir.file("first.bin"), first);
  write_file(dir.file("second.bin"), second);
  UploadProcess a(upload_args(relay.port, dir.file("first.bin"), "first.bin", "sr"));
  UploadProcess b(upload_args(relay.port, dir.file("second.bin"), "second.bin", "sr"));
  const UploadResult ra = a.finish(60.0);
  const UploadResult rb = b.finish(60.0);
  EXPECT_EQ(ra.status, 0) << ra.out;
  EXPECT_EQ(rb.status, 0) << rb.out;
  ASSERT_TRUE(server.wait_completed("first.bin")) << server.log();
  ASSERT_TRUE(server.wait_completed("second.bin")) << server.log();
  EXPECT_TRUE(read_file(server.file("first.bin")) == first);
  EXPECT_TRUE(read_file(server.file("second.bin")) == second);
}

// Between our ends the server answers two packets with one ACK where they arrive in order, sealed
// or not; the path's own counts show it. A bound far from both one half and one: what it catches
// is an ACK for every packet.
class AckRatio : public ::testing::TestWithParam<bool> {};

TEST_P(AckRatio, IsAboutOneAckForTwoDataPackets) {
  const bool sealed = GetParam();
  ServerProcess server;
  Relay relay(server, {"--rate", "100", "--delay-ms", "5", "--queue-ms", "50"});
  ASSERT_NE(relay.port, 0) << relay.process.err();
  TempDir dir;
  const Bytes data = pattern_bytes(8 << 20, 23);
  write_file(dir.file("f.bin"), data);
  std::vector<std::string> args = upload_args(relay.port, dir.file("f.bin"), "f.bin", "sr");
  if (!sealed) args.push_back("-U");
  const UploadResult r = UploadProcess::run(args, 60.0);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(server.wait_completed("f.bin")) << server.log();
  EXPECT_TRUE(read_file(server.file("f.bin")) == data);
  relay.process.signal(SIGINT);
  relay.process.wait_or_kill(10.0);
  const auto counts = relay_counts(relay.process);
  ASSERT_TRUE(counts.count("up") && counts.count("down")) << relay.process.out();
  const double up = static_cast<double>(counts.at("up").at("received"));
  const double down = static_cast<double>(counts.at("down").at("received"));
  ASSERT_GT(up, static_cast<double>(data.size() / MAX_PAYLOAD));
  EXPECT_LT(down / up, 0.7) << down << " ACKs and answers for " << up << " datagrams";
}

INSTANTIATE_TEST_SUITE_P(Transfers, AckRatio, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

}  // namespace
}  // namespace upload::testing
