// upload and upload-server with --key over the real programs: only a client that holds the
// server's secret gets its file published; one with another secret is refused when it asks to
// seal, before any data, and one without any at the handshake, and neither leaves a byte behind
// nor sees the secret in a log. A key file that others may read, or that holds no key, stops
// either program before it touches the network.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "seal/sha256.hpp"
#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/raw_client.hpp"
#include "support/scripted_server.hpp"
#include "support/server_process.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::testing {
namespace {

constexpr double RUN_LIMIT = 60.0;
constexpr double LOG_WAIT = 10.0;
const std::string NAME = "a.bin";
const std::string KEY = "clave-compartida-7f3a";
const std::string OTHER_KEY = "otra-clave-91c2";
const std::string KEY_REQUIRED = "Se requiere clave";
const std::string WRONG_KEY = "Clave incorrecta";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Neither secret, nor anything shaped like a MAC: a log is read by more people than the key is.
::testing::AssertionResult tells_no_secret(const std::string& text) {
  for (const std::string& key : {KEY, OTHER_KEY}) {
    if (contains(text, key)) return ::testing::AssertionFailure() << "a key in:\n" << text;
  }
  if (std::regex_search(text, std::regex("[0-9a-fA-F]{64}"))) {
    return ::testing::AssertionFailure() << "64 hex digits in:\n" << text;
  }
  return ::testing::AssertionSuccess();
}

// Waits for the server's line about a handshake it refused, and tells whether it gave `text`.
::testing::AssertionResult refusal_logged(ServerProcess& server, const std::string& text) {
  const std::string prefix = "[INFO] SERVER - Handshake rechazado de 127.0.0.1:";
  if (!server.wait_for_line(prefix, LOG_WAIT)) {
    return ::testing::AssertionFailure() << "no refusal logged\n" << server.log();
  }
  const std::string line = line_with(server.log_lines(), prefix);
  const std::string tail = ": " + text;
  if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail)) {
    return ::testing::AssertionFailure() << line;
  }
  return ::testing::AssertionSuccess();
}

std::string key_file(const TempDir& dir, const std::string& file, const std::string& content,
                     mode_t mode) {
  std::string path = dir.file(file);
  write_key(path, content, mode);
  return path;
}

std::string text_of(const Packet& p) { return std::string(as_text(p.payload)); }

Bytes verified_data(std::uint64_t seq, ByteView payload) {
  return build_packet(seq, VERIFIED_DATA_MARK, FLAG_DATA, payload);
}

FileClaim claim_of(const Bytes& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return {bytes.size(), hash.finish()};
}

// ---------------------------------------------------------------------------------------------
// Uploads by the real client

enum class ClientKey { none, right, wrong };
enum class Ending { stored, refused_before_any_data, refused_at_the_handshake };

