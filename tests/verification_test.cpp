// Verified transfers between our own two ends, and the mends that hold with every peer: the
// claim in the FIN and its confirmation, 16-bit stop-and-wait numbering, a receiver's ERROR,
// replies queued before a transmission, and a one-bit receiver that finds the ends out of step.
// Also the words of a continued upload and the saved hash state it goes on from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engines/selective_repeat.hpp"
#include "engines/stop_and_wait.hpp"
#include "seal/sha256.hpp"
#include "support/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/loopback_peer.hpp"
#include "support/scripted_hook.hpp"
#include "support/temp_dir.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::FakeClock;
using testing::LoopbackPeer;
using testing::pattern_bytes;
using testing::read_file;
using testing::ScriptedHook;
using testing::TempDir;

// Rebuilds the packet's bytes from its parsed fields, so a packet drained from the peer can be
// compared byte for byte with what a builder makes. The length is not passed on: it plays no part
// in the comparison beyond what the payload itself gives.
Bytes wire(const Packet& p) { return build_packet(p.seq, p.ack, p.flags, p.payload); }

// The values are given by position, so their order here has to follow that of PacketView: length
// sits between ack and flags.
PacketView view(const Packet& p) { return {p.seq, p.ack, p.length, p.flags, p.payload}; }

// Makes one chunk per size and gives each its own seed, counting from 1: {5, 5, 5} is built with
// seeds 1, 2 and 3, so chunks of equal size are not made from the same call.
ChunkList chunks_of(std::initializer_list<std::size_t> sizes) {
  ChunkList list;
  std::uint32_t seed = 1;
  for (std::size_t size : sizes) list.push_back(0, pattern_bytes(size, seed++));
  return list;
}

// Works out the expected claim apart from the engine: the total size, and one SHA-256 run over the
// payloads in list order. Sizes {1400, 1400, 1400, 7} claim 4207 bytes.
FileClaim claim_of(const ChunkList& list) {
  Sha256 hash;
  for (std::size_t i = 0; i < list.size(); ++i) hash.update(list[i].payload);
  return {list.total_bytes(), hash.finish()};
}

// Turns a suite parameter into an engine. Only the exact text "stop_and_wait" selects the first;
// another name falls through to selective repeat, so a new engine needs its own branch before it
// joins a parameter list.
std::unique_ptr<CommonMembers> make_engine(const std::string& name) {
  if (name == "stop_and_wait") return std::make_unique<StopAndWait>(false);
  return std::make_unique<SelectiveRepeat>(false);
}

// Brings the engine's timeout to its floor, so that tests that must let every attempt run out
// over a real socket stay short.
void shorten_timeout(CommonMembers& engine) {
  // Feeds forty round-trip samples of 0.001 to the estimator, which lowers the timeout step by
  // step instead of setting it.
  for (int i = 0; i < 40; ++i) engine._update_rto(0.001);
  // Confirms that forty samples were enough to reach the floor. A fatal assertion needs a function
  // returning void, and on failure it leaves only this helper, not the test that called it.
  ASSERT_DOUBLE_EQ(engine.timeout(), MIN_TIMEOUT);
}

// =============================================================================================
// The wire grammar of the extension

TEST(VerificationGrammar, ClaimsRoundTripAndRejectWhatIsNotAClaim) {
  // The digest is that of no bytes at all, although the size says 1234567: the grammar carries
  // both as given, and nothing here checks one against the other.
  const FileClaim claim{1234567, Sha256().finish()};
  const auto fin = parse_packet(create_claim_fin(claim));
  ASSERT_TRUE(fin && is_fin(*fin) && !is_ack(*fin));
  EXPECT_EQ(as_text(fin->payload),
            "SHA256|1234567|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(parse_claim(view(*fin)), claim);

  const auto confirmation = parse_packet(create_claim_confirmation(claim));
  ASSERT_TRUE(confirmation);
  EXPECT_TRUE(confirms(view(*confirmation), claim));
  // A confirmation is bound to the size as well as the digest: one byte more, with the digest
  // unchanged, must not be confirmed.
  EXPECT_FALSE(confirms(view(*confirmation), FileClaim{1234568, claim.digest}));
  // A plain FIN, a DATA ACK and a FIN that is not an answer confirm nothing.
  for (const Bytes& other : {create_fin_packet(), create_ack_packet(0), create_claim_fin(claim)}) {
    const auto p = parse_packet(other);
    ASSERT_TRUE(p);
    EXPECT_FALSE(confirms(view(*p), claim));
  }
  for (const char* text :
       {"", "SHA256|", "SHA256|12|abc", "SHA256||", "SHA256|-1|x",
        "SHA256|12x|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "sha256|12|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}) {
    // Each text travels in a genuine FIN, so the flags cannot be the cause of the refusal. Between
    // them the texts lack fields, cut the digest short, put a sign or a letter in the size, or
    // write the keyword in lower case.
    const auto p = parse_packet(build_packet(0, 0, FLAG_FIN, as_bytes(text)));
    ASSERT_TRUE(p);
    EXPECT_FALSE(parse_claim(view(*p))) << text;
  }
}

TEST(VerificationGrammar, OnlyAnAcceptanceWithTheTokenOffersVerification) {
  const auto offer = parse_packet(create_handshake_ack(true));
  const auto plain = parse_packet(create_handshake_ack(false));
  // Carries the very token of an offer and has the ACK flag too, but ERROR is set beside it: the
  // flags must be weighed before the text, or a refusal could be read as an offer.
  const auto refusal =
      parse_packet(build_packet(0, 0, FLAG_ERROR | FLAG_ACK, as_bytes(VERIFY_OFFER)));
  ASSERT_TRUE(offer && plain && refusal);
  EXPECT_TRUE(offers_verification(view(*offer)));
  EXPECT_EQ(offer->ack, HANDSHAKE_ACK_NUMBER);
  EXPECT_FALSE(offers_verification(view(*plain)));
  EXPECT_FALSE(offers_verification(view(*refusal)));
  // A client that knows nothing of it sees an ordinary acceptance, a few bytes longer than the
  // smallest handshake that could have drawn it.
  EXPECT_LE(create_handshake_ack(true).size(), create_upload_handshake("x", "").size());
}

TEST(VerificationGrammar, AContinuationOfferIsAVerificationOfferThatSaysSo) {
  for (const bool continuation : {false, true}) {
    SCOPED_TRACE(continuation);
    const auto p = parse_packet(create_handshake_ack(true, 4096, continuation));
    ASSERT_TRUE(p);
    // The payload is the bare token with no window in it, and the ack is the fixed handshake
    // number, so the 4096 read back below has to travel in another part of the header.
    EXPECT_EQ(as_text(p->payload), continuation ? CONTINUE_OFFER : VERIFY_OFFER);
    EXPECT_EQ(p->ack, HANDSHAKE_ACK_NUMBER);
    const auto offer = verify_offer(view(*p));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->continuation, continuation);
    EXPECT_EQ(offer->window, std::optional<std::size_t>(4096));
  }
  // A client that knows nothing of either sees the same acceptance it always saw.
  EXPECT_EQ(create_handshake_ack(true, 4096, true).size(), create_handshake_ack(true).size());
  EXPECT_EQ(create_handshake_ack(false, std::nullopt, true), create_handshake_ack(false))
      << "nothing to continue without verification";
}

