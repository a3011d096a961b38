// upload-server --no-replace and --no-create over the real programs: the uploads each refuses,
// with the text the client shows, and the stored file left byte for byte; the same judgement at
// the publication, for a name that changed while its transfer ran; continuations judged like
// any upload, their partials untouched when refused; and the two options refused together.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "seal/sha256.hpp"
#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/raw_client.hpp"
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
// The expected refusal texts below spell this name out, so a change here must be made there too.
const std::string NAME = "a.bin";
const std::string EXISTS = "El archivo ya existe: a.bin";

bool ends_with(const std::string& text, const std::string& suffix) {
  // The size is compared first because the subtraction is unsigned and would wrap for a suffix
  // longer than the text.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Waits for the server's line about a handshake it refused, and tells whether it gave `text`.
::testing::AssertionResult refusal_logged(ServerProcess& server, const std::string& text) {
  // The prefix stops just before the client's port, which differs from run to run.
  const std::string prefix = "[INFO] SERVER - Handshake rechazado de 127.0.0.1:";
  if (!server.wait_for_line(prefix, LOG_WAIT)) {
    return ::testing::AssertionFailure() << "no refusal logged\n" << server.log();
  }
  const std::string line = line_with(server.log_lines(), prefix);
  if (line.rfind(prefix, 0) != 0 || !ends_with(line, ": " + text)) {
    return ::testing::AssertionFailure() << line;
  }
  return ::testing::AssertionSuccess();
}

std::string text_of(const Packet& p) { return std::string(as_text(p.payload)); }

PacketView view(const Packet& p) { return {p.seq, p.ack, p.length, p.flags, p.payload}; }

// Builds a DATA packet that carries the verified mark, the form in which the continuation tests
// send their bytes.
Bytes verified_data(std::uint64_t seq, ByteView payload) {
  return build_packet(seq, VERIFIED_DATA_MARK, FLAG_DATA, payload);
}

// Size and SHA-256 of the whole file. The same claim opens a continuation, closes it and is
// compared with the server's confirmation.
FileClaim claim_of(const Bytes& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return {bytes.size(), hash.finish()};
}

// What the storage directory holds of the partials, byte for byte.
std::map<std::string, Bytes> partials(const ServerProcess& server) {
  std::map<std::string, Bytes> found;
  for (const auto& name : directory_entries(server.dir())) {
    // Keeping names together with contents means that comparing two of these maps reveals a
    // partial added, removed or altered.
    if (name.rfind(".upload-partial-", 0) == 0) found[name] = read_file(server.file(name));
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Uploads by the real client

struct PolicyCase {
  // One start-up option combined with whether the name is already taken. A null refusal sends the
  // test down the branch that expects the file to be stored.
  const char* label;
  const char* option;   // nullptr: the default policy
  bool stored_before;   // a file holds the name before the upload
  const char* refusal;  // nullptr: the upload is stored
};

// GoogleTest finds this overload by argument type and prints the label in place of the struct's
// raw bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.label; }

// Each option appears once where it refuses and once where it lets the upload through:
// --no-replace refuses a taken name, --no-create a free one.
const PolicyCase POLICY_CASES[] = {
    {"no_replace_over_a_stored_name", "--no-replace", true, "El archivo ya existe: a.bin"},
    {"no_replace_new_name", "--no-replace", false, nullptr},
    {"no_create_new_name", "--no-create", false, "El archivo no existe: a.bin"},
    {"no_create_over_a_stored_name", "--no-create", true, nullptr},
    {"default_over_a_stored_name", nullptr, true, nullptr},
};

// The string is the protocol handed to the client, so five policies by two protocols give ten
// tests.
class UploadUnderAPolicy : public ::testing::TestWithParam<std::tuple<PolicyCase, std::string>> {};

TEST_P(UploadUnderAPolicy, IsRefusedWithItsTextOrStored) {
  const auto& [c, engine] = GetParam();
  // A null option becomes an empty argument list, which runs the server with its default policy.
  ServerProcess server(c.option ? std::vector<std::string>{c.option} : std::vector<std::string>{});
  const Bytes stored = pattern_bytes(2'000, 7);
  if (c.stored_before) write_file(server.file(NAME), stored);
  TempDir src;
  // Length and seed both differ from those of the stored file, so reading the name back shows
  // which of the two it holds.
  const Bytes data = pattern_bytes(50'000, 3);
  write_file(src.file("src.bin"), data);

  const UploadResult r =
      UploadProcess::run(upload_args(server.port(), src.file("src.bin"), NAME, engine), RUN_LIMIT);
  if (c.refusal) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(
        has_line(r.out_lines, "[ERROR] UPLOAD - Error del servidor: " + std::string(c.refusal)))
        << r.out;
    EXPECT_TRUE(refusal_logged(server, c.refusal));
    // The refusal must come at the handshake, so no transfer may have been logged as started.
    EXPECT_EQ(server.lines_with("Transferencia iniciada"), 0u) << server.log();
    if (c.stored_before) {
      EXPECT_TRUE(read_file(server.file(NAME)) == stored) << "the stored file changed";
    } else {
      EXPECT_TRUE(server.published_files().empty());
    }
  } else {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(server.wait_completed(NAME)) << server.log();
    EXPECT_TRUE(read_file(server.file(NAME)) == data) << "stored bytes differ";
    // The server logs a replacement once when a file held the name, and not at all for a new name.
    EXPECT_EQ(server.lines_with("Archivo reemplazado: 'a.bin'"), c.stored_before ? 1u : 0u)
        << server.log();
  }
  // Holds for both branches: neither a refused nor a stored upload leaves a temporary file behind.
  EXPECT_TRUE(server.temporary_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadUnderAPolicy,
                         ::testing::Combine(::testing::ValuesIn(POLICY_CASES),
                                            ::testing::Values("snw", "sr")),
                         [](const auto& info) {
                           // Joins label and protocol, as in "no_create_new_name_snw"; test names
                           // must be unique and free of spaces.
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param);
                         });

// ---------------------------------------------------------------------------------------------
// A bare HANDSHAKE and FIN, with no DATA: the publication of an empty file

TEST(BareClose, ForAStoredNameIsRefusedAtTheHandshakeAndItsFinNeverAcknowledged) {
  ServerProcess server({"--no-replace"});
  const Bytes stored = pattern_bytes(700, 4);
  write_file(server.file(NAME), stored);
  RawClient client(server.address());
  const Bytes handshake = create_handshake_packet("UPLOAD", NAME, "stop_and_wait");
  const auto refused = client.exchange(handshake);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(is_error(*refused));
  EXPECT_EQ(text_of(*refused), EXISTS);

  // The server answers one source's datagrams in order: whatever the FIN gets comes before the
  // second refusal, and is no acknowledgement either.
  client.send(create_fin_packet());
  const auto next = client.exchange(handshake);
  ASSERT_TRUE(next);
  EXPECT_TRUE(is_error(*next) && !is_ack(*next)) << text_of(*next);
  EXPECT_TRUE(refusal_logged(server, EXISTS));
  EXPECT_EQ(server.lines_with("Transferencia iniciada"), 0u) << server.log();
  EXPECT_TRUE(read_file(server.file(NAME)) == stored) << "the stored file changed";
  // The directory must hold this one published name and nothing more.
  EXPECT_EQ(server.published_files(), std::vector<std::string>{NAME});
  EXPECT_TRUE(server.temporary_files().empty());
}

// The name changes between the handshake, which the policy allowed, and the FIN: another
// transfer, another server on the directory or a local user made or removed it.
struct LateChange {
  // The flag gives the direction of the change: true means the file is there at the handshake and
  // then removed, false that it is missing and then created.
  const char* label;
  const char* option;
  bool stored_at_the_handshake;
  const char* refusal;
};

void PrintTo(const LateChange& c, std::ostream* os) { *os << c.label; }

class BareCloseAfterAChange : public ::testing::TestWithParam<LateChange> {};

TEST_P(BareCloseAfterAChange, IsRefusedAtThePublicationAndTheNameLeftAsTheChangeMadeIt) {
  const LateChange& c = GetParam();
  ServerProcess server({c.option});
  const Bytes theirs = pattern_bytes(700, 4);
  if (c.stored_at_the_handshake) write_file(server.file(NAME), theirs);
  RawClient client(server.address());
  // A fatal failure inside a helper returns only from the helper; this macro ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(client.open(NAME, "stop_and_wait"));
  // The change has to fall after the accepted handshake and before the FIN, or it would be the
  // handshake that is refused.
  if (c.stored_at_the_handshake) {
    std::filesystem::remove(server.file(NAME));
  } else {
    write_file(server.file(NAME), theirs);
  }

  // No DATA was sent, so the FIN asks at once for an empty file to be published, and the policy's
  // answer comes back in place of a confirmation.
  const auto answer = client.exchange(create_fin_packet());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(is_error(*answer));
  EXPECT_EQ(text_of(*answer), c.refusal);
  // The answer can reach the client before the log line is seen here, so the line is waited for.
  ASSERT_TRUE(server.wait_for_line("Transferencia incompleta: 'a.bin'", LOG_WAIT)) << server.log();
  const std::string ended = line_with(server.log_lines(), "Transferencia incompleta: 'a.bin'");
  // The log must give the same reason that the client received.
  EXPECT_NE(ended.find(c.refusal), std::string::npos) << ended;
  if (c.stored_at_the_handshake) {
    EXPECT_TRUE(server.published_files().empty());
  } else {
    // Had the empty upload been published, it would have replaced these 700 bytes.
    EXPECT_TRUE(read_file(server.file(NAME)) == theirs) << "the file made meanwhile changed";
  }
  EXPECT_TRUE(server.temporary_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BareCloseAfterAChange,
                         ::testing::Values(LateChange{"no_replace_name_made", "--no-replace", false,
                                                      "El archivo ya existe: a.bin"},
                                           LateChange{"no_create_name_removed", "--no-create", true,
                                                      "El archivo no existe: a.bin"}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Continuations

struct ContinuationCase {
  // Here the flag describes the state that is refused, and the test derives the allowed state as
  // its opposite.
  const char* label;
  const char* option;
  bool stored_when_refused;  // whether a file holds the name when the policy refuses it
  const char* refusal;
};

void PrintTo(const ContinuationCase& c, std::ostream* os) { *os << c.label; }

class ContinuationUnderAPolicy : public ::testing::TestWithParam<ContinuationCase> {};

// A partial is kept while the policy allows the name; the name changes and the continuation is
// refused, its partial untouched; it changes back and the continuation takes the partial up.
TEST_P(ContinuationUnderAPolicy, IsJudgedLikeAnyUploadAndARefusalKeepsThePartial) {
  const ContinuationCase& c = GetParam();
  ServerProcess server({c.option});
  // One full payload and 100 bytes more make exactly two packets, so stopping after the first
  // leaves a partial that ends at MAX_PAYLOAD.
  const Bytes source = pattern_bytes(MAX_PAYLOAD + 100, 5);
  const FileClaim whole = claim_of(source);
  const Bytes theirs = pattern_bytes(300, 6);
  // Makes the name what the policy allows, or what it refuses.
  const auto allow = [&](bool allowed) {
    // For --no-replace the flag is true, so allow(true) removes the file and allow(false) writes
    // it; for --no-create it is the other way round.
    const bool stored = allowed ? !c.stored_when_refused : c.stored_when_refused;
    if (stored) {
      write_file(server.file(NAME), theirs);
    } else {
      // Removing a file that is not there returns false without throwing, as happens on the first
      // call with --no-replace.
      std::filesystem::remove(server.file(NAME));
    }
  };
  // The same bytes are sent all three times, so the state of the name is what changes between
  // acceptance and refusal.
  const Bytes continuation = create_continue_request(NAME, "stop_and_wait", whole);

  allow(true);
  {
    RawClient first(server.address());
    const auto accepted = first.exchange(continuation);
    ASSERT_TRUE(accepted && continue_acceptance(view(*accepted))) << server.log();
    const auto ack = first.exchange(verified_data(0, ByteView(source).first(MAX_PAYLOAD)));
    ASSERT_TRUE(ack && is_ack(*ack) && ack->ack == 0);
    // The error packet breaks the transfer off with one packet stored. Waiting for the log line
    // matters, because the snapshot below would otherwise be taken before the partial is kept.
    first.send(create_error_packet("Upload interrumpido"));
    ASSERT_TRUE(server.wait_for_line("Parcial de 'a.bin' guardado", LOG_WAIT)) << server.log();
  }
  const auto kept = partials(server);
  // Exactly one partial must exist, or the later comparison could succeed with two empty maps.
  ASSERT_EQ(kept.size(), 1u);

  allow(false);
  {
    RawClient refused(server.address());
    const auto answer = refused.exchange(continuation);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(is_error(*answer));
    EXPECT_EQ(text_of(*answer), c.refusal);
    EXPECT_TRUE(refusal_logged(server, c.refusal));
    EXPECT_EQ(partials(server), kept) << "a refused continuation touched the partial";
  }

  allow(true);
  RawClient last(server.address());
  const auto accepted = last.exchange(continuation);
  ASSERT_TRUE(accepted);
  const auto acceptance = continue_acceptance(view(*accepted));
  ASSERT_TRUE(acceptance) << text_of(*accepted);
  // The server offers to go on right after the first packet, which shows that it took up the kept
  // partial and did not start again.
  EXPECT_EQ(acceptance->offset, MAX_PAYLOAD);
  // Sequence numbers start at 0 again in the new transfer, although these last 100 bytes belong at
  // offset MAX_PAYLOAD of the file.
  const auto ack = last.exchange(verified_data(0, ByteView(source).subspan(MAX_PAYLOAD)));
  ASSERT_TRUE(ack && is_ack(*ack) && ack->ack == 0);
  // The closing claim covers the whole file, including the part sent over the first connection.
  const auto confirmation = last.exchange(create_claim_fin(whole));
  ASSERT_TRUE(confirmation);
  EXPECT_TRUE(confirms(view(*confirmation), whole)) << text_of(*confirmation);
  // With --no-create this also shows that the finished upload replaced the 300 bytes written to
  // make the name exist.
  EXPECT_TRUE(read_file(server.file(NAME)) == source);
  // Once published, the file leaves no partial behind.
  EXPECT_TRUE(partials(server).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ContinuationUnderAPolicy,
                         ::testing::Values(ContinuationCase{"no_replace", "--no-replace", true,
                                                            "El archivo ya existe: a.bin"},
                                           ContinuationCase{"no_create", "--no-create", false,
                                                            "El archivo no existe: a.bin"}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Command line

TEST(OverwriteOptions, TogetherAreAUsageErrorWithStatusTwo) {
  // Started as a bare process because this server is expected to exit by itself with status 2
  // before serving anything.
  Subprocess server({SERVER_BINARY, "--no-replace", "--no-create"});
  EXPECT_EQ(server.wait_or_kill(10.0), 2);
  const std::vector<std::string> err = split_lines(server.err());
  ASSERT_FALSE(err.empty());
  // Only the last line is compared, so other text may come before the error.
  EXPECT_EQ(err.back(),
            "upload-server: error: las opciones --no-replace y --no-create son excluyentes");
  EXPECT_EQ(server.out(), "");
}

}  // namespace
}  // namespace upload::testing
