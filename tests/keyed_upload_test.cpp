// upload and upload-server with --key over the real programs: only a client that holds the
// server's secret gets its file published; one with another secret is refused at the FIN and one
// without any at the handshake, and neither leaves a byte behind nor sees the secret in a log. A
// signed claim is good for one transfer, one name and one file only. A key file that others may
// read, or that holds no key, stops either program before it touches the network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "seal/mac.hpp"
#include "seal/sha256.hpp"
#include "support/clock.hpp"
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

void write_key(const std::string& path, const std::string& content, mode_t mode) {
  write_file(path, as_bytes(content));
  // Set outright: the umask of whoever runs the tests must not decide what the programs see.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

std::string key_file(const TempDir& dir, const std::string& file, const std::string& content,
                     mode_t mode) {
  std::string path = dir.file(file);
  write_key(path, content, mode);
  return path;
}

std::string text_of(const Packet& p) { return std::string(as_text(p.payload)); }

PacketView view(const Packet& p) { return {p.seq, p.ack, p.length, p.flags, p.payload}; }

Bytes verified_data(std::uint64_t seq, ByteView payload) {
  return build_packet(seq, VERIFIED_DATA_MARK, FLAG_DATA, payload);
}

FileClaim claim_of(const Bytes& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return {bytes.size(), hash.finish()};
}

Mac sign(const Nonce& nonce, const std::string& name, const FileClaim& claim) {
  return hmac_sha256(as_bytes(KEY), mac_message(nonce, name, claim));
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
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
    case Ending::refused_before_any_data: {
      // The sealing handshake's first message proves the key: without it no byte of the file
      // is sent, and the transfer its acceptance opened ends on the wait for a first DATA.
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_FALSE(contains(r.out, "Transferencia completada")) << r.out;
      EXPECT_TRUE(refusal_logged(server, WRONG_KEY)) << server.log();
      ASSERT_TRUE(server.wait_for_line("Transferencia incompleta: 'a.bin'", LOG_WAIT))
          << server.log();
      const std::string ended = line_with(server.log_lines(), "Transferencia incompleta");
      EXPECT_TRUE(contains(ended, "(0 bytes recibidos")) << ended;
      EXPECT_TRUE(tells_no_secret(server.log()));
      EXPECT_EQ(server.lines_with("Transferencia completada"), 0u) << server.log();
      // Neither the file, nor its temporary, nor a partial to continue from.
      EXPECT_TRUE(directory_entries(server.dir()).empty());
      break;
    }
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

// A continuation's acceptance names its nonce in another word than the plain offer: the client
// must sign with that one, and over the whole file, not only the part it sends this time.
TEST(KeyedContinuation, TakesUpThePartialAndIsPublished) {
  TempDir keys;
  const std::string key = key_file(keys, "k", KEY, 0600);
  ServerProcess server({"--key", key});
  const Bytes source = pattern_bytes(3 * MAX_PAYLOAD + 500, 5);
  {
    RawClient first(server.address());
    const auto accepted = first.exchange(
        create_continue_request(NAME, "stop_and_wait", claim_of(source), /*keyed=*/true));
    ASSERT_TRUE(accepted);
    const auto acceptance = continue_acceptance(view(*accepted));
    ASSERT_TRUE(acceptance && acceptance->nonce) << text_of(*accepted);
    const auto ack = first.exchange(verified_data(0, ByteView(source).first(MAX_PAYLOAD)));
    ASSERT_TRUE(ack && is_ack(*ack) && ack->ack == 0);
    first.send(create_error_packet("Upload interrumpido"));
    ASSERT_TRUE(server.wait_for_line("Parcial de 'a.bin' guardado", LOG_WAIT)) << server.log();
  }
  TempDir src;
  write_file(src.file("src.bin"), source);
  auto args = upload_args(server.port(), src.file("src.bin"), NAME);
  args.insert(args.end(), {"-c", "-k", key});
  const UploadResult r = UploadProcess::run(args, RUN_LIMIT);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has_line(r.out_lines, "[INFO] UPLOAD - Continuando: el servidor ya tiene 1400 de " +
                                        std::to_string(source.size()) + " bytes"))
      << r.out;
  ASSERT_TRUE(server.wait_completed(NAME)) << server.log();
  EXPECT_TRUE(contains(line_with(server.log_lines(), "Transferencia completada"),
                       "1400 bytes tomados del parcial"))
      << server.log();
  EXPECT_TRUE(read_file(server.file(NAME)) == source) << "stored bytes differ";
  EXPECT_TRUE(server.temporary_files().empty());
}

// ---------------------------------------------------------------------------------------------
// Claims signed by hand

// Sends `packet` until an ERROR or an answer that `wanted` takes comes, as a sender resends; a
// late copy of an earlier answer is passed over.
std::optional<Packet> ask(RawClient& client, const Bytes& packet,
                          const std::function<bool(const Packet&)>& wanted) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    client.send(packet);
    while (auto p = client.receive(1.0)) {
      if (is_error(*p) || wanted(*p)) return p;
    }
  }
  return std::nullopt;
}