// =============================================================================================
// The continuation's wire grammar

const std::string kEmptyDigest = to_hex(Sha256().finish());

// The name is the last field and may hold bars itself, so the parser must stop splitting after the
// fourth bar: "CONTINUE|5|<digest>|sr|a|b" gives engine "sr" and name "a|b". The cases also cover
// an empty name, size 0 and the largest 64-bit size.
TEST(ContinueRequestGrammar, RoundTripsTheFieldsTheClientSends) {
  struct Case {
    const char* what;
    std::string name;
    std::string engine;
    FileClaim whole;
  };
  const Case cases[] = {
      {"plain", "a.txt", "selective_repeat", {1234567, Sha256().finish()}},
      {"bars in the name", "a|b||c.txt|", "sr", {1, Sha256Digest{}}},
      {"a name of bars only", "|||", "snw", {0, Sha256().finish()}},
      {"UTF-8 in the name and the engine", "año|ñandú.txt", "Selectivé", {42, Sha256Digest{7}}},
      {"empty engine: the default", "x.bin", "", {7, Sha256().finish()}},
      {"empty name", "", "sr", {7, Sha256().finish()}},
      {"largest size", "x", "sr", {UINT64_MAX, Sha256().finish()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = parse_packet(create_continue_request(c.name, c.engine, c.whole));
    ASSERT_TRUE(p && is_handshake(*p));
    const auto got = parse_continue_request(p->payload);
    ASSERT_TRUE(got) << as_text(p->payload);
    EXPECT_EQ(got->request.operation, UPLOAD_OPERATION);
    EXPECT_EQ(got->request.filename, c.name);
    // An empty engine field is legal and comes back already replaced by the default, so code that
    // uses the parsed request never meets an empty protocol for it.
    EXPECT_EQ(got->request.protocol, c.engine.empty() ? DEFAULT_PROTOCOL : c.engine);
    EXPECT_EQ(got->whole, c.whole);
    // A server that does not know the operation refuses it rather than take it for an upload.
    EXPECT_FALSE(parse_handshake(p->payload).request);
  }
  // Pins the exact text. A round trip alone would still pass if the builder and the parser changed
  // the field order together.
  const auto sent = parse_packet(create_continue_request("a|b", "sr", {5, Sha256().finish()}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(as_text(sent->payload), "CONTINUE|5|" + kEmptyDigest + "|sr|a|b");

  // Digits in either case name the same digest.
  std::string upper = kEmptyDigest;
  // The cast to unsigned char comes first because toupper is undefined for negative values, which
  // a plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto got = parse_continue_request(as_bytes("CONTINUE|0|" + upper + "|sr|x"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->whole, (FileClaim{0, Sha256().finish()}));
}

// The size must be plain decimal digits in its one shortest spelling: "0" is accepted in the test
// above, while "00" and "05" are refused, as are signs, spaces and other notations. The digest
// must have exactly 64 hex digits, and the text must be valid UTF-8.
TEST(ContinueRequestGrammar, RefusesWhatIsNotAWellFormedContinuation) {
  const std::string hex = kEmptyDigest;
  const std::string rest = "|sr|a.txt";
  // 18446744073709551616 is 2^64, one more than the largest size, so a parser that wrapped would
  // read it as 0. The last three cases are broken UTF-8: a byte that never occurs in it, an
  // overlong spelling of a slash, and an encoded surrogate.
  const std::string cases[] = {
      "",
      "CONTINUE",
      "CONTINUE|",
      "CONTINUE|5",
      "CONTINUE|5|" + hex,
      "CONTINUE|5|" + hex + "|sr",  // no name field
      "UPLOAD|5|" + hex + rest,
      "continue|5|" + hex + rest,
      " CONTINUE|5|" + hex + rest,
      "CONTINUE||" + hex + rest,
      "CONTINUE|+5|" + hex + rest,
      "CONTINUE|-5|" + hex + rest,
      "CONTINUE|05|" + hex + rest,
      "CONTINUE|00|" + hex + rest,
      "CONTINUE| 5|" + hex + rest,
      "CONTINUE|5 |" + hex + rest,
      "CONTINUE|5x|" + hex + rest,
      "CONTINUE|0x5|" + hex + rest,
      "CONTINUE|5.0|" + hex + rest,
      "CONTINUE|18446744073709551616|" + hex + rest,
      "CONTINUE|99999999999999999999999|" + hex + rest,
      "CONTINUE|5||sr|a.txt",
      "CONTINUE|5|" + hex.substr(1) + rest,
      "CONTINUE|5|" + hex + "0" + rest,
      "CONTINUE|5|" + hex.substr(1) + "g" + rest,
      "CONTINUE|5|" + hex.substr(1) + " " + rest,
      "CONTINUE|5|" + hex + "|sr|a\xff.txt",
      "CONTINUE|5|" + hex + "|s\xc0\xafr|a.txt",
      "CONTINUE|5|" + hex + "|sr|\xed\xa0\x80",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parse_continue_request(as_bytes(text))) << text;
  }
}

TEST(ContinueAcceptanceGrammar, RoundTripsTheOffsetAndTheWindow) {
  struct Case {
    std::uint64_t offset;
    std::optional<std::size_t> window;
    // What the reader should make of the window once it is held between its limits: 3 is raised to
    // WINDOW_SIZE, 100000 is cut to MAX_WINDOW, 4096 passes unchanged, and a window that was not
    // named stays absent instead of becoming a default.
    std::optional<std::size_t> read;  // as verify_offer reads an offer's window
  };
  const Case cases[] = {
      {0, std::nullopt, std::nullopt},  // nothing held yet, and no window named
      {MAX_PAYLOAD, WINDOW_SIZE, WINDOW_SIZE},
      {3 * MAX_PAYLOAD, 4096, 4096},
      {1, 3, WINDOW_SIZE},               // below the basic window: the basic one
      {UINT64_MAX, 100000, MAX_WINDOW},  // more than any sender may keep
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const auto p = parse_packet(create_continue_ack(c.offset, c.window));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->flags, FLAG_ACK);
    EXPECT_EQ(p->ack, HANDSHAKE_ACK_NUMBER);
    // Only the offset is spelled out in the payload. The window is read back from the packet all
    // the same, so it must not be looked for in this text.
    EXPECT_EQ(as_text(p->payload), "CONTINUE|" + std::to_string(c.offset));
    const auto got = continue_acceptance(view(*p));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->offset, c.offset);
    EXPECT_EQ(got->window, c.read);
  }
}

// An acceptance needs three things at once: the ACK flag alone, the handshake ack number, and the
// word CONTINUE followed by one well-formed offset. The first cases are other replies, the next
// ones keep a good text and spoil the flags or the ack number, and the rest keep a good header and
// spoil the text.
TEST(ContinueAcceptanceGrammar, NothingElseIsTakenForOne) {
  const auto reply = [](std::uint16_t ack, std::uint8_t flags, std::string_view text) {
    return build_packet(0, ack, flags, as_bytes(text));
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"plain acceptance", create_handshake_ack(false)},
      {"verification offer", create_handshake_ack(true, 4096)},
      {"continuation offer", create_handshake_ack(true, 4096, true)},
      {"refusal", reply(HANDSHAKE_ACK_NUMBER, FLAG_ERROR, "CONTINUE|1400")},
      {"ERROR|ACK", reply(HANDSHAKE_ACK_NUMBER, FLAG_ERROR | FLAG_ACK, "CONTINUE|1400")},
      {"FIN|ACK", reply(HANDSHAKE_ACK_NUMBER, FLAG_FIN | FLAG_ACK, "CONTINUE|1400")},
      {"a handshake", reply(HANDSHAKE_ACK_NUMBER, FLAG_HANDSHAKE, "CONTINUE|1400")},
      {"ack 0", reply(0, FLAG_ACK, "CONTINUE|1400")},
      {"ack 65534", reply(0xFFFE, FLAG_ACK, "CONTINUE|1400")},
      {"continuable mark", reply(CONTINUABLE_MARK, FLAG_ACK, "CONTINUE|1400")},
      {"no offset", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "CONTINUE|")},
      {"no bar", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "CONTINUE")},
      {"other operation", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "UPLOAD|1400")},
      {"lower case", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "continue|1400")},
      {"leading zero", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "CONTINUE|01400")},
      {"sign", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "CONTINUE|+1400")},
      {"negative", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "CONTINUE|-1")},
      {"space", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "CONTINUE| 1400")},
      {"trailing space", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "CONTINUE|1400 ")},
      {"trailing field", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "CONTINUE|1400|")},
      {"exponent", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "CONTINUE|1e3")},
      {"overflow", reply(HANDSHAKE_ACK_NUMBER, FLAG_ACK, "CONTINUE|18446744073709551616")},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    const auto p = parse_packet(bytes);
    // Every case has to parse as a packet first, which shows that the refusal comes from
    // continue_acceptance and not from damaged framing.
    ASSERT_TRUE(p);
    EXPECT_FALSE(continue_acceptance(view(*p)));
  }
}