struct ClientCase {
  const char* label;
  bool server_keyed;
  ClientKey key;
  const char* client_line;  // a line the client must print, nullptr: none beyond the usual
  Ending ending;
  std::size_t size = 50'000;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.label; }

const ClientCase CLIENT_CASES[] = {
    {"right_key", true, ClientKey::right, nullptr, Ending::stored},
    {"right_key_empty_file", true, ClientKey::right, nullptr, Ending::stored, 0},
    {"wrong_key", true, ClientKey::wrong, "[ERROR] UPLOAD - Error del servidor: Clave incorrecta",
     Ending::refused_before_any_data},
    {"no_key", true, ClientKey::none, "[ERROR] UPLOAD - Error del servidor: Se requiere clave",
     Ending::refused_at_the_handshake},
    {"key_for_a_server_without_one", false, ClientKey::right,
     "[INFO] UPLOAD - El servidor no pide clave: la transferencia se sella sin ella",
     Ending::stored},
};

class KeyedUpload : public ::testing::TestWithParam<std::tuple<ClientCase, std::string>> {};

TEST_P(KeyedUpload, IsStoredOnlyWithTheServersKeyAndRefusedWithItsTextOtherwise) {
  const auto& [c, engine] = GetParam();
  TempDir keys;
  // The server's copy read-only and the client's ending in a line break: the same key to both.
  const std::string server_key = key_file(keys, "server.key", KEY, 0400);
  const std::string right_key = key_file(keys, "right.key", KEY + "\n", 0600);
  const std::string wrong_key = key_file(keys, "wrong.key", OTHER_KEY, 0600);
  // With its trace of every packet, which must not carry a MAC either.
  std::vector<std::string> options{"-v"};
  if (c.server_keyed) options.insert(options.end(), {"--key", server_key});
  ServerProcess server(options);
  TempDir src;
  const Bytes data = pattern_bytes(c.size, 3);
  write_file(src.file("src.bin"), data);

  auto args = upload_args(server.port(), src.file("src.bin"), NAME, engine);
  if (c.key != ClientKey::none) {
    args.insert(args.end(), {"-k", c.key == ClientKey::right ? right_key : wrong_key});
  }
  const UploadResult r = UploadProcess::run(args, RUN_LIMIT);
  if (c.client_line) {
    EXPECT_TRUE(has_line(r.out_lines, c.client_line)) << r.out;
  }
  EXPECT_EQ(contains(r.out, "El servidor no pide clave"), !c.server_keyed) << r.out;
  EXPECT_FALSE(contains(r.out + r.err, KEY) || contains(r.out + r.err, OTHER_KEY)) << r.out;

  switch (c.ending) {
    case Ending::stored:
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      ASSERT_TRUE(server.wait_completed(NAME)) << server.log();
      EXPECT_TRUE(read_file(server.file(NAME)) == data) << "stored bytes differ";
      EXPECT_TRUE(server.temporary_files().empty());
      break;
    case Ending::refused_before_any_data:
      // The sealing handshake's first message proves the key: without it no byte of the file
      // is sent, and the server, which keeps nothing before that proof, starts no transfer.
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_FALSE(contains(r.out, "Transferencia completada")) << r.out;
      EXPECT_TRUE(refusal_logged(server, WRONG_KEY)) << server.log();
      EXPECT_TRUE(tells_no_secret(server.log()));
      EXPECT_EQ(server.lines_with("Transferencia iniciada"), 0u) << server.log();
      EXPECT_TRUE(directory_entries(server.dir()).empty());
      break;
    case Ending::refused_at_the_handshake:
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(refusal_logged(server, KEY_REQUIRED));
      EXPECT_EQ(server.lines_with("Transferencia iniciada"), 0u) << server.log();
      EXPECT_TRUE(directory_entries(server.dir()).empty());
      break;
  }
  EXPECT_FALSE(contains(server.log(), KEY) || contains(server.log(), OTHER_KEY)) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyedUpload,
                         ::testing::Combine(::testing::ValuesIn(CLIENT_CASES),
                                            ::testing::Values("snw", "sr")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param);
                         });

// ---------------------------------------------------------------------------------------------
// Clients that know nothing of keys

struct UnmarkedRequest {
  const char* label;
  Bytes (*make)();
};

void PrintTo(const UnmarkedRequest& u, std::ostream* os) { *os << u.label; }

const UnmarkedRequest UNMARKED_REQUESTS[] = {
    {"stop_and_wait", [] { return create_upload_handshake(NAME, "stop_and_wait"); }},
    {"selective_repeat", [] { return create_upload_handshake(NAME, "selective_repeat"); }},
    {"no_engine", [] { return create_handshake_packet("UPLOAD", NAME); }},
    {"continuation",
     [] { return create_continue_request(NAME, "stop_and_wait", claim_of(pattern_bytes(10))); }},
};

class UnmarkedHandshake : public ::testing::TestWithParam<UnmarkedRequest> {};