// Opens a keyed stop-and-wait transfer of NAME and sends `data` in verified DATA packets, each
// acknowledged; returns the nonce the acceptance named, or nothing after adding a failure.
std::optional<Nonce> open_and_send(RawClient& client, ByteView data) {
  const Bytes handshake = create_upload_handshake(NAME, "stop_and_wait", true);
  const auto is_acceptance = [](const Packet& p) { return is_ack(p); };
  auto accepted = ask(client, handshake, is_acceptance);
  // The server lets a name go a little after it logged the end of the transfer that held it,
  // when its dispatcher next looks: until then the name is refused as in use.
  const double deadline = monotonic_seconds() + LOG_WAIT;
  while (accepted && is_error(*accepted) && text_of(*accepted).starts_with("Archivo en uso") &&
         monotonic_seconds() < deadline) {
    accepted = ask(client, handshake, is_acceptance);
  }
  if (!accepted || is_error(*accepted)) {
    ADD_FAILURE() << "handshake " << (accepted ? text_of(*accepted) : "unanswered");
    return std::nullopt;
  }
  const auto offer = verify_offer(view(*accepted));
  if (!offer || !offer->nonce) {
    ADD_FAILURE() << "an acceptance without a nonce: " << text_of(*accepted);
    return std::nullopt;
  }
  std::uint16_t seq = 0;
  for (std::size_t at = 0; at < data.size(); at += MAX_PAYLOAD, ++seq) {
    const ByteView chunk = data.subspan(at, std::min(MAX_PAYLOAD, data.size() - at));
    const auto ack = ask(client, verified_data(seq, chunk),
                         [seq](const Packet& p) { return is_ack(p) && p.ack == seq; });
    if (!ack || is_error(*ack)) {
      ADD_FAILURE() << "DATA " << seq << " " << (ack ? text_of(*ack) : "unanswered");
      return std::nullopt;
    }
  }
  return offer->nonce;
}

bool answers_fin(const Packet& p) { return is_fin(p); }

// A FIN that a client without the key could send, for a transfer whose acceptance named `nonce`,
// given the FIN that a client with the key sent for an earlier transfer.
struct ForgedFin {
  const char* label;
  Bytes (*make)(const Bytes& earlier, const Nonce& nonce, const FileClaim& claim);
};

const ForgedFin FORGED_FINS[] = {
    {"replayed_from_an_earlier_transfer",
     [](const Bytes& earlier, const Nonce&, const FileClaim&) { return earlier; }},
    {"claim_size_altered",
     [](const Bytes&, const Nonce& nonce, const FileClaim& claim) {
       return create_claim_fin({claim.size + 1, claim.digest}, sign(nonce, NAME, claim));
     }},
    {"claim_digest_altered",
     [](const Bytes&, const Nonce& nonce, const FileClaim& claim) {
       FileClaim altered = claim;
       altered.digest[7] ^= 1;
       return create_claim_fin(altered, sign(nonce, NAME, claim));
     }},
    {"unsigned_claim",
     [](const Bytes&, const Nonce&, const FileClaim& claim) { return create_claim_fin(claim); }},
    {"signed_for_another_name",
     [](const Bytes&, const Nonce& nonce, const FileClaim& claim) {
       return create_claim_fin(claim, sign(nonce, "b.bin", claim));
     }},
};

// Each forged FIN follows DATA identical to the first transfer's, so that only the signature can
// tell it from a genuine one.
TEST(SignedClaim, IsGoodForItsOwnTransferOnly) {
  TempDir keys;
  ServerProcess server({"--key", key_file(keys, "k", KEY, 0600)});
  const Bytes data = pattern_bytes(2 * MAX_PAYLOAD + 300, 9);
  const FileClaim claim = claim_of(data);

  RawClient genuine(server.address());
  const auto first_nonce = open_and_send(genuine, data);
  ASSERT_TRUE(first_nonce);
  const Mac mac = sign(*first_nonce, NAME, claim);
  const Bytes genuine_fin = create_claim_fin(claim, mac);
  const auto confirmation = ask(genuine, genuine_fin, answers_fin);
  ASSERT_TRUE(confirmation) << server.log();
  ASSERT_TRUE(confirms(view(*confirmation), claim)) << text_of(*confirmation);
  ASSERT_TRUE(read_file(server.file(NAME)) == data);
  const ino_t stored = inode_of(server.file(NAME));

  std::vector<Nonce> nonces{*first_nonce};
  std::size_t refused = 0;
  for (const ForgedFin& forged : FORGED_FINS) {
    SCOPED_TRACE(forged.label);
    RawClient forger(server.address());
    const auto nonce = open_and_send(forger, data);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(std::find(nonces.begin(), nonces.end(), *nonce), nonces.end())
        << "a nonce named twice";
    nonces.push_back(*nonce);
    const Bytes fin = forged.make(genuine_fin, *nonce, claim);
    const auto answer = ask(forger, fin, answers_fin);
    ASSERT_TRUE(answer) << server.log();
    EXPECT_TRUE(is_error(*answer)) << "flags " << int{answer->flags};
    EXPECT_EQ(text_of(*answer), WRONG_KEY);
    ASSERT_TRUE(server.wait_for_lines("Transferencia incompleta: 'a.bin'", ++refused, LOG_WAIT))
        << server.log();
    // Sent again once the transfer is over, as by a client that lost the answer: the server
    // answers from what it remembers of the transfer, and must remember a refusal.
    const auto again = ask(forger, fin, answers_fin);
    ASSERT_TRUE(again);
    EXPECT_TRUE(is_error(*again)) << "flags " << int{again->flags};
    EXPECT_EQ(text_of(*again), WRONG_KEY);
    EXPECT_EQ(inode_of(server.file(NAME)), stored) << "the stored file was replaced";
    EXPECT_TRUE(read_file(server.file(NAME)) == data);
    EXPECT_TRUE(server.temporary_files().empty());
  }
  EXPECT_EQ(server.lines_with("Transferencia completada"), 1u) << server.log();
  EXPECT_EQ(server.lines_with(WRONG_KEY), refused) << server.log();
  EXPECT_FALSE(contains(server.log(), to_hex(mac))) << server.log();
  EXPECT_FALSE(contains(server.log(), KEY)) << server.log();
}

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