// A continuation of a plain upload's bytes: the acceptance carries their SHA-256 after the
// offset, before any nonce; a client that finds them foreign declares its source again as
// RESTART, which the server tells from CONTINUE.
TEST(ContinueAcceptanceGrammar, CarriesThePrefixDigestBeforeAnyNonce) {
  Sha256 hash;
  hash.update(as_bytes("el comienzo"));
  const Sha256Digest prefix = hash.finish();
  // Eight bytes are written as sixteen hex digits, "01020304050607ff". The small values show that
  // leading zeros are kept, and 0xff that the high bit does no harm.
  const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 0xff};
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::optional<Nonce> nonce;
    bool sealing;
    std::optional<Sha256Digest> prefix;
    std::string text;  // the payload, exactly
  };
  const std::string hex = to_hex(prefix);
  // The fields after the offset are optional, and their length tells them apart: 64 hex digits are
  // the prefix digest, 16 are the nonce. Sealing changes the keyword to SCONTINUE and adds no
  // field, so it can appear with a prefix and no nonce.
  const Case cases[] = {
      {"older form, no prefix", 2800, std::nullopt, false, std::nullopt, "CONTINUE|2800"},
      {"older form with a nonce", 0, nonce, true, std::nullopt, "SCONTINUE|0|01020304050607ff"},
      {"prefix", 2800, std::nullopt, false, prefix, "CONTINUE|2800|" + hex},
      {"prefix, sealing", 1400, std::nullopt, true, prefix, "SCONTINUE|1400|" + hex},
      {"prefix and nonce", 1400, nonce, true, prefix,
       "SCONTINUE|1400|" + hex + "|01020304050607ff"},
      // 16 digits of an offset are an offset, not a nonce.
      {"long offset", 1234567890123456, std::nullopt, false, std::nullopt,
       "CONTINUE|1234567890123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = parse_packet(create_continue_ack(c.offset, 4096, c.nonce, c.sealing, c.prefix));
    ASSERT_TRUE(p);
    EXPECT_EQ(as_text(p->payload), c.text);
    const auto got = continue_acceptance(view(*p));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->offset, c.offset);
    EXPECT_EQ(got->nonce, c.nonce);
    EXPECT_EQ(got->sealing, c.sealing);
    EXPECT_EQ(got->prefix, c.prefix);
    // The same window is expected whichever optional fields are present, since none of them may
    // disturb where it is carried.
    EXPECT_EQ(got->window, std::optional<std::size_t>(4096));
  }
  // Upper-case digits are refused here although a continuation request accepts them. Order and
  // number count too: the nonce may only follow the prefix, and neither a second prefix nor an
  // empty trailing field is let through.
  const std::string bad[] = {
      "CONTINUE|1400|" + hex.substr(1),               // 63 digits
      "CONTINUE|1400|" + hex + "0",                   // 65 digits
      "CONTINUE|1400|" + hex.substr(1) + "g",         // not hex
      "CONTINUE|1400|" + hex.substr(1) + "A",         // upper case: not how a server spells it
      "CONTINUE|1400|" + hex + "|",                   // an empty field after it
      "CONTINUE|1400|" + hex + "|0102030405060708|",  // a field after the nonce
      "CONTINUE|1400|0102030405060708|" + hex,        // nonce before the prefix
      "CONTINUE|1400|" + hex + "|" + hex,             // two prefixes
      "CONTINUE|1400|" + hex + "|01020304050607",     // a short nonce
      "CONTINUE||" + hex,                             // no offset
      "CONTINUE|01400|" + hex,                        // an offset with a leading zero
      "RESTART|1400|" + hex,                          // the request's word
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // Flags and ack number are those of a true acceptance, so the text alone must cause each
    // refusal.
    const auto p = parse_packet(build_packet(0, HANDSHAKE_ACK_NUMBER, FLAG_ACK, as_bytes(text)));
    ASSERT_TRUE(p);
    EXPECT_FALSE(continue_acceptance(view(*p)));
  }
}

