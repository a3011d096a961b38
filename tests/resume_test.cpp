// upload -c over the real programs: an upload cut short (the client interrupted or killed, the
// server stopped) goes on from what the server kept, and only from there; what the server keeps
// is dropped when it belongs to another source, is out of its time, or does not fit; a server
// that keeps nothing gets the whole file; and a plain upload of the name stays refused.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "seal/sha256.hpp"
#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/relay.hpp"
#include "support/resumed_upload.hpp"
#include "support/server_process.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"

namespace upload::testing {
namespace {

// A client gone silent is given up after the receivers' 10 s wait.
constexpr double GIVE_UP_PATIENCE = 40.0;
constexpr double RUN_LIMIT = 60.0;
// A memory budget for 764 packets: a window under congestion control, yet one much smaller than
// the file, so that a client that sent the file from its start would exceed what a resumed run
// may send.
const std::vector<std::string> SMALL_WINDOWS = {"--window-memory", "1"};

// The path an upload takes while it is to be cut short: slow enough to stop it at about a third.
struct SlowPath {
  std::size_t size;
  std::vector<std::string> relay_args;
};
// About 1.3 s for the file through a 40 Mbit/s bottleneck.
const SlowPath SR_PATH{6'000'000, {"--rate", "40", "--delay-ms", "5"}};
// Stop-and-wait waits a round trip for every packet: no delay beyond the bottleneck's, and a
// smaller file, about 1 s.
const SlowPath SNW_PATH{3'000'000, {"--rate", "40"}};

const SlowPath& path_for(const std::string& protocol) {
  return protocol == "sr" ? SR_PATH : SNW_PATH;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool is_partial(const std::string& name) { return starts_with(name, ".upload-partial-"); }

// A transfer's temporary file, where the server writes what it receives (a partial is not one).
bool is_receiving(const std::string& name) {
  return starts_with(name, ".upload-") && !is_partial(name) && name.size() > 5 &&
         name.compare(name.size() - 5, 5, ".part") == 0;
}

std::vector<std::string> partials(const std::string& dir) {
  std::vector<std::string> names = directory_entries(dir);
  std::erase_if(names, [](const std::string& n) { return !is_partial(n); });
  return names;
}

// Waits until a transfer's temporary file in `dir` holds at least `bytes`, and returns what it
// held then; nothing when `upload` ended first or the time ran out. The server writes through a
// buffer of 1 MiB, so the file grows in steps of that.
std::optional<std::uintmax_t> wait_for_received(const std::string& dir, std::uintmax_t bytes,
                                                UploadProcess& upload, double timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < deadline && !upload.wait(0.0)) {
    for (const auto& name : directory_entries(dir)) {
      if (!is_receiving(name)) continue;
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(dir) / name, ec);
      if (!ec && size >= bytes) return size;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

std::vector<std::string> continue_args(std::uint16_t port, const std::string& src,
                                       const std::string& name, const std::string& protocol,
                                       const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = upload_args(port, src, name, protocol);
  args.insert(args.end(), {"-c", "-v"});
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Runs upload -c of `src` through `port` and ends it with `signo` once the server has written a
// third of it; returns what the server had written then, or nothing (with the failure recorded).
std::optional<std::uintmax_t> cut_at_a_third(std::uint16_t port, const std::string& src,
                                             const std::string& name, const std::string& protocol,
                                             int signo, const std::string& server_dir,
                                             const std::vector<std::string>& more = {}) {
  UploadProcess first(continue_args(port, src, name, protocol, more));
  const auto seen = wait_for_received(server_dir, std::filesystem::file_size(src) / 3, first, 30.0);
  if (!seen) {
    ADD_FAILURE() << "the upload did not reach a third\n" << first.out();
    return std::nullopt;
  }
  first.signal(signo);
  const int status = first.wait_or_kill(RUN_LIMIT);
  if (status != 128 + signo) {
    ADD_FAILURE() << "status " << status << " of the run cut short\n" << first.out();
    return std::nullopt;
  }
  return seen;
}

// What the server kept of `name` when the transfer was cut short, from its log.
std::optional<std::uint64_t> kept_bytes(const ServerProcess& server, const std::string& name) {
  return captured(server.log_lines(),
                  R"(\[INFO\] SERVER - Parcial de ')" + name + R"(' guardado: (\d+) de \d+ bytes)");
}

// ---------------------------------------------------------------------------------------------
// Continuing where the server stopped

struct ResumeCase {
  const char* label;
  const char* protocol;
  int signo;
  // Continue while the server still waits for the first client, taking its place; otherwise
  // once the server has given the first transfer up and kept its partial.
  bool at_once;
  // Both ends hold a key: the server accepts without keeping anything until the request to seal
  // proves it, and names the offset only in its sealed answer.
  bool keyed = false;
};

class InterruptedUpload : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(InterruptedUpload, ContinuesFromWhatTheServerKeptAndSendsOnlyTheRest) {
  const ResumeCase& c = GetParam();
  const SlowPath& path = path_for(c.protocol);
  TempDir dir;
  std::vector<std::string> server_args = SMALL_WINDOWS;
  std::vector<std::string> key_args;
  if (c.keyed) {
    const std::string key = dir.file("k.key");
    write_key(key, "clave-de-la-continuación", 0600);
    server_args.insert(server_args.end(), {"--key", key});
    key_args = {"-k", key};
  }
  ServerProcess server(server_args);
  Relay relay(server, path.relay_args);
  ASSERT_NE(relay.port, 0) << relay.process.err();
  const std::string src = dir.file("src.bin");
  const Bytes source = pattern_bytes(path.size, 31);
  write_file(src, source);

  const auto seen =
      cut_at_a_third(relay.port, src, "r.bin", c.protocol, c.signo, server.dir(), key_args);
  ASSERT_TRUE(seen);
  if (!c.at_once) {
    ASSERT_TRUE(server.wait_for_line("Parcial de 'r.bin' guardado", GIVE_UP_PATIENCE))
        << server.log();
  }
  const UploadResult r =
      UploadProcess::run(continue_args(relay.port, src, "r.bin", c.protocol, key_args));
  ASSERT_EQ(r.status, 0) << tail_of(r.out) << server.log();

  Sha256 hash;
  hash.update(source);
  EXPECT_NE(line_with(r.out_lines, "[INFO] UPLOAD - Calculando el SHA-256 de " + src +
                                       " para poder continuar..."),
            "");
  EXPECT_NE(line_with(r.out_lines, "[INFO] UPLOAD - SHA-256 " + to_hex(hash.finish()) + " (" +
                                       std::to_string(source.size()) + " bytes)"),
            "");

  const auto offset = resumed_from(r);
  ASSERT_TRUE(offset) << tail_of(r.out);
  EXPECT_GT(*offset, 0u);
  EXPECT_LT(*offset, source.size());
  EXPECT_EQ(*offset % MAX_PAYLOAD, 0u);
  // At least what the server had written when the client was stopped, in whole packets.
  EXPECT_GE(*offset, *seen / MAX_PAYLOAD * MAX_PAYLOAD);
  EXPECT_EQ(kept_bytes(server, "r.bin"), offset) << server.log();
  const std::uint64_t rest = source.size() - *offset;
  EXPECT_NE(line_with(r.out_lines, "[DEBUG] UPLOAD - Continuación: " + std::to_string(*offset) +
                                       " bytes tomados del parcial del servidor, " +
                                       std::to_string(rest) + " enviados"),
            "")
      << tail_of(r.out);

  // Every packet of the rest once: a first transmission of anything the server held already
  // would not fit. Stop-and-wait resends only when its timer expires, which a busy machine
  // makes happen any number of times, so its first transmissions are counted exactly; the
  // window's sender also resends what the acknowledgements show lost, at most a window's worth.
  const std::uint64_t missing = (rest + MAX_PAYLOAD - 1) / MAX_PAYLOAD;
  const auto sent = captured(r.out_lines, R"(Resumen: .*, (\d+) paquetes DATA enviados)");
  const auto resends = captured(r.out_lines, R"(Resumen: .*, (\d+) reenvíos)");
  ASSERT_TRUE(sent && resends) << tail_of(r.out);
  EXPECT_GE(*sent, missing);
  if (std::string(c.protocol) == "sr") {
    const auto window = captured(r.out_lines, R"(Camino: ventana final \d+ de (\d+) paquetes)");
    ASSERT_TRUE(window) << tail_of(r.out);
    EXPECT_LE(*sent, missing + *window);
  } else {
    EXPECT_EQ(*sent - *resends, missing) << tail_of(r.out);
  }

  EXPECT_EQ(line_with(r.out_lines, "Archivo en uso"), "") << tail_of(r.out);
  if (c.signo == SIGKILL && c.at_once) {
    EXPECT_TRUE(captured(server.log_lines(),
                         R"(Continuación de 'r\.bin' desde 127\.0\.0\.1:(\d+): toma el lugar de )"
                         R"(la transferencia de 127\.0\.0\.1:\d+$)"))
        << server.log();
  }
  expect_stored(server, "r.bin", source, *offset);
}

// Stop-and-wait takes a subset: its transfer given up after a kill waits out the same 10 s as
// selective repeat's, which covers that ending.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedUpload,
    ::testing::Values(ResumeCase{"sr_sigint_at_once", "sr", SIGINT, true},
                      ResumeCase{"sr_sigint_after_give_up", "sr", SIGINT, false},
                      ResumeCase{"sr_sigkill_at_once", "sr", SIGKILL, true},
                      ResumeCase{"sr_sigkill_after_give_up", "sr", SIGKILL, false},
                      ResumeCase{"snw_sigint_at_once", "stop_and_wait", SIGINT, true},
                      ResumeCase{"snw_sigint_after_give_up", "stop_and_wait", SIGINT, false},
                      ResumeCase{"snw_sigkill_at_once", "stop_and_wait", SIGKILL, true},
                      ResumeCase{"sr_sigkill_at_once_keyed", "sr", SIGKILL, true, true},
                      ResumeCase{"sr_sigint_after_give_up_keyed", "sr", SIGINT, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// A server that stops in between

struct RestartCase {
  const char* label;
  int signo;  // that stops the first server
  // The server stops while the upload runs; otherwise after the client was interrupted.
  bool during_transfer;
};

class ServerRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(ServerRestart, TheNextServerContinuesFromThePartial) {
  const RestartCase& c = GetParam();
  TempDir root;
  const std::string store = root.file("uploads");
  TempDir dir;
  const std::string src = dir.file("src.bin");
  const Bytes source = pattern_bytes(SR_PATH.size, 32);
  write_file(src, source);

  std::optional<std::uint64_t> kept;
  std::optional<std::uintmax_t> seen;
  {
    ServerProcess first(SMALL_WINDOWS, store);
    Relay relay(first, SR_PATH.relay_args);
    ASSERT_NE(relay.port, 0) << relay.process.err();
    if (c.during_transfer) {
      UploadProcess upload(continue_args(relay.port, src, "s.bin", "sr"));
      seen = wait_for_received(store, source.size() / 3, upload, 30.0);
      ASSERT_TRUE(seen) << upload.out();
      EXPECT_EQ(first.stop(c.signo), 0) << first.log();
      // The client would try on for a while against a server that is gone.
      upload.signal(SIGINT);
      EXPECT_NE(upload.wait_or_kill(RUN_LIMIT), 0) << upload.out();
    } else {
      seen = cut_at_a_third(relay.port, src, "s.bin", "sr", SIGINT, store);
      ASSERT_TRUE(seen);
      ASSERT_TRUE(first.wait_for_line("Parcial de 's.bin' guardado", GIVE_UP_PATIENCE))
          << first.log();
      EXPECT_EQ(first.stop(c.signo), 0) << first.log();
    }
    kept = kept_bytes(first, "s.bin");
    ASSERT_TRUE(kept) << first.log();
  }

  ServerProcess second({}, store);
  EXPECT_EQ(second.lines_with("Eliminado"), 0u) << second.log();
  const UploadResult r = UploadProcess::run(continue_args(second.port(), src, "s.bin", "sr"));
  ASSERT_EQ(r.status, 0) << tail_of(r.out) << second.log();
  const auto offset = resumed_from(r);
  ASSERT_TRUE(offset) << tail_of(r.out);
  EXPECT_EQ(*offset, *kept);
  EXPECT_GE(*offset, *seen / MAX_PAYLOAD * MAX_PAYLOAD);
  expect_stored(second, "s.bin", source, *offset);
}

INSTANTIATE_TEST_SUITE_P(Stops, ServerRestart,
                         ::testing::Values(RestartCase{"sigterm_during_transfer", SIGTERM, true},
                                           RestartCase{"sigint_during_transfer", SIGINT, true},
                                           RestartCase{"sigterm_after_interrupted_upload", SIGTERM,
                                                       false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Partials that are not taken

TEST(PartialNotTaken, WhenTheSourceChangedTheWholeNewFileIsSent) {
  ServerProcess server;
  Relay relay(server, SR_PATH.relay_args);
  ASSERT_NE(relay.port, 0) << relay.process.err();
  TempDir dir;
  const std::string src = dir.file("src.bin");
  Bytes source = pattern_bytes(SR_PATH.size, 33);
  write_file(src, source);
  ASSERT_TRUE(cut_at_a_third(relay.port, src, "c.bin", "sr", SIGINT, server.dir()));
  ASSERT_TRUE(server.wait_for_line("Parcial de 'c.bin' guardado", GIVE_UP_PATIENCE))
      << server.log();
  const auto kept = kept_bytes(server, "c.bin");
  ASSERT_TRUE(kept);

  // Same size, one byte different, and within what the server holds.
  source[1000] ^= std::byte{0x5a};
  write_file(src, source);
  const UploadResult r = UploadProcess::run(continue_args(server.port(), src, "c.bin", "sr"));
  ASSERT_EQ(r.status, 0) << tail_of(r.out) << server.log();
  EXPECT_EQ(resumed_from(r), 0u) << tail_of(r.out);
  EXPECT_NE(line_with(server.log_lines(),
                      "[INFO] SERVER - Parcial de 'c.bin' descartado (" + std::to_string(*kept) +
                          " bytes): era de otro origen (otro tamaño o SHA-256)"),
            "")
      << server.log();
  expect_stored(server, "c.bin", source, 0);
}

struct ExpiryCase {
  const char* label;
  // The server restarts after the partial's time is up, and removes it as it starts.
  bool restart;
};

class ExpiredPartial : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(ExpiredPartial, IsDroppedAndTheUploadStartsOver) {
  TempDir root;
  const std::string store = root.file("uploads");
  const std::vector<std::string> one_hour = {"--keep-partials", "1"};
  std::optional<ServerProcess> server;
  server.emplace(one_hour, store);
  TempDir dir;
  const std::string src = dir.file("src.bin");
  const Bytes source = pattern_bytes(SR_PATH.size, 34);
  write_file(src, source);
  // Alive until the server has the client's cancel, which it carries.
  Relay relay(*server, SR_PATH.relay_args);
  ASSERT_NE(relay.port, 0) << relay.process.err();
  ASSERT_TRUE(cut_at_a_third(relay.port, src, "e.bin", "sr", SIGINT, store));
  ASSERT_TRUE(server->wait_for_line("Parcial de 'e.bin' guardado", GIVE_UP_PATIENCE))
      << server->log();
  EXPECT_NE(line_with(server->log_lines(), "se puede continuar durante 1.0 h"), "")
      << server->log();
  const auto kept = kept_bytes(*server, "e.bin");
  ASSERT_TRUE(kept);
  const auto names = partials(store);
  ASSERT_EQ(names.size(), 1u);
  std::filesystem::last_write_time(
      store + "/" + names[0],
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));

  if (GetParam().restart) {
    EXPECT_EQ(server->stop(), 0);
    server.emplace(one_hour, store);
    EXPECT_EQ(server->lines_with("[INFO] SERVER - Eliminado 1 parcial caducado"), 1u)
        << server->log();
    EXPECT_TRUE(partials(store).empty());
  }
  const UploadResult r = UploadProcess::run(continue_args(server->port(), src, "e.bin", "sr"));
  ASSERT_EQ(r.status, 0) << tail_of(r.out) << server->log();
  EXPECT_EQ(resumed_from(r), 0u) << tail_of(r.out);
  const std::string expired = "[INFO] SERVER - Parcial de 'e.bin' descartado (" +
                              std::to_string(*kept) + " bytes): caducado";
  EXPECT_EQ(server->lines_with(expired), GetParam().restart ? 0u : 1u) << server->log();
  expect_stored(*server, "e.bin", source, 0);
}

INSTANTIATE_TEST_SUITE_P(Expiry, ExpiredPartial,
                         ::testing::Values(ExpiryCase{"same_server", false},
                                           ExpiryCase{"restarted_server", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PartialSpace, APartialLargerThanTheSpaceIsNotKept) {
  ServerProcess server({"--partial-space", "1"});
  Relay relay(server, SR_PATH.relay_args);
  ASSERT_NE(relay.port, 0) << relay.process.err();
  TempDir dir;
  const std::string src = dir.file("src.bin");
  const Bytes source = pattern_bytes(SR_PATH.size, 35);
  write_file(src, source);
  ASSERT_TRUE(cut_at_a_third(relay.port, src, "b.bin", "sr", SIGINT, server.dir()));

  ASSERT_TRUE(server.wait_for_line("Parcial de 'b.bin' descartado", GIVE_UP_PATIENCE))
      << server.log();
  const auto held = captured(
      server.log_lines(),
      R"(\[WARNING\] SERVER - Parcial de 'b\.bin' descartado \((\d+) bytes\): no cabe en el )"
      R"(espacio para parciales \(0 de 1048576 bytes ocupados\))");
  EXPECT_TRUE(held && *held > (1u << 20)) << server.log();
  EXPECT_TRUE(partials(server.dir()).empty());

  const UploadResult r = UploadProcess::run(continue_args(server.port(), src, "b.bin", "sr"));
  ASSERT_EQ(r.status, 0) << tail_of(r.out) << server.log();
  EXPECT_EQ(resumed_from(r), 0u) << tail_of(r.out);
  expect_stored(server, "b.bin", source, 0);
}

// 4 MiB hold one partial of a third of the file, not two: each holds more than 2 MiB.
TEST(PartialSpace, APartialThatDoesNotFitBesideAnotherIsNotKept) {
  ServerProcess server({"--partial-space", "4"});
  Relay relay(server, SR_PATH.relay_args);
  ASSERT_NE(relay.port, 0) << relay.process.err();
  TempDir dir;
  const std::string src = dir.file("src.bin");
  write_file(src, pattern_bytes(SR_PATH.size, 36));
  ASSERT_TRUE(cut_at_a_third(relay.port, src, "one.bin", "sr", SIGINT, server.dir()));
  ASSERT_TRUE(server.wait_for_line("Parcial de 'one.bin' guardado", GIVE_UP_PATIENCE))
      << server.log();
  const auto first = partials(server.dir());
  ASSERT_EQ(first.size(), 1u);
  const std::uintmax_t used = std::filesystem::file_size(server.dir() + "/" + first[0]);

  ASSERT_TRUE(cut_at_a_third(relay.port, src, "two.bin", "sr", SIGINT, server.dir()));
  ASSERT_TRUE(server.wait_for_line("Parcial de 'two.bin' descartado", GIVE_UP_PATIENCE))
      << server.log();
  EXPECT_NE(line_with(server.log_lines(), "no cabe en el espacio para parciales (" +
                                              std::to_string(used) + " de 4194304 bytes ocupados)"),
            "")
      << server.log();
  EXPECT_EQ(partials(server.dir()), first);
}

// ---------------------------------------------------------------------------------------------
// A server that keeps nothing

struct NoOfferCase {
  const char* label;
  std::vector<std::string> server_args;
};

class NoContinuationOffered : public ::testing::TestWithParam<NoOfferCase> {};

TEST_P(NoContinuationOffered, TheWholeFileIsSent) {
  ServerProcess server(GetParam().server_args);
  Relay relay(server, SNW_PATH.relay_args);
  ASSERT_NE(relay.port, 0) << relay.process.err();
  TempDir dir;
  const std::string src = dir.file("src.bin");
  const Bytes source = pattern_bytes(SNW_PATH.size, 37);
  write_file(src, source);
  ASSERT_TRUE(cut_at_a_third(relay.port, src, "n.bin", "stop_and_wait", SIGINT, server.dir()));
  ASSERT_TRUE(server.wait_for_line("Transferencia incompleta: 'n.bin'", GIVE_UP_PATIENCE))
      << server.log();
  EXPECT_EQ(server.lines_with("Parcial de"), 0u) << server.log();
  EXPECT_TRUE(partials(server.dir()).empty());

  const UploadResult r =
      UploadProcess::run(continue_args(server.port(), src, "n.bin", "stop_and_wait"));
  ASSERT_EQ(r.status, 0) << tail_of(r.out) << server.log();
  std::size_t refusals = 0;
  for (const auto& line : r.out_lines) {
    refusals += line ==
                "[INFO] UPLOAD - El servidor no permite continuar uploads: se envía el archivo "
                "completo";
  }
  EXPECT_EQ(refusals, 1u) << tail_of(r.out);
  EXPECT_FALSE(resumed_from(r)) << tail_of(r.out);
  EXPECT_EQ(line_with(r.out_lines, "[DEBUG] UPLOAD - Continuación:"), "");
  const auto sent = captured(r.out_lines, R"(Resumen: .*, (\d+) paquetes DATA enviados)");
  EXPECT_GE(sent.value_or(0), (source.size() + MAX_PAYLOAD - 1) / MAX_PAYLOAD);

  ASSERT_TRUE(server.wait_completed("n.bin")) << server.log();
  EXPECT_TRUE(read_file(server.file("n.bin")) == source) << "stored bytes differ";
  EXPECT_EQ(directory_entries(server.dir()), std::vector<std::string>{"n.bin"});
  EXPECT_EQ(server.lines_with("tomados del parcial"), 0u) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Settings, NoContinuationOffered,
                         ::testing::Values(NoOfferCase{"keep_partials_0", {"--keep-partials", "0"}},
                                           NoOfferCase{"partial_space_0",
                                                       {"--partial-space", "0"}}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// The name while it is being received

TEST(NameInUse, APlainUploadIsRefusedAndTheContinuableOneCompletes) {
  ServerProcess server;
  Relay relay(server, SR_PATH.relay_args);
  ASSERT_NE(relay.port, 0) << relay.process.err();
  TempDir dir;
  const Bytes source = pattern_bytes(SR_PATH.size, 38);
  write_file(dir.file("src.bin"), source);
  write_file(dir.file("other.bin"), pattern_bytes(5000, 39));

  UploadProcess resumable(continue_args(relay.port, dir.file("src.bin"), "u.bin", "sr"));
  ASSERT_TRUE(wait_for_received(server.dir(), 1, resumable, 30.0)) << resumable.out();
  // The relay holds the transfer still (for far less than the server waits), so that it is
  // certainly being received while the plain upload asks for its name.
  relay.process.signal(SIGSTOP);
  const UploadResult plain =
      UploadProcess::run(upload_args(server.port(), dir.file("other.bin"), "u.bin", "sr"), 30.0);
  relay.process.signal(SIGCONT);
  EXPECT_EQ(plain.status, 1) << plain.out;
  // A refusal may not outgrow the short handshake it answers: the client is sent its generic
  // part, the server logs it whole.
  EXPECT_EQ(line_with(plain.out_lines, "[ERROR] UPLOAD - Error del servidor: "),
            "[ERROR] UPLOAD - Error del servidor: Archivo en uso")
      << plain.out;
  EXPECT_EQ(server.lines_with(": Archivo en uso: ya se está recibiendo 'u.bin'"), 1u)
      << server.log();

  const UploadResult r = resumable.finish(RUN_LIMIT);
  ASSERT_EQ(r.status, 0) << tail_of(r.out) << server.log();
  EXPECT_EQ(resumed_from(r), 0u);
  expect_stored(server, "u.bin", source, 0);
}

// A client whose transfer was taken over may still be there (its link came back, or it was only
// stopped): it is told why its transfer ended, and does not take the continuation's success for
// its own.
TEST(TakenOver, AnOldClientStillThereIsToldWhy) {
  ServerProcess server;
  Relay relay(server, SR_PATH.relay_args);
  ASSERT_NE(relay.port, 0) << relay.process.err();
  TempDir dir;
  const Bytes source = pattern_bytes(SR_PATH.size, 40);
  write_file(dir.file("src.bin"), source);

  UploadProcess old(continue_args(relay.port, dir.file("src.bin"), "t.bin", "sr"));
  ASSERT_TRUE(wait_for_received(server.dir(), SR_PATH.size / 3, old, 30.0)) << old.out();
  old.signal(SIGSTOP);
  const UploadResult next = UploadProcess::run(
      continue_args(server.port(), dir.file("src.bin"), "t.bin", "sr"), RUN_LIMIT);
  old.signal(SIGCONT);
  ASSERT_EQ(next.status, 0) << tail_of(next.out) << server.log();
  EXPECT_GT(resumed_from(next).value_or(0), 0u) << tail_of(next.out);
  expect_stored(server, "t.bin", source, resumed_from(next).value_or(0));

  const UploadResult r = old.finish(RUN_LIMIT);
  EXPECT_EQ(r.status, 1) << tail_of(r.out);
  EXPECT_EQ(line_with(r.out_lines, "[ERROR] UPLOAD - Error del servidor: "),
            "[ERROR] UPLOAD - Error del servidor: Transferencia continuada desde otra conexión")
      << tail_of(r.out);
  EXPECT_EQ(line_with(r.out_lines, "Transferencia completada"), "") << tail_of(r.out);
}

}  // namespace
}  // namespace upload::testing
