// upload-server's event loops as a process: more transfers than loops all run to the byte, and
// the server's threads do not grow with the transfers it holds open.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"

namespace upload {
namespace {

using testing::pattern_bytes;
using testing::RawClient;
using testing::read_file;
using testing::ServerProcess;
using testing::TempDir;
using testing::upload_args;
using testing::UploadProcess;
using testing::write_file;

constexpr int LOOPS = 2;

// The threads of process `pid`, as the system lists them.
std::size_t thread_count(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tasks)) ++n;
  return n;
}

struct Upload {
  std::string name;
  Bytes data;
  std::unique_ptr<UploadProcess> process;
};

// Eight uploads at once, both engines, on one loop and on two.
class MoreTransfersThanLoops : public ::testing::TestWithParam<int> {};

TEST_P(MoreTransfersThanLoops, AllArriveWhole) {
  ServerProcess server({"--loop-threads", std::to_string(GetParam())});
  TempDir src_dir;
  std::vector<Upload> uploads(8);
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    Upload& u = uploads[i];
    u.name = "loop" + std::to_string(i) + ".bin";
    u.data = pattern_bytes(700'000 + i * 4099, static_cast<std::uint32_t>(300 + i));
    write_file(src_dir.file(u.name), u.data);
    u.process = std::make_unique<UploadProcess>(
        upload_args(server.port(), src_dir.file(u.name), u.name, i % 2 ? "sr" : "stop_and_wait"));
  }
  for (Upload& u : uploads) {
    EXPECT_EQ(u.process->wait_or_kill(120.0), 0) << u.process->out() << u.process->err();
  }
  for (const Upload& u : uploads) {
    ASSERT_TRUE(server.wait_completed(u.name)) << server.log();
    EXPECT_TRUE(read_file(server.file(u.name)) == u.data) << u.name << ": stored bytes differ";
  }
  EXPECT_TRUE(server.temporary_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Loops, MoreTransfersThanLoops, ::testing::Values(1, LOOPS));

// Transfers opened and left silent: each holds a slot, a machine and a socket until its wait
// for the first DATA runs out, and none of them a thread.
TEST(ServerLoops, ThreadCountStaysFixedWhileManyTransfersAreOpen) {
  constexpr std::size_t OPEN = 40;
  ServerProcess server({"--loop-threads", std::to_string(LOOPS), "-m", "64", "-s", "64"});
  const std::size_t idle = thread_count(server.pid());
  // The dispatcher, the log's writer and the loops.
  EXPECT_LE(idle, static_cast<std::size_t>(LOOPS) + 2);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < OPEN; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.address()));
    clients.back()->open("open" + std::to_string(i) + ".bin", i % 2 ? "sr" : "stop_and_wait");
  }
  ASSERT_TRUE(server.wait_for_lines("Transferencia iniciada", OPEN, 10.0)) << server.log();
  EXPECT_EQ(thread_count(server.pid()), idle);

  // One of them sends its file meanwhile: its loop serves it beside the silent ones.
  RawClient busy(server.address());
  busy.open("busy.txt", "stop_and_wait");
  busy.finish(as_bytes("servido entre los demás"));
  ASSERT_TRUE(server.wait_completed("busy.txt")) << server.log();

  // Each silent one is ended by its loop's timer, and nothing is left behind.
  ASSERT_TRUE(server.wait_for_lines("Transferencia incompleta", OPEN, 30.0)) << server.log();
  EXPECT_EQ(thread_count(server.pid()), idle);
  EXPECT_TRUE(server.temporary_files().empty());
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace upload