// RESTART has the same fields as CONTINUE and goes through the same parser; the keyword comes back
// as from_start, and the rest of the request is read alike.
TEST(ContinueRequestGrammar, RestartIsAContinuationFromTheStart) {
  const FileClaim whole{5, Sha256().finish()};
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "not keyed");
    const auto p = parse_packet(create_continue_request("a|b", "sr", whole, keyed, true));
    ASSERT_TRUE(p && is_handshake(*p));
    EXPECT_EQ(is_keyed_handshake(view(*p)), keyed);
    // The expected text is the same for both values of keyed, so the keyed mark must lie outside
    // the payload.
    EXPECT_EQ(as_text(p->payload), "RESTART|5|" + kEmptyDigest + "|sr|a|b");
    const auto got = parse_continue_request(p->payload);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->from_start);
    EXPECT_EQ(got->request.filename, "a|b");
    EXPECT_EQ(got->whole, whole);
    // The ordinary handshake parser must not take RESTART for an upload, just as it refuses
    // CONTINUE.
    EXPECT_FALSE(parse_handshake(p->payload).request);
  }
  const auto continued =
      parse_continue_request(parse_packet(create_continue_request("a", "sr", whole))->payload);
  ASSERT_TRUE(continued);
  EXPECT_FALSE(continued->from_start);
  EXPECT_FALSE(parse_continue_request(as_bytes("restart|5|" + kEmptyDigest + "|sr|a")));
  EXPECT_FALSE(parse_continue_request(as_bytes("RESTART|5|" + kEmptyDigest + "|sr")));
}

TEST(ContinuableRefusal, CarriesItsMarkInAnError) {
  const auto marked = parse_packet(create_continuable_refusal("Archivo en uso"));
  ASSERT_TRUE(marked);
  EXPECT_TRUE(is_error(*marked));
  // The mark sits in the ack field and the text is left as it was, so the reason can be read
  // without knowing about continuations.
  EXPECT_EQ(marked->ack, CONTINUABLE_MARK);
  EXPECT_EQ(as_text(marked->payload), "Archivo en uso");
  EXPECT_TRUE(is_continuable_refusal(view(*marked)));
  // The same text as a plain refusal, or the mark on anything but an ERROR, says nothing.
  for (const Bytes& other : {create_error_packet("Archivo en uso"),
                             build_packet(0, CONTINUABLE_MARK, FLAG_ACK, as_bytes("Archivo"))}) {
    const auto p = parse_packet(other);
    ASSERT_TRUE(p);
    EXPECT_FALSE(is_continuable_refusal(view(*p)));
  }
}

