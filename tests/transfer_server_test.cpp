// The whole server in process with its transfers fed through the dispatcher (no socket of their
// own, as when the system refuses one): concurrent clients on fewer loops, a repeated FIN
// answered after the end, and a shutdown that ends the transfer still open.
#include "transfer_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/udp_socket.hpp"
#include "storage.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"
#include "support/loopback.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "wire/packet.hpp"

namespace upload::server {
namespace {

using testing::directory_entries;
using testing::LOOPBACK;
using testing::RawClient;
using testing::read_file;
using testing::TempDir;

// A stop-and-wait transfer of `chunks` DATA packets, each acknowledged, then its FIN.
void send_chunks(RawClient& client, const std::vector<std::string>& chunks) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto ack = client.exchange(create_data_packet(i % 2, as_bytes(chunks[i])));
    ASSERT_TRUE(ack && is_ack(*ack)) << "chunk " << i;
    EXPECT_EQ(ack->ack, i % 2);
  }
  const auto fin_ack = client.exchange(create_fin_packet());
  ASSERT_TRUE(fin_ack && is_ack(*fin_ack));
}

TEST(DispatcherFedTransfers, RunOnFewerLoopsAndEndWithTheServer) {
  TempDir dir;
  Storage storage(dir.path());
  UdpSocket sock;
  sock.bind({LOOPBACK, 0});
  SocketAddress address = sock.local_address();
  ServerConfig config;
  config.loop_threads = 2;
  config.transfer_sockets = false;
  // The stop comes from this test, as from a signal.
  interrupt::arm({SIGUSR2});
  TransferServer server(sock, storage, config);
  std::thread dispatcher([&] { server.run(); });

  constexpr int CLIENTS = 5;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<RawClient>(address));
    clients.back()->open("cola" + std::to_string(i) + ".txt", "stop_and_wait");
  }
  // Interleaved, so that every loop holds several transfers at once.
  std::vector<std::thread> senders;
  for (int i = 0; i < CLIENTS; ++i) {
    senders.emplace_back([&, i] {
      send_chunks(*clients[i], {"uno-" + std::to_string(i), "|dos", "|tres"});
    });
  }
  for (auto& s : senders) s.join();

  // A FIN repeated after the end is answered from the recent clients.
  const auto again = clients[0]->exchange(create_fin_packet());
  ASSERT_TRUE(again && is_ack(*again));

  // One more opens and stays silent until the server stops.
  RawClient silent(address);
  silent.open("abierto.txt", "stop_and_wait");
  const auto ack = silent.exchange(create_data_packet(0, as_bytes("a medias")));
  ASSERT_TRUE(ack && is_ack(*ack));

  interrupt::raise_for_shutdown();
  dispatcher.join();
  interrupt::disarm();

  const ServerSummary s = server.summary();
  EXPECT_EQ(s.accepted, CLIENTS + 1u);
  EXPECT_EQ(s.completed, static_cast<std::uint64_t>(CLIENTS));
  EXPECT_EQ(s.incomplete, 1u);
  std::vector<std::string> expected;
  for (int i = 0; i < CLIENTS; ++i) {
    const std::string name = "cola" + std::to_string(i) + ".txt";
    expected.push_back(name);
    EXPECT_EQ(std::string(as_text(read_file(dir.file(name)))),
              "uno-" + std::to_string(i) + "|dos|tres");
  }
  // The silent one's temporary file is gone with it.
  EXPECT_EQ(directory_entries(dir.path()), expected);
}

}  // namespace
}  // namespace upload::server