// Whatever such a client sends after the refusal is never acknowledged: its file could not be
// published anyway.
TEST_P(UnmarkedHandshake, IsRefusedAtOnceAndNothingItSendsIsKept) {
  TempDir keys;
  ServerProcess server({"--key", key_file(keys, "k", KEY, 0600)});
  RawClient client(server.address());
  const Bytes handshake = GetParam().make();
  const auto refused = client.exchange(handshake);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(is_error(*refused)) << "flags " << int{refused->flags};
  EXPECT_EQ(text_of(*refused), KEY_REQUIRED);

  const Bytes payload = pattern_bytes(100, 2);
  client.send(verified_data(0, payload));
  client.send(create_claim_fin(claim_of(payload)));
  // The server answers one source's datagrams in order: whatever the DATA and the FIN got comes
  // before the second refusal, and is no acknowledgement either.
  const auto next = client.exchange(handshake);
  ASSERT_TRUE(next);
  EXPECT_TRUE(is_error(*next) && !is_ack(*next)) << text_of(*next);
  EXPECT_TRUE(refusal_logged(server, KEY_REQUIRED));
  EXPECT_EQ(server.lines_with("Transferencia iniciada"), 0u) << server.log();
  EXPECT_TRUE(directory_entries(server.dir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, UnmarkedHandshake, ::testing::ValuesIn(UNMARKED_REQUESTS),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Key files refused at the start

struct BadKeyFile {
  const char* label;
  void (*make)(const std::string& path);
  const char* before;  // the refusal is before + path + after
  const char* after;
};

void PrintTo(const BadKeyFile& b, std::ostream* os) { *os << b.label; }

std::string refusal_of(const BadKeyFile& b, const std::string& path) {
  return std::string(b.before) + path + b.after;
}

const char* const OTHERS_MAY_USE_IT =
    "' es accesible para otros usuarios (sus permisos deben ser 600 o 400)";

const BadKeyFile BAD_KEY_FILES[] = {
    {"mode_644", [](const std::string& p) { write_key(p, KEY, 0644); }, "el archivo de clave '",
     OTHERS_MAY_USE_IT},
    {"mode_640", [](const std::string& p) { write_key(p, KEY, 0640); }, "el archivo de clave '",
     OTHERS_MAY_USE_IT},
    {"empty", [](const std::string& p) { write_key(p, "", 0600); }, "el archivo de clave '",
     "' está vacío"},
    {"directory",
     [](const std::string& p) {
       std::filesystem::create_directory(p);
       std::filesystem::permissions(p, static_cast<std::filesystem::perms>(0700));
     },
     "el archivo de clave '", "' no es un archivo regular"},
    {"missing", [](const std::string&) {}, "no se puede leer el archivo de clave '",
     "': No such file or directory"},
};

class BadKey : public ::testing::TestWithParam<BadKeyFile> {};

TEST_P(BadKey, StopsTheServerBeforeItListens) {
  const BadKeyFile& b = GetParam();
  TempDir dir;
  const std::string path = dir.file("key");
  b.make(path);
  Subprocess server(
      {SERVER_BINARY, "-H", "127.0.0.1", "-p", "0", "-d", dir.file("uploads"), "--key", path});
  EXPECT_EQ(server.wait_or_kill(10.0), 1);
  EXPECT_TRUE(has_line(split_lines(server.err()), "upload-server: " + refusal_of(b, path)))
      << server.err();
  EXPECT_FALSE(contains(server.out(), "Escuchando en")) << server.out();
  EXPECT_FALSE(contains(server.out() + server.err(), KEY));
  EXPECT_FALSE(std::filesystem::exists(dir.file("uploads"))) << "the storage was touched";
}

TEST_P(BadKey, StopsTheClientBeforeItSendsAnything) {
  const BadKeyFile& b = GetParam();
  TempDir dir;
  const std::string path = dir.file("key");
  b.make(path);
  ScriptedServer peer([](ScriptedServer& s) { s.record_until_stopped(); });
  write_file(dir.file("src.bin"), pattern_bytes(5000, 1));
  const UploadResult r = UploadProcess::run({"-H", "127.0.0.1", "-p", peer.port_text(), "-s",
                                             dir.file("src.bin"), "-n", NAME, "-k", path},
                                            RUN_LIMIT);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has_line(r.out_lines, "[ERROR] UPLOAD - Error: " + refusal_of(b, path)))
      << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, KEY));
  peer.stop();
  EXPECT_TRUE(peer.received().empty()) << peer.received().size() << " datagrams sent";
}

INSTANTIATE_TEST_SUITE_P(Files, BadKey, ::testing::ValuesIn(BAD_KEY_FILES),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace upload::testing
