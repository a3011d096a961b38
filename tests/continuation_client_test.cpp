// `upload -c` against peers whose answers the test scripts: with a peer that knows nothing of
// continuation it sends exactly what a plain upload sends; with one that offers it, it declares
// the whole file, sends only what follows the offset it is given, and closes with the whole
// file's claim; an offset that cannot be right ends the upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "seal/sha256.hpp"
#include "support/files.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::testing {
namespace {

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

FileClaim claim_of(const Bytes& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return {bytes.size(), hash.finish()};
}

// The datagrams in the order they first came: a resend that the scheduling of one run caused
// and not the other's is the same packet again.
std::vector<Bytes> first_copies(const std::vector<Bytes>& datagrams) {
  std::vector<Bytes> out;
  for (const Bytes& d : datagrams) {
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

// A receiver that knows only the basic protocol: a plain acceptance, an ACK per DATA and for
// the FIN.
void basic_receiver(ScriptedServer& s) {
  s.accept_handshake();
  s.each_packet([&](const Packet& p) {
    if (const auto ack = acknowledgement(p)) s.reply(*ack);
  });
}

class BasicPeer : public ::testing::TestWithParam<std::string> {};

TEST_P(BasicPeer, ContinuingSendsExactlyThePacketsOfAPlainUpload) {
  TempDir src;
  write_file(src.file("f.bin"), pattern_bytes(30'000, 3));
  std::vector<std::vector<Bytes>> sent;
  for (const bool continuing : {false, true}) {
    SCOPED_TRACE(continuing ? "upload -c" : "upload");
    ScriptedServer peer(basic_receiver);
    std::vector<std::string> args{"-H", "127.0.0.1",       "-p", peer.port_text(), "-r", GetParam(),
                                  "-s", src.file("f.bin"), "-n", "f.bin"};
    if (continuing) args.push_back("-c");
    const UploadResult r = UploadProcess::run(args, 60.0);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(has_line(r.out_lines,
                       "[INFO] UPLOAD - El servidor no permite continuar uploads: se envía el "
                       "archivo completo"),
              continuing)
        << r.out;
    peer.stop();
    sent.push_back(first_copies(peer.received()));
  }
  ASSERT_FALSE(sent[0].empty());
  EXPECT_TRUE(sent[0] == sent[1]) << sent[0].size() << " packets against " << sent[1].size();
}

INSTANTIATE_TEST_SUITE_P(Engines, BasicPeer, ::testing::Values("snw", "sr"));

// What a scripted server of ours saw of a continuation.
struct Seen {
  std::optional<ContinueRequest> request;
  Bytes data;  // the DATA payloads in order of their numbers from 0
  std::optional<FileClaim> claim;
  int continuation_requests = 0;
};

struct ContinuingPeer {
  // How the server answers the plain handshake: with its continuation offer, or with the
  // refusal of a name in use by a transfer that a continuation may take over.
  bool refuse_first = false;
  std::uint64_t offset = 0;
  // A copy of the plain acceptance arrives before the continuation's: it is no answer to it.
  bool late_copy = false;
  Seen* seen = nullptr;

  void operator()(ScriptedServer& s) const {
    if (!s.receive(10.0)) return;
    s.reply(refuse_first
                ? create_continuable_refusal("Archivo en uso: ya se está recibiendo 'f.bin'")
                : create_handshake_ack(true, std::nullopt, true));
    std::vector<Bytes> payloads;
    while (auto d = s.receive(10.0)) {
      const auto p = parse_packet(d->bytes());
      if (!p) continue;
      if (is_handshake(*p)) {
        ++seen->continuation_requests;
        seen->request = parse_continue_request(p->payload);
        if (late_copy) s.reply(create_handshake_ack(true, std::nullopt, true));
        s.reply(create_continue_ack(offset));
      } else if (is_data(*p)) {
        if (p->seq >= payloads.size()) payloads.resize(p->seq + 1u);
        payloads[p->seq] = p->payload;
        s.reply(create_ack_packet(p->seq));
      } else if (is_fin(*p)) {
        seen->claim = parse_claim(*parse_packet_view(d->bytes()));
        for (const Bytes& b : payloads) seen->data.insert(seen->data.end(), b.begin(), b.end());
        if (seen->claim) s.reply(create_claim_confirmation(*seen->claim));
        return;
      }
    }
  }
};

struct ContinuationCase {
  const char* name;
  const char* engine;
  std::uint64_t offset;
  bool refuse_first;
  bool late_copy;
};

constexpr std::size_t FILE_SIZE = 10'000;

class Continuing : public ::testing::TestWithParam<ContinuationCase> {};

TEST_P(Continuing, SendsOnlyWhatFollowsTheOffsetAndClaimsTheWholeFile) {
  const ContinuationCase& c = GetParam();
  TempDir src;
  const Bytes data = pattern_bytes(FILE_SIZE, 7);
  write_file(src.file("f.bin"), data);
  Seen seen;
  ScriptedServer peer(ContinuingPeer{c.refuse_first, c.offset, c.late_copy, &seen});
  const UploadResult r =
      UploadProcess::run({"-H", "127.0.0.1", "-p", peer.port_text(), "-r", c.engine, "-s",
                          src.file("f.bin"), "-n", "f.bin", "-c", "-v"},
                         60.0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(peer.wait_done(10.0));
  const FileClaim whole = claim_of(data);
  ASSERT_TRUE(seen.request);
  EXPECT_EQ(seen.request->request.filename, "f.bin");
  EXPECT_EQ(seen.request->whole, whole);
  EXPECT_EQ(seen.continuation_requests, 1);
  EXPECT_TRUE(seen.data == Bytes(data.begin() + static_cast<std::ptrdiff_t>(c.offset), data.end()))
      << seen.data.size() << " bytes sent";
  ASSERT_TRUE(seen.claim);
  EXPECT_EQ(*seen.claim, whole);
  EXPECT_TRUE(has_line(r.out_lines, "[INFO] UPLOAD - Continuando: el servidor ya tiene " +
                                        std::to_string(c.offset) + " de 10000 bytes"))
      << r.out;
  EXPECT_TRUE(has_line(r.out_lines, "[DEBUG] UPLOAD - Continuación: " + std::to_string(c.offset) +
                                        " bytes tomados del parcial del servidor, " +
                                        std::to_string(FILE_SIZE - c.offset) + " enviados"))
      << r.out;
  EXPECT_FALSE(has_line(r.out_lines, "Error del servidor")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, Continuing,
    ::testing::Values(ContinuationCase{"snw_from_0", "snw", 0, false, false},
                      ContinuationCase{"snw_from_two_chunks", "snw", 2800, false, false},
                      ContinuationCase{"sr_from_two_chunks", "sr", 2800, false, true},
                      ContinuationCase{"sr_whole_file_held", "sr", FILE_SIZE, false, false},
                      ContinuationCase{"sr_taking_over_a_name_in_use", "sr", 1400, true, false},
                      ContinuationCase{"snw_taking_over_a_name_in_use", "snw", 4200, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An offset that is not a chunk boundary of this file, or lies beyond it: the server and the
// client disagree on the file, and nothing is sent.
TEST(ContinuingBadOffset, EndsTheUploadBeforeAnyData) {
  for (const std::uint64_t offset : {std::uint64_t{1401}, std::uint64_t{FILE_SIZE + 1400}}) {
    SCOPED_TRACE(offset);
    TempDir src;
    write_file(src.file("f.bin"), pattern_bytes(FILE_SIZE, 7));
    Seen seen;
    ScriptedServer peer(ContinuingPeer{false, offset, false, &seen});
    const UploadResult r = UploadProcess::run(
        {"-H", "127.0.0.1", "-p", peer.port_text(), "-s", src.file("f.bin"), "-n", "f.bin", "-c"},
        60.0);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has_line(r.out_lines,
                         "[ERROR] UPLOAD - Error: el servidor pidió continuar desde "
                         "el byte " +
                             std::to_string(offset)))
        << r.out;
    peer.stop();
    for (const Packet& p : decode_all(peer.received())) EXPECT_FALSE(is_data(p));
  }
}

// A refusal without the mark is final, -c or not: nothing but the one handshake goes out.
TEST(ContinuingRefused, APlainRefusalEndsTheUpload) {
  TempDir src;
  write_file(src.file("f.bin"), pattern_bytes(FILE_SIZE, 7));
  ScriptedServer peer([](ScriptedServer& s) {
    if (!s.receive(10.0)) return;
    s.reply(create_error_packet("Archivo en uso: ya se está recibiendo 'f.bin'"));
    s.record_until_stopped();
  });
  const UploadResult r = UploadProcess::run(
      {"-H", "127.0.0.1", "-p", peer.port_text(), "-s", src.file("f.bin"), "-n", "f.bin", "-c"},
      60.0);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has_line(r.out_lines,
                       "[ERROR] UPLOAD - Error del servidor: Archivo en uso: ya se está "
                       "recibiendo 'f.bin'"))
      << r.out;
  peer.stop();
  EXPECT_EQ(peer.received().size(), 1u);
}

}  // namespace
}  // namespace upload::testing