// =============================================================================================
// A hash taken up where a saved state left it, in this process or another

TEST(Sha256State, ARestoredHashEndsWithTheDigestOfTheWhole) {
  // Three MiB and 4217 bytes. The furthest save point is 3 MiB + 5 and up to 4200 bytes are fed
  // after it, ending at 3 MiB + 4205, so there is always data enough for the whole step.
  const Bytes data = pattern_bytes((std::size_t{3} << 20) + 4217, 5);
  // The reference: a fresh hash fed the first n bytes in one go, with no save or restore on its
  // way.
  const auto digest_of = [&](std::size_t n) {
    Sha256 hash;
    hash.update(ByteView(data).first(n));
    return hash.finish();
  };
  // Empty, within the first block, at and around its edge, three packets' payloads, and a
  // few megabytes in.
  for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                               std::size_t{65}, 3 * MAX_PAYLOAD, (std::size_t{3} << 20) + 5}) {
    SCOPED_TRACE(at);
    Sha256 before;
    before.update(ByteView(data).first(at));
    ASSERT_EQ(before.fed(), at);
    const Sha256::State state = before.save();
    std::optional<Sha256> restored = Sha256::restore(state, at);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->fed(), at);
    // Saving straight after a restore must give back the identical state, so a transfer can be
    // interrupted again and again without its state drifting.
    EXPECT_EQ(restored->save(), state);
    // Restores a second time because finish() ends a hash; the one in `restored` is still needed
    // for the bytes that follow.
    EXPECT_EQ(Sha256::restore(state, at)->finish(), digest_of(at)) << "nothing more fed";

    // The rest in uneven pieces, so that the block left pending at the save is filled first.
    const std::size_t end = std::min(data.size(), at + 4200);
    // The first piece is a single byte. With 63 bytes fed before the save it completes the 64-byte
    // block; with 64 it opens a new one; with 65 it joins the one byte already pending.
    const std::size_t middle = std::min(end, at + 1);
    restored->update(ByteView(data).subspan(at, middle - at));
    restored->update(ByteView(data).subspan(middle, end - middle));
    EXPECT_EQ(restored->fed(), end);
    EXPECT_EQ(restored->finish(), digest_of(end));
    // The hash that was saved goes on unchanged by the save.
    before.update(ByteView(data).subspan(at, end - at));
    EXPECT_EQ(before.finish(), digest_of(end));
  }
}

