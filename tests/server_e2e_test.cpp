// upload-server and upload as processes over loopback: whole transfers with both engines, the
// refusals a client sees, the exchanges that a lost packet leaves behind, transfers that never
// end, and the server's command line and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "support/digest.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::directory_entries;
using testing::LOOPBACK;
using testing::pattern_bytes;
using testing::RawClient;
using testing::read_file;
using testing::ServerProcess;
using testing::Subprocess;
using testing::TempDir;
using testing::upload_args;
using testing::UploadProcess;
using testing::UploadResult;
using testing::write_file;
// A transfer whose sender falls silent is reclaimed after the engines' 10 s limit.
constexpr double RECLAIM_PATIENCE = 40.0;

UploadResult run_upload(const ServerProcess& server, const std::string& src,
                        const std::string& name, const std::string& protocol = "stop_and_wait",
                        double timeout = 120.0) {
  return UploadProcess::run(upload_args(server.port(), src, name, protocol), timeout);
}

std::string text_of(const Packet& p) { return std::string(as_text(p.payload)); }

// ---------------------------------------------------------------------------------------------
// Whole transfers

struct TransferCase {
  const char* engine;
  std::size_t size;
};

class StoredBytes : public ::testing::TestWithParam<TransferCase> {};

TEST_P(StoredBytes, AreTheSourceFilesBytes) {
  ServerProcess server;
  TempDir src_dir;
  const Bytes data = pattern_bytes(GetParam().size, static_cast<std::uint32_t>(GetParam().size));
  const std::string src = src_dir.file("source.bin");
  write_file(src, data);

  const UploadResult r = run_upload(server, src, "stored.bin", GetParam().engine);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(server.wait_completed("stored.bin")) << server.log();
  EXPECT_TRUE(read_file(server.file("stored.bin")) == data) << "stored bytes differ";
  EXPECT_EQ(directory_entries(server.dir()), std::vector<std::string>{"stored.bin"});
  const char* unit = GetParam().size == 1 ? " byte)" : " bytes)";
  EXPECT_NE(server.log().find("Transferencia completada: 'stored.bin' (" +
                              std::to_string(GetParam().size) + unit),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StoredBytes,
    ::testing::Values(TransferCase{"stop_and_wait", 0}, TransferCase{"stop_and_wait", 1},
                      TransferCase{"stop_and_wait", 1399}, TransferCase{"stop_and_wait", 1400},
                      TransferCase{"stop_and_wait", 1401}, TransferCase{"stop_and_wait", 1000003},
                      TransferCase{"stop_and_wait", 20000017}, TransferCase{"sr", 0},
                      TransferCase{"sr", 1}, TransferCase{"sr", 1399}, TransferCase{"sr", 1400},
                      TransferCase{"sr", 1401}, TransferCase{"sr", 1000003},
                      TransferCase{"sr", 20000017}),
    [](const auto& info) {
      return std::string(info.param.engine) + "_" + std::to_string(info.param.size);
    });

TEST(ServerTransfer, SelectiveRepeatBeyondTheSequenceNumberSpace) {
  // 67,858 chunks: the wire numbers wrap once past 65,535.
  constexpr std::size_t SIZE = 95'000'000;
  static_assert(SIZE / MAX_PAYLOAD > MAX_SEQ);
  ServerProcess server;
  TempDir src_dir;
  const std::string src = src_dir.file("big.bin");
  {
    const Bytes data = pattern_bytes(SIZE, 95);
    write_file(src, data);
  }
  const UploadResult r = run_upload(server, src, "big.bin", "sr", 250.0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(server.wait_completed("big.bin")) << server.log();
  EXPECT_TRUE(read_file(server.file("big.bin")) == read_file(src)) << "stored bytes differ";
}

TEST(ServerTransfer, EightUploadsAtOnceWithMixedEngines) {
  ServerProcess server;
  TempDir src_dir;
  const char* engines[] = {"stop_and_wait", "sr", "SNW", "selective_repeat"};
  std::vector<Bytes> data;
  std::vector<std::unique_ptr<UploadProcess>> clients;
  for (int i = 0; i < 8; ++i) {
    data.push_back(pattern_bytes(1'500'000 + static_cast<std::size_t>(i) * 7919,
                                 static_cast<std::uint32_t>(100 + i)));
    const std::string src = src_dir.file("src" + std::to_string(i));
    write_file(src, data.back());
    clients.push_back(std::make_unique<UploadProcess>(
        upload_args(server.port(), src, "file" + std::to_string(i) + ".bin", engines[i % 4])));
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(clients[i]->wait_or_kill(120.0), 0) << clients[i]->out() << clients[i]->err();
  }
  for (int i = 0; i < 8; ++i) {
    const std::string name = "file" + std::to_string(i) + ".bin";
    ASSERT_TRUE(server.wait_completed(name)) << server.log();
    EXPECT_TRUE(read_file(server.file(name)) == data[i]) << name << ": stored bytes differ";
  }
  EXPECT_TRUE(server.temporary_files().empty());
}

TEST(ServerTransfer, SameNameTwiceKeepsTheLaterUpload) {
  ServerProcess server;
  TempDir src_dir;
  const Bytes first = pattern_bytes(5000, 1);
  const Bytes second = pattern_bytes(7000, 2);
  write_file(src_dir.file("a"), first);
  write_file(src_dir.file("b"), second);
  ASSERT_EQ(run_upload(server, src_dir.file("a"), "same.bin").status, 0);
  ASSERT_TRUE(server.wait_completed("same.bin"));
  ASSERT_EQ(run_upload(server, src_dir.file("b"), "same.bin", "sr").status, 0);
  ASSERT_TRUE(server.process().wait_for_output("(7000 bytes)", 20.0));
  EXPECT_TRUE(read_file(server.file("same.bin")) == second);
  EXPECT_EQ(directory_entries(server.dir()), std::vector<std::string>{"same.bin"});
}

// ---------------------------------------------------------------------------------------------
// Refusals

struct RawRefusalCase {
  const char* label;
  std::string operation;
  std::string name;
  std::string protocol;
  std::string text;  // of the ERROR reply
  // Of the server's log line, when the reply had to be cut to its generic part: a reply may
  // not be more than a few bytes larger than the handshake it answers.
  std::string reason = {};
};

class RawRefusal : public ::testing::TestWithParam<RawRefusalCase> {};

TEST_P(RawRefusal, ArrivesAsAnErrorPacketWithItsText) {
  ServerProcess server;
  RawClient client(server.address());
  const auto& c = GetParam();
  client.send(create_handshake_packet(c.operation, c.name, c.protocol));
  const auto reply = client.receive();
  ASSERT_TRUE(reply) << server.log();
  EXPECT_TRUE(is_error(*reply));
  EXPECT_FALSE(is_ack(*reply));
  EXPECT_EQ(text_of(*reply), c.text);
  EXPECT_TRUE(server.wait_for_line(": " + (c.reason.empty() ? c.text : c.reason), 5.0))
      << server.log();
  EXPECT_TRUE(server.wait_for_line("Handshake rechazado de 127.0.0.1:", 5.0)) << server.log();
  EXPECT_TRUE(directory_entries(server.dir()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, RawRefusal,
    ::testing::Values(
        RawRefusalCase{"unknown_engine", "UPLOAD", "x", "XYZ", "Protocolo desconocido: xyz"},
        RawRefusalCase{"unknown_engine_before_bad_name", "UPLOAD", "../x", "Go-Back-N",
                       "Protocolo desconocido: go-back-n"},
        RawRefusalCase{"unsupported_operation", "DOWNLOAD", "x", "sr",
                       "Operación no soportada: DOWNLOAD"},
        RawRefusalCase{"empty_name", "UPLOAD", "", "sr", "Nombre de archivo inválido",
                       "Nombre de archivo inválido: el nombre está vacío"},
        RawRefusalCase{"temporary_file_name", "UPLOAD", ".upload-1-0-0.part", "sr",
                       "Nombre de archivo inválido",
                       "Nombre de archivo inválido: el prefijo \".upload-\" está reservado"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerRefusal, PayloadThatIsNotUtf8) {
  ServerProcess server;
  RawClient client(server.address());
  const std::byte text[] = {std::byte{'U'}, std::byte{'P'}, std::byte{'|'}, std::byte{0xFF}};
  client.send(build_packet(0, 0, FLAG_HANDSHAKE, text));
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(is_error(*reply));
  // The full reason would make the reply 45 bytes larger than the request: its generic part.
  EXPECT_EQ(text_of(*reply), "Handshake inválido");
  EXPECT_TRUE(server.wait_for_line("Handshake inválido: el texto no es UTF-8 válido", 5.0));
}

struct ClientRefusalCase {
  const char* label;
  std::string name;
  std::string protocol;
  std::string line;
};

class ClientRefusal : public ::testing::TestWithParam<ClientRefusalCase> {};

TEST_P(ClientRefusal, EndsTheUploadWithTheServersText) {
  ServerProcess server;
  TempDir src_dir;
  write_file(src_dir.file("f"), pattern_bytes(100));
  const UploadResult r =
      run_upload(server, src_dir.file("f"), GetParam().name, GetParam().protocol);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[ERROR] UPLOAD - Error del servidor: " + GetParam().line),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(directory_entries(server.dir()).empty());
  EXPECT_TRUE(directory_entries(src_dir.path()) == std::vector<std::string>{"f"})
      << "nothing outside";
}

INSTANTIATE_TEST_SUITE_P(
    Names, ClientRefusal,
    ::testing::Values(
        ClientRefusalCase{"slash", "sub/f.bin", "sr", "Nombre de archivo inválido: contiene \"/\""},
        ClientRefusalCase{"escape_upwards", "../f.bin", "stop_and_wait",
                          "Nombre de archivo inválido: contiene \"/\""},
        // Short handshakes: the reason would make the reply too large, its generic part is sent.
        ClientRefusalCase{"dot_dot", "..", "sr", "Nombre de archivo inválido\n"},
        ClientRefusalCase{"backslash", "a\\b", "sr", "Nombre de archivo inválido\n"},
        ClientRefusalCase{"too_long", std::string(256, 'n'), "sr",
                          "Nombre de archivo inválido: tiene 256 bytes, el máximo es 255"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerRefusal, ServerAtItsTransferBound) {
  ServerProcess server({"-m", "1"});
  TempDir src_dir;
  write_file(src_dir.file("f"), pattern_bytes(100));
  RawClient holder(server.address());
  holder.open("held.bin", "stop_and_wait");

  const UploadResult r = run_upload(server, src_dir.file("f"), "other.bin", "sr");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[ERROR] UPLOAD - Error del servidor: Servidor ocupado"), std::string::npos)
      << r.out;

  // Once the holder's transfer has ended, there is room again. (That a reclaimed silent one
  // frees its place too is shown by the waves of ManySources.)
  ASSERT_TRUE(holder.exchange(create_fin_packet()));
  ASSERT_TRUE(server.wait_completed("held.bin")) << server.log();
  const UploadResult again = run_upload(server, src_dir.file("f"), "other.bin", "sr");
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(server.wait_completed("other.bin"));
}

// Waits until a temporary file in `dir` holds more than `bytes` bytes. The engines write
// through a buffer, so data shows only once a transfer is well under way.
bool wait_for_partial_file(const std::string& dir, double timeout, std::uintmax_t bytes = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& name : directory_entries(dir)) {
      if (name.rfind(".upload-", 0) != 0) continue;
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(dir + "/" + name, ec);
      if (!ec && size >= bytes) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Starts an upload of 60 MB named `name` from `dir` to `port`, and returns once the server has
// written some of it: a transfer well under way, long before its end.
std::unique_ptr<UploadProcess> upload_under_way(std::uint16_t port, const std::string& server_dir,
                                                const TempDir& dir, const std::string& name,
                                                const std::string& engine,
                                                const std::vector<std::string>& extra = {}) {
  const std::string src = dir.file(name + ".src");
  write_file(src, pattern_bytes(60'000'000, 7));
  std::vector<std::string> args = upload_args(port, src, name, engine);
  args.insert(args.end(), extra.begin(), extra.end());
  auto client = std::make_unique<UploadProcess>(args);
  EXPECT_TRUE(wait_for_partial_file(server_dir, 60.0, 1)) << client->out();
  return client;
}

// ---------------------------------------------------------------------------------------------
// Exchanges that a lost packet leaves behind

TEST(ServerExchange, RepeatedHandshakeIsAcknowledgedAndStartsNothingNew) {
  ServerProcess server;
  RawClient client(server.address());
  const Bytes handshake = create_handshake_packet("UPLOAD", "dup.txt", "stop_and_wait");
  client.send(handshake);
  client.send(handshake);
  for (int i = 0; i < 2; ++i) {
    const auto reply = client.receive();
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_TRUE(is_ack(*reply));
  }
  // The transfer that the first handshake opened goes on as usual.
  const auto ack = client.exchange(create_data_packet(0, as_bytes("hola")));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(is_ack(*ack));
  EXPECT_EQ(ack->ack, 0);
  const auto fin_ack = client.exchange(create_fin_packet());
  ASSERT_TRUE(fin_ack);
  EXPECT_TRUE(is_ack(*fin_ack));
  ASSERT_TRUE(server.wait_completed("dup.txt")) << server.log();

  EXPECT_EQ(std::string(as_text(read_file(server.file("dup.txt")))), "hola");
  EXPECT_EQ(server.lines_with("Transferencia iniciada: 'dup.txt'"), 1u) << server.log();
  EXPECT_EQ(directory_entries(server.dir()), std::vector<std::string>{"dup.txt"});
}

TEST(ServerExchange, OtherHandshakeDuringATransferIsRefused) {
  ServerProcess server;
  RawClient client(server.address());
  client.open("first.txt", "sr");
  client.send(create_handshake_packet("UPLOAD", "second.txt", "sr"));
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(is_error(*reply));
  EXPECT_EQ(text_of(*reply), "Servidor ocupado");
  EXPECT_TRUE(
      server.wait_for_line("Servidor ocupado: ya hay una transferencia en curso desde", 5.0));
  EXPECT_EQ(server.lines_with("Transferencia iniciada"), 1u);
}

TEST(ServerExchange, RepeatedFinAfterCompletionIsAcknowledged) {
  ServerProcess server;
  RawClient client(server.address());
  client.open("fin.txt", "sr");
  const auto data_ack = client.exchange(create_data_packet(0, as_bytes("abc")));
  ASSERT_TRUE(data_ack);
  EXPECT_EQ(data_ack->ack, 0);
  ASSERT_TRUE(client.exchange(create_fin_packet()));
  ASSERT_TRUE(server.wait_completed("fin.txt")) << server.log();

  // As a sender whose first FIN ACK was lost: the engine has returned, the server answers.
  for (int i = 0; i < 2; ++i) {
    const auto again = client.exchange(create_fin_packet(), 3);
    ASSERT_TRUE(again) << "FIN " << i << " unanswered\n" << server.log();
    EXPECT_TRUE(is_ack(*again));
    EXPECT_EQ(again->ack, 0);
  }
  EXPECT_EQ(std::string(as_text(read_file(server.file("fin.txt")))), "abc");
}

// The sender's handshake ACK was lost, and it asks again when the first-DATA wait is nearly
// over: that is the client still starting, and its wait starts again.
TEST(ServerExchange, RepeatedHandshakeRenewsTheWaitForTheFirstData) {
  ServerProcess server;
  RawClient client(server.address());
  const auto start = std::chrono::steady_clock::now();
  const auto at = [&](double seconds) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
  };
  const Bytes handshake = create_handshake_packet("UPLOAD", "late.txt", "stop_and_wait");
  client.send(handshake);
  ASSERT_TRUE(client.receive());
  at(2.0);
  client.send(handshake);
  const auto again = client.receive();
  ASSERT_TRUE(again);
  EXPECT_TRUE(is_ack(*again));
  at(3.5);
  const auto ack = client.exchange(create_data_packet(0, as_bytes("tarde")), 1);
  ASSERT_TRUE(ack) << server.log();
  EXPECT_TRUE(is_ack(*ack));
  EXPECT_EQ(ack->ack, 0);
  ASSERT_TRUE(client.exchange(create_fin_packet()));
  ASSERT_TRUE(server.wait_completed("late.txt")) << server.log();
  EXPECT_EQ(std::string(as_text(read_file(server.file("late.txt")))), "tarde");
}

// The second FIN arrives while the transfer is being torn down, in the moment between the
// machine's end and the entry in the table of recent clients: it is answered all the same.
TEST(ServerExchange, TwoFinsBackToBackAfterTheLastDataAreBothAnswered) {
  ServerProcess server;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    RawClient client(server.address());
    const std::string name = "pair" + std::to_string(round) + ".txt";
    client.open(name, round % 2 == 0 ? "stop_and_wait" : "sr");
    const auto data_ack = client.exchange(create_data_packet(0, as_bytes("ab")));
    ASSERT_TRUE(data_ack);
    client.send(create_fin_packet());
    client.send(create_fin_packet());
    for (int answer = 0; answer < 2; ++answer) {
      const auto reply = client.receive(2.0);
      ASSERT_TRUE(reply) << "FIN " << answer << " unanswered\n" << server.log();
      EXPECT_TRUE(is_ack(*reply));
      EXPECT_EQ(reply->ack, 0);
    }
  }
}

struct StrayCase {
  const char* label;
  Bytes datagram;
  bool answered;
};

class StrayDatagram : public ::testing::TestWithParam<StrayCase> {};

// DATA or a FIN from an address with no transfer (a server restarted, a transfer let go) is
// told so, within the refusals' size allowance; anything else from it gets nothing.
TEST_P(StrayDatagram, IsAnsweredOnlyWhenItIsDataOrAFinWithRoomForTheAnswer) {
  ServerProcess server;
  RawClient stranger(server.address());
  stranger.send(GetParam().datagram);
  const auto reply = stranger.receive(1.0);
  if (!GetParam().answered) {
    EXPECT_FALSE(reply) << "answered: " << text_of(*reply);
    return;
  }
  ASSERT_TRUE(reply);
  EXPECT_TRUE(is_error(*reply));
  EXPECT_EQ(text_of(*reply), "No hay ninguna transferencia en curso desde 127.0.0.1:" +
                                 std::to_string(stranger.local_port()));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StrayDatagram,
    ::testing::Values(StrayCase{"data", create_data_packet(7, pattern_bytes(1400)), true},
                      StrayCase{"claim", create_claim_fin(FileClaim{5, Sha256Digest{}}), true},
                      // An answer larger than the request by more than the allowance is not sent: a
                      // forged source must not make the server an amplifier.
                      StrayCase{"small_data", create_data_packet(0, as_bytes("x")), false},
                      StrayCase{"plain_fin", create_fin_packet(), false},
                      StrayCase{"ack", create_ack_packet(0), false},
                      StrayCase{"junk", Bytes{std::byte{1}, std::byte{2}, std::byte{3}}, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServerExchange, StrangersDoNotDisturbTheServer) {
  ServerProcess server;
  RawClient stranger(server.address());
  stranger.send(create_data_packet(0, pattern_bytes(1400)));
  stranger.send(create_fin_packet());
  stranger.send(create_ack_packet(0));

  TempDir src_dir;
  write_file(src_dir.file("f"), pattern_bytes(5000));
  EXPECT_EQ(run_upload(server, src_dir.file("f"), "after.bin").status, 0);
  EXPECT_TRUE(server.wait_completed("after.bin"));
  EXPECT_EQ(directory_entries(server.dir()), std::vector<std::string>{"after.bin"});
}

// A server restarted under a running upload no longer knows its transfer. An unsealed client,
// told so by its first DATA's answer, stops at once with the server's text, instead of resending
// into nothing until its retries run out. (A sealed one takes no word in the clear for it: anyone
// could forge that answer, so it ends by its own retries.)
TEST(ServerExchange, AClientWhoseTransferTheServerNoLongerKnowsStopsAtOnce) {
  TempDir src_dir;
  auto first = std::make_unique<ServerProcess>();
  const std::uint16_t port = first->port();
  const auto uploading =
      upload_under_way(port, first->dir(), src_dir, "lost.bin", "stop_and_wait", {"-U"});
  UploadProcess& client = *uploading;
  client.signal(SIGSTOP);
  first->process().signal(SIGKILL);
  ASSERT_TRUE(first->process().wait(10.0));
  first.reset();
  ServerProcess second({"-p", std::to_string(port)});
  ASSERT_EQ(second.port(), port);
  const auto resumed = std::chrono::steady_clock::now();
  client.signal(SIGCONT);
  EXPECT_EQ(client.wait_or_kill(30.0), 1) << client.out();
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, std::chrono::seconds(5))
      << "the client went on resending";
  const auto out = client.out_lines();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().rfind("[ERROR] UPLOAD - Error del servidor: No hay ninguna transferencia "
                             "en curso desde 127.0.0.1:",
                             0),
            0u)
      << client.out();
  EXPECT_TRUE(second.published_files().empty());
}

// The stop-and-wait receiver finds the two ends out of step after several packets: the line
// that ends the transfer counts the bytes it accepted, although they never left the file's
// buffer, and the time it ran.
TEST(ServerExchange, RejectedTransfersLineGivesTheBytesAndTimeItTook) {
  ServerProcess server;
  RawClient client(server.address());
  client.open("desync.bin", "stop_and_wait");
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto ack = client.exchange(
        create_data_packet(i % 2, pattern_bytes(1400, static_cast<std::uint32_t>(i))));
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->ack, i % 2);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A repeat of packet 4 (number 0) with other bytes.
  const auto refusal = client.exchange(create_data_packet(0, pattern_bytes(1400, 99)));
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(is_error(*refusal));
  ASSERT_TRUE(server.wait_for_line("Transferencia incompleta: 'desync.bin'", 10.0)) << server.log();
  std::string line;
  for (const std::string& l : server.log_lines()) {
    if (l.find("Transferencia incompleta: 'desync.bin'") != std::string::npos) line = l;
  }
  EXPECT_NE(line.find(": archivo rechazado: los extremos perdieron el paso"), std::string::npos)
      << line;
  const std::size_t at = line.find("(7000 bytes recibidos en ");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_GE(std::stod(line.substr(at + std::string("(7000 bytes recibidos en ").size())), 0.3)
      << line;
}

// ---------------------------------------------------------------------------------------------
// Transfers that never end

class AbandonedUpload : public ::testing::TestWithParam<const char*> {};

TEST_P(AbandonedUpload, LeavesNoFileBehindOnceReclaimed) {
  ServerProcess server;
  TempDir src_dir;
  const auto uploading =
      upload_under_way(server.port(), server.dir(), src_dir, "killed.bin", GetParam());
  UploadProcess& client = *uploading;
  client.signal(SIGKILL);
  ASSERT_TRUE(client.wait(10.0));

  ASSERT_TRUE(server.wait_for_line("Transferencia incompleta: 'killed.bin'", RECLAIM_PATIENCE))
      << server.log();
  // What arrived before the client died, although it may not have left the file's buffer.
  EXPECT_EQ(server.lines_with(" (0 bytes recibidos"), 0u) << server.log();
  // No temporary file and no file under the name: only what it received in order, kept aside
  // for its client's upload -c.
  EXPECT_TRUE(server.files_but_partials().empty())
      << "left: " << server.files_but_partials().size();
  EXPECT_EQ(server.partial_files().size(), 1u);
  EXPECT_EQ(server.lines_with("Parcial de 'killed.bin' guardado: "), 1u) << server.log();
  EXPECT_FALSE(server.process().wait(0.0)) << "the server ended";
}

INSTANTIATE_TEST_SUITE_P(Engines, AbandonedUpload, ::testing::Values("stop_and_wait", "sr"),
                         [](const auto& info) { return std::string(info.param); });

// A sender that falls silent with its socket still open: the line says why once, with the
// bytes that came before the silence.
TEST(ServerExchange, SilentSendersLineSaysWhyOnce) {
  ServerProcess server;
  RawClient client(server.address());
  client.open("quiet.bin", "sr");
  ASSERT_TRUE(client.exchange(create_data_packet(0, pattern_bytes(1400))));
  ASSERT_TRUE(server.wait_for_line("Transferencia incompleta: 'quiet.bin'", RECLAIM_PATIENCE))
      << server.log();
  EXPECT_EQ(server.lines_with(": el emisor dejó de enviar datos (1400 bytes recibidos en "), 1u)
      << server.log();
}

class InterruptedUpload : public ::testing::TestWithParam<const char*> {};

// Ctrl-C in a verified upload: status 130, the server told at once, so that the same command
// run again is not refused for the name its earlier run held.
TEST_P(InterruptedUpload, EndsWith130AndLeavesTheNameFreeAtOnce) {
  ServerProcess server;
  TempDir src_dir;
  const auto uploading =
      upload_under_way(server.port(), server.dir(), src_dir, "again.bin", GetParam());
  UploadProcess& client = *uploading;
  client.signal(SIGINT);
  EXPECT_EQ(client.wait_or_kill(10.0), 130);
  EXPECT_EQ(client.out_lines().back(), "[INFO] UPLOAD - Upload interrumpido");
  ASSERT_TRUE(server.wait_for_line("Transferencia incompleta: 'again.bin' desde 127.0.0.1:", 2.0))
      << server.log();
  EXPECT_EQ(server.lines_with(": el emisor canceló la transferencia: Upload interrumpido ("), 1u)
      << server.log();

  const std::string small = src_dir.file("small");
  write_file(small, pattern_bytes(20'000, 6));
  const UploadResult rerun = run_upload(server, small, "again.bin", GetParam());
  EXPECT_EQ(rerun.status, 0) << rerun.out;
  ASSERT_TRUE(server.wait_completed("again.bin"));
  EXPECT_EQ(read_file(server.file("again.bin")), read_file(small));
}

INSTANTIATE_TEST_SUITE_P(Engines, InterruptedUpload, ::testing::Values("stop_and_wait", "sr"),
                         [](const auto& info) { return std::string(info.param); });

struct StopSignalCase {
  const char* label;
  int signo;
};

class ServerStop : public ::testing::TestWithParam<StopSignalCase> {};

TEST_P(ServerStop, EndsCleanlyDuringATransfer) {
  ServerProcess server;
  RawClient client(server.address());
  client.open("held.bin", "stop_and_wait");
  const auto ack = client.exchange(create_data_packet(0, pattern_bytes(1400)));
  ASSERT_TRUE(ack);
  ASSERT_EQ(server.temporary_files().size(), 1u);

  server.process().signal(GetParam().signo);
  EXPECT_EQ(server.process().wait_or_kill(15.0), 0) << server.log();
  const std::string log = server.log();
  EXPECT_NE(log.find("Transferencia incompleta: 'held.bin'"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] SERVER - Servidor detenido"), std::string::npos) << log;
  EXPECT_TRUE(directory_entries(server.dir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerStop,
                         ::testing::Values(StopSignalCase{"SIGTERM", SIGTERM},
                                           StopSignalCase{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ServerStop, IdleServerEndsOnSigterm) {
  ServerProcess server;
  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait_or_kill(15.0), 0);
  EXPECT_NE(server.log().find("Servidor detenido"), std::string::npos);
  EXPECT_TRUE(server.process().err().empty()) << server.process().err();
}

// ---------------------------------------------------------------------------------------------
// Command line and start-up

class BadServerCommandLine : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadServerCommandLine, IsAUsageErrorWithStatusTwo) {
  std::vector<std::string> argv = {SERVER_BINARY};
  argv.insert(argv.end(), GetParam().begin(), GetParam().end());
  Subprocess server(argv);
  EXPECT_EQ(server.wait_or_kill(10.0), 2);
  const std::string err = server.err();
  EXPECT_EQ(err.rfind("uso: upload-server", 0), 0u) << err;
  EXPECT_NE(err.find("\nupload-server: error: "), std::string::npos) << err;
  EXPECT_EQ(server.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Args, BadServerCommandLine,
    ::testing::Values(std::vector<std::string>{"-v", "-q"}, std::vector<std::string>{"-p", "http"},
                      std::vector<std::string>{"-p", "70000"}, std::vector<std::string>{"-m", "0"},
                      std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-d"},
                      std::vector<std::string>{"stray"}));

TEST(ServerStartup, HelpGoesToStandardOutput) {
  Subprocess server({SERVER_BINARY, "--help"});
  EXPECT_EQ(server.wait_or_kill(10.0), 0);
  EXPECT_EQ(server.out().rfind("uso: upload-server", 0), 0u);
  EXPECT_NE(server.out().find("--max-transfers"), std::string::npos);
  EXPECT_EQ(server.err(), "");
}

TEST(ServerStartup, VersionIsTheBuilds) {
  Subprocess server({SERVER_BINARY, "--version"});
  EXPECT_EQ(server.wait_or_kill(10.0), 0);
  EXPECT_EQ(server.out(), "upload-server " UPLOAD_VERSION "\n");
  EXPECT_EQ(server.err(), "");
}

TEST(ServerStartup, PortInUseIsOneClearLineAndStatusOne) {
  UdpSocket taken;
  taken.bind({LOOPBACK, 0});
  TempDir root;
  Subprocess server({SERVER_BINARY, "-p", std::to_string(taken.local_address().port), "-d",
                     root.file("uploads")});
  EXPECT_EQ(server.wait_or_kill(10.0), 1);
  EXPECT_EQ(testing::split_lines(server.err()).size(), 1u) << server.err();
  EXPECT_NE(server.err().find("no se pudo escuchar en 127.0.0.1:"), std::string::npos)
      << server.err();
}

TEST(ServerStartup, HostThatDoesNotResolveIsStatusOne) {
  TempDir root;
  Subprocess server(
      {SERVER_BINARY, "-p", "0", "-H", "no-such-host.invalid", "-d", root.file("uploads")});
  EXPECT_EQ(server.wait_or_kill(30.0), 1);
  EXPECT_EQ(testing::split_lines(server.err()).size(), 1u) << server.err();
}

TEST(ServerStartup, StorageThatIsNotADirectoryIsStatusOne) {
  TempDir root;
  write_file(root.file("plain"), as_bytes("x"));
  Subprocess server({SERVER_BINARY, "-p", "0", "-d", root.file("plain")});
  EXPECT_EQ(server.wait_or_kill(10.0), 1);
  EXPECT_EQ(testing::split_lines(server.err()).size(), 1u) << server.err();
  EXPECT_NE(server.err().find("no se puede usar el directorio de almacenamiento"),
            std::string::npos)
      << server.err();
}

TEST(ServerStartup, RemovesTemporaryFilesOfAServerThatWasKilled) {
  TempDir src_dir;
  const std::string src = src_dir.file("big");
  write_file(src, pattern_bytes(60'000'000, 3));
  std::string dir;
  std::optional<ServerProcess> first;
  first.emplace();
  dir = first->dir();
  UploadProcess client(upload_args(first->port(), src, "x.bin"));
  ASSERT_TRUE(wait_for_partial_file(dir, 60.0, 1));
  first->process().signal(SIGKILL);
  ASSERT_TRUE(first->process().wait(10.0));
  client.signal(SIGKILL);
  ASSERT_EQ(first->temporary_files().size(), 1u);

  ServerProcess second({}, dir);
  EXPECT_NE(second.log().find("Eliminado 1 archivo temporal"), std::string::npos) << second.log();
  EXPECT_TRUE(directory_entries(dir).empty());
  EXPECT_EQ(second.stop(SIGTERM, 15.0), 0);
}

TEST(ServerStartup, QuietServerWritesWarningsOnly) {
  std::uint16_t port = 0;
  {
    UdpSocket probe;
    probe.bind({LOOPBACK, 0});
    port = probe.local_address().port;
  }
  TempDir root;
  const std::string dir = root.file("uploads");
  Subprocess server({SERVER_BINARY, "-q", "-p", std::to_string(port), "-d", dir});
  // Nothing announces the quiet server: the client's handshake attempts cover its start.
  TempDir src_dir;
  write_file(src_dir.file("f"), pattern_bytes(3000));
  UploadProcess client({"-p", std::to_string(port), "-s", src_dir.file("f"), "-n", "quiet.bin"});
  ASSERT_EQ(client.wait_or_kill(60.0), 0) << client.out() << server.err();
  RawClient holder({LOOPBACK, port});
  holder.open("held.bin", "sr");

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_or_kill(15.0), 0);
  const auto lines = server.out_lines();
  ASSERT_EQ(lines.size(), 1u) << server.out();
  EXPECT_EQ(lines[0].rfind("[WARNING] SERVER - Transferencia incompleta: 'held.bin'", 0), 0u)
      << lines[0];
  EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"quiet.bin"});
}

}  // namespace
}  // namespace upload