TEST(Sha256State, RestoreRefusesAStateOfAnotherLength) {
  Sha256 hash;
  hash.update(pattern_bytes(100));
  const Sha256::State state = hash.save();
  // The untouched pair has to be accepted first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(Sha256::restore(state, 100));
  // The counts follow the eight chaining words: the bit count's low and high words, then the
  // bytes of the block not yet compressed; 100 bytes are 800 bits with 36 pending.
  const auto with_word = [&](std::size_t at, std::uint32_t value) {
    Sha256::State changed = state;
    for (std::size_t i = 0; i < 4; ++i) {
      // Writes the word with its high byte first: 801 is 0x00000321, so the four bytes become 00,
      // 00, 03, 21. The offsets used below follow from eight chaining words of four bytes: 32 and
      // 36 for the bit count, 40 for the pending bytes.
      changed[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
    return changed;
  };
  struct Case {
    const char* what;
    Sha256::State state;
    std::uint64_t fed;
  };
  // Several cases agree with the state in part. 164 bytes also leave 36 pending (164 - 128), but
  // make 1312 bits instead of 800. 2^29 more bytes add 2^32 bits, which only the high word shows.
  // 2^61 more add 2^64 bits, which vanish from both words, so the byte count itself needs a limit.
  // The last case has counts that fit zero bytes, and only its chaining words give it away.
  const Case cases[] = {
      {"one byte fewer", state, 99},
      {"one byte more", state, 101},
      {"nothing fed", state, 0},
      {"a block more: the same bytes pending", state, 164},
      {"2^29 bytes more: the same low word of bits", state, 100 + (std::uint64_t{1} << 29)},
      {"2^61 bytes more: the same bits modulo 2^64", state, 100 + (std::uint64_t{1} << 61)},
      {"the most there is", state, UINT64_MAX},
      {"low word of bits changed", with_word(32, 801), 100},
      {"high word of bits changed", with_word(36, 1), 100},
      {"pending bytes changed", with_word(40, 35), 100},
      {"pending bytes beyond a block", with_word(40, 100), 100},
      {"a fresh hash's state", Sha256().save(), 100},
      {"words that are not the starting ones, before a whole block", Sha256::State{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Sha256::restore(c.state, c.fed));
  }
}

// =============================================================================================
// Sending halves, verifying

class VerifiedSender : public ::testing::TestWithParam<std::string> {
 protected:
  // The engine reads time from the same fake clock that drives the hook, so running out of
  // attempts costs no real waiting.
  VerifiedSender() : engine(make_engine(GetParam())) { engine->set_clock(clock.clock()); }
  // The payload comes from the list; no file called "unused" is created. The call runs the
  // transfer to its end, so a test must queue all the peer's replies with net.deliver before it.
  void send(const ChunkList& list) {
    SendSettings settings;
    settings.verify_with_receiver = true;
    engine->send_file("unused", "remote.bin", peer.endpoint(), sock, &list, net.hook(), settings);
  }
  // Queues the acknowledgements for packets 0 to count - 1 in order. What a test delivers
  // afterwards comes after them, and so meets the close.
  void ack_each(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      net.deliver(create_ack_packet(i), peer.address(), 0.001);
    }
  }

  // The order of these members matters: the hook is built from the clock and must follow it, and
  // the engine, declared last, is destroyed before the clock, hook and socket it works with.
  FakeClock clock;
  ScriptedHook net{clock};
  LoopbackPeer peer;
  UdpSocket sock;
  std::unique_ptr<CommonMembers> engine;
};

// Four packets are the least that show the numbering well: 2 and 3 would be 0 and 1 again with
// one-bit numbers. The mark travels in the ack field of each DATA packet.
TEST_P(VerifiedSender, MarksAndNumbersDataWith16BitsAndClaimsTheFileInTheFin) {
  const ChunkList list = chunks_of({1400, 1400, 1400, 7});
  const FileClaim claim = claim_of(list);
  ack_each(4);
  net.deliver(create_claim_confirmation(claim), peer.address(), 0.001);
  send(list);

  const auto sent = peer.drain(5);
  ASSERT_EQ(sent.size(), 5u);
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(wire(sent[i]), build_packet(i, VERIFIED_DATA_MARK, FLAG_DATA, list[i].payload));
  }
  EXPECT_EQ(wire(sent[4]), create_claim_fin(claim));
  EXPECT_EQ(engine->send_report().claim, claim);
  EXPECT_TRUE(engine->send_report().confirmed);
}

TEST_P(VerifiedSender, NoStaleAckOrWrongConfirmationEndsTheClose) {
  const ChunkList list = chunks_of({10});
  const FileClaim claim = claim_of(list);
  ack_each(1);
  // Within the first FIN's wait: a late DATA ACK, a plain ACK of the FIN, a confirmation of
  // another file; none of them ends the close or spends the attempt.
  net.deliver(create_ack_packet(0), peer.address(), 0.01);
  net.deliver(create_ack_packet(FIN_ACK_NUMBER), peer.address(), 0.01);
  // The size is right and only the digest differs, so a check of the size alone would wrongly end
  // the close here.
  net.deliver(create_claim_confirmation({claim.size, Sha256Digest{}}), peer.address(), 0.01);
  net.deliver(create_claim_confirmation(claim), peer.address(), 0.01);
  send(list);

  const auto sent = peer.drain(2);
  // One DATA packet and one FIN. A second FIN would mean that a stray reply had used up the
  // attempt.
  ASSERT_EQ(sent.size(), 2u) << "one FIN: nothing but the confirmation answered it";
  EXPECT_TRUE(engine->send_report().confirmed);
  // The late DATA ACK, the plain ACK of the FIN and the confirmation with the wrong digest, each
  // counted once.
  EXPECT_EQ(engine->stats().dropped_unexpected, 3u);
}

// The data is acknowledged but the FIN never is. With verification on, silence at the close is a
// failure and throws UnconfirmedError, whereas a plain transfer whose FIN goes unanswered returns
// normally.
TEST_P(VerifiedSender, CloseWithoutConfirmationFailsAfterEveryAttempt) {
  ack_each(1);
  EXPECT_THROW(send(chunks_of({10})), UnconfirmedError);
  std::size_t fins = 0;
  // Leaves room for the one DATA packet as well as the FINs, then counts by flag so that the DATA
  // packet does not enter the total.
  for (const Packet& p : peer.drain(1 + MAX_RETRIES, 2.0)) fins += is_fin(p) ? 1 : 0;
  EXPECT_EQ(fins, static_cast<std::size_t>(MAX_RETRIES));
  EXPECT_FALSE(engine->send_report().confirmed);
}

TEST_P(VerifiedSender, AnErrorFromTheReceiverEndsTheSendWithItsTextMadePrintable) {
  // The text ends in an escape sequence that clears a terminal's screen. Whoever prints the
  // exception must not pass it on to the terminal.
  net.deliver(create_error_packet("disco lleno\x1b[2J"), peer.address(), 0.01);
  try {
    send(chunks_of({10, 10}));
    FAIL() << "no ServerError";
  } catch (const ServerError& e) {
    EXPECT_EQ(std::string(e.what()).find('\x1b'), std::string::npos);
    // rfind with position 0 only looks at the start, so this asks whether the message begins with
    // the receiver's words: making the text printable must not lose the readable part.
    EXPECT_EQ(std::string(e.what()).rfind("disco lleno", 0), 0u);
  }
  // Only the absence of a FIN is checked, not the number of DATA packets, since the engines may
  // differ in how many they have under way when the ERROR arrives.
  for (const Packet& p : peer.drain(0, 0.2)) EXPECT_FALSE(is_fin(p));
}

// The ACK for the only packet comes first, so the ERROR is met while the FIN waits for its answer.
// It must surface as ServerError at once and not as the UnconfirmedError that silence would bring.
TEST_P(VerifiedSender, AnErrorDuringTheCloseEndsItWithItsText) {
  ack_each(1);
  net.deliver(create_error_packet("el archivo no coincide"), peer.address(), 0.01);
  EXPECT_THROW(send(chunks_of({10})), ServerError);
}

INSTANTIATE_TEST_SUITE_P(Engines, VerifiedSender,
                         ::testing::Values("stop_and_wait", "selective_repeat"));

// Without the offer the packets stay the basic protocol's, and an ERROR is only a stray.
TEST(PlainSender, KeepsOneBitNumbersAPlainFinAndIgnoresErrors) {
  FakeClock clock;
  ScriptedHook net{clock};
  LoopbackPeer peer;
  UdpSocket sock;
  StopAndWait engine;
  engine.set_clock(clock.clock());
  const ChunkList list = chunks_of({5, 5, 5});
  // The replies in order: ACK 0 for the first packet, an ERROR to be passed over, ACK 1 and ACK 0
  // for the next two, and a last ACK 0 that answers the FIN.
  net.deliver(create_ack_packet(0), peer.address(), 0.001);
  net.deliver(create_error_packet("ignorado"), peer.address(), 0.001);
  net.deliver(create_ack_packet(1), peer.address(), 0.001);
  net.deliver(create_ack_packet(0), peer.address(), 0.001);
  net.deliver(create_ack_packet(0), peer.address(), 0.001);
  // No settings are passed, which leaves verification off; that is what keeps the basic numbering
  // and the plain FIN.
  engine.send_file("unused", "remote.bin", peer.endpoint(), sock, &list, net.hook());
  const auto sent = peer.drain(4);
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(wire(sent[i]), create_data_packet(i % 2, list[i].payload));
  EXPECT_EQ(wire(sent[3]), create_fin_packet());
  // Without verification the report holds no claim at all, so its absence tells a plain transfer
  // from a verified one that went unconfirmed.
  EXPECT_FALSE(engine.send_report().claim);
}

// =============================================================================================
// Replies queued before a transmission cannot answer it (every peer)

class QueuedReplies : public ::testing::TestWithParam<std::string> {
 protected:
  QueuedReplies() : engine(make_engine(GetParam())) {
    // Binds to the loopback address with port 0, so the system picks a free port. It has to happen
    // before the send, because the peer needs an address to write to while the engine has not yet
    // transmitted anything.
    sock.bind(SocketAddress{0x7F000001u, 0});
    // These tests use real time and no hook, so each unanswered attempt waits out a true timeout.
    shorten_timeout(*engine);
  }
  // A datagram from the peer, waiting in the engine's socket before the call starts.
  void queue_from_peer(const Bytes& packet) { peer.socket().send_to(sock.local_address(), packet); }

  LoopbackPeer peer;
  UdpSocket sock;
  std::unique_ptr<CommonMembers> engine;
};

// With no chunks the FIN is the first thing sent, and ACK 0 is just what would close a plain
// transfer. Only the moment of its arrival, before the FIN went out, makes it worthless.
TEST_P(QueuedReplies, AnAckAlreadyWaitingDoesNotCloseTheTransfer) {
  queue_from_peer(create_ack_packet(0));
  const ChunkList empty;
  engine->send_file("unused", "remote.bin", peer.endpoint(), sock, &empty);
  // The close ran all its attempts, unanswered: the stale ACK counted for none of them.
  std::size_t fins = 0;
  for (const Packet& p : peer.drain(MAX_RETRIES, 2.0)) fins += is_fin(p) ? 1 : 0;
  EXPECT_EQ(fins, static_cast<std::size_t>(MAX_RETRIES));
  // Counted as stale and not as unexpected: its number was right, but it was already waiting
  // before the transmission.
  EXPECT_EQ(engine->stats().dropped_stale, 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, QueuedReplies,
                         ::testing::Values("stop_and_wait", "selective_repeat"));

// The same rule for data: ACK 0 has the very number the first packet waits for. Were it counted,
// the packet would pass as delivered though nobody received it, and DeliveryError would not be
// thrown.
TEST(QueuedRepliesSnw, AnAckAlreadyWaitingDoesNotDeliverTheFirstPacket) {
  LoopbackPeer peer;
  UdpSocket sock;
  sock.bind(SocketAddress{0x7F000001u, 0});
  StopAndWait engine;
  shorten_timeout(engine);
  peer.socket().send_to(sock.local_address(), create_ack_packet(0));
  const ChunkList list = chunks_of({10});
  EXPECT_THROW(engine.send_file("unused", "remote.bin", peer.endpoint(), sock, &list),
               DeliveryError);
  EXPECT_EQ(engine.stats().dropped_stale, 1u);
}

// =============================================================================================
// Stop-and-wait receiving half

class SnwReceiverModes : public ::testing::Test {
 protected:
  SnwReceiverModes() { engine.set_clock(clock.clock()); }
  // Handles the whole transfer in one call, so the sender's packets must all be queued beforehand.
  ReceiveOutcome receive() { return engine.receive_file(out, sock, peer.endpoint(), net.hook()); }
  void from_sender(const Bytes& bytes) { net.deliver(bytes, peer.address(), 0.001); }
  void data(std::uint16_t seq, std::string_view payload, bool marked) {
    // The mark goes in the ack field, which is 0 for an unmarked sender; the receiver has nothing
    // else here to tell the two numberings apart.
    from_sender(build_packet(seq, marked ? VERIFIED_DATA_MARK : 0, FLAG_DATA, as_bytes(payload)));
  }
  std::string written() const {
    const Bytes b = read_file(out);
    // Copies the text into a string of its own, because the bytes it is taken from are local and
    // end with the function.
    return std::string(as_text(b));
  }

  FakeClock clock;
  ScriptedHook net{clock};
  LoopbackPeer peer;
  UdpSocket sock;
  TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  std::string out = dir.file("out.bin");
  StopAndWait engine;
};

// Six packets come in and five replies go out: ACKs 0, 1, 1 and 2, then the confirmation. The
// unmarked packet draws no reply. Were it taken for a repeat of packet 0, a further ACK would show
// up in the list.
TEST_F(SnwReceiverModes, MarkedSenderIsNumberedWith16BitsAndConfirmedAgainstItsClaim) {
  const std::string text = "uno-dos-tres";
  data(0, "uno", true);
  data(1, "-dos", true);
  data(1, "-dos", true);  // its ACK was lost: acknowledged again, not written
  data(2, "-tres", true);
  data(0, "uno", false);  // unmarked: not this sender's numbering, dropped
  Sha256 hash;
  hash.update(as_bytes(text));
  const FileClaim claim{text.size(), hash.finish()};
  from_sender(create_claim_fin(claim));
  EXPECT_EQ(receive(), ReceiveOutcome::completed);
  EXPECT_EQ(written(), text);
  std::vector<int> acks;
  const auto sent = peer.drain(5);
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) acks.push_back(sent[i].ack);
  EXPECT_EQ(acks, (std::vector<int>{0, 1, 1, 2}));
  EXPECT_EQ(wire(sent[4]), create_claim_confirmation(claim));
}

TEST_F(SnwReceiverModes, ClaimThatDoesNotMatchIsRefusedWithAnError) {
  data(0, "abc", true);
  // The size is the true one, so the refusal rests on the digest alone.
  from_sender(create_claim_fin({3, Sha256Digest{}}));
  EXPECT_EQ(receive(), ReceiveOutcome::rejected);
  const auto sent = peer.drain(2);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(is_error(sent[1]));
  EXPECT_NE(as_text(sent[1].payload).find("SHA-256"), std::string::npos);
  // The outcome is told on both sides: the ERROR informs the sender, and failure_reason() keeps an
  // explanation for the receiver's own caller.
  EXPECT_NE(engine.failure_reason().find("no coincide"), std::string::npos);
}

// The mark commits the sender to a claim. The data arrived in full, but a plain FIN leaves nothing
// to check it against, so the receiver must not report it as completed.
TEST_F(SnwReceiverModes, MarkedSenderWithoutAClaimIsRefused) {
  data(0, "abc", true);
  from_sender(create_fin_packet());
  EXPECT_EQ(receive(), ReceiveOutcome::rejected);
}

// One-bit numbers cannot tell a repeat from a new packet, so a packet with an already accepted
// number is compared by content. After "aaa", "bbb" and "ccc" the receiver awaits 1; "aaa" and
// "ccc" under 0 match data it took before, while "zzz" matches none and shows that the sender has
// gone ahead.
TEST_F(SnwReceiverModes, OneBitRepeatWithOtherDataMeansTheEndsLostStep) {
  data(0, "aaa", false);
  data(1, "bbb", false);
  data(0, "ccc", false);
  data(0, "aaa", false);  // a late copy of an older packet under 0: harmless, re-acknowledged
  data(0, "ccc", false);  // the repeat of the last one: harmless
  data(0, "zzz", false);  // never accepted under 0: the sender moved on without us
  from_sender(create_fin_packet());
  EXPECT_EQ(receive(), ReceiveOutcome::rejected);
  EXPECT_EQ(written(), "aaabbbccc");
  const auto sent = peer.drain(6);
  ASSERT_EQ(sent.size(), 6u);
  // Three ACKs for accepted packets and two for harmless repeats; the sixth reply is the ERROR.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(is_ack(sent[i])) << i;
  ASSERT_TRUE(is_error(sent[5]));
  EXPECT_NE(as_text(sent[5].payload).find("perdieron el paso"), std::string::npos);
}

// The receiver awaits 0 and has accepted nothing yet, so there is no earlier data to compare with.
// The unknown content under 1 must not be read as lost step here: it is not written, and the plain
// FIN completes an empty file.
TEST_F(SnwReceiverModes, FirstPacketNumberedOneIsStillOnlyADuplicate) {
  data(1, "xxx", false);
  from_sender(create_fin_packet());
  EXPECT_EQ(receive(), ReceiveOutcome::completed);
  EXPECT_EQ(written(), "");
}

// =============================================================================================
// Selective-repeat receiving half

TEST(SrReceiverModes, MarkedSenderIsConfirmedOrRefusedAgainstItsClaim) {
  // Everything is built anew in each round, so no packet, statistic or hash of the first transfer
  // can reach the second.
  for (const bool good : {true, false}) {
    FakeClock clock;
    ScriptedHook net{clock};
    LoopbackPeer peer;
    UdpSocket sock;
    TempDir dir;
    SelectiveRepeat engine;
    engine.set_clock(clock.clock());
    // Packet 1 arrives before packet 0. "def" has to be held back until "abc" is there, and the
    // hash must follow the order of the file, not of arrival, or the good claim for "abcdef" would
    // fail.
    net.deliver(build_packet(1, VERIFIED_DATA_MARK, FLAG_DATA, as_bytes("def")), peer.address());
    net.deliver(build_packet(0, VERIFIED_DATA_MARK, FLAG_DATA, as_bytes("abc")), peer.address());
    Sha256 hash;
    hash.update(as_bytes(good ? "abcdef" : "abcdeX"));
    // Both claims say 6 bytes, so the bad one differs from the received data only in its digest.
    const FileClaim claim{6, hash.finish()};
    net.deliver(create_claim_fin(claim), peer.address());
    EXPECT_EQ(engine.receive_file(dir.file("o"), sock, peer.endpoint(), net.hook()),
              good ? ReceiveOutcome::completed : ReceiveOutcome::rejected);
    const auto sent = peer.drain(3);
    // One ACK for each of the two packets, then the answer to the FIN.
    ASSERT_EQ(sent.size(), 3u);
    if (good) {
      EXPECT_EQ(wire(sent[2]), create_claim_confirmation(claim));
    } else {
      EXPECT_TRUE(is_error(sent[2]));
    }
  }
}

}  // namespace
}  // namespace upload
