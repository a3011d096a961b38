// Keyed uploads in process: the HMAC and its comparison, the key file and what it refuses, the
// words that carry the mark, the nonce and the MAC, and a sender that signs its claim.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engines/get_protocol.hpp"
#include "machines/paced_sender.hpp"
#include "machines/selective_repeat_sender.hpp"
#include "machines/stop_and_wait_sender.hpp"
#include "seal/mac.hpp"
#include "seal/random.hpp"
#include "seal/secret_key.hpp"
#include "seal/sha256.hpp"
#include "support/files.hpp"
#include "support/machine_feed.hpp"
#include "support/temp_dir.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::TempDir;

// Takes only packets that parse, as the result is dereferenced without a test; malformed cases
// below are bad in their text, not in their framing.
PacketView view_of(const Bytes& packet) { return *parse_packet_view(packet); }

TEST(Hmac, MatchesTheKnownAnswerAndComparesWhole) {
  // The second known-answer case of HMAC-SHA256's published test vectors.
  const Mac mac = hmac_sha256(as_bytes("Jefe"), "what do ya want for nothing?");
  // The key has 4 bytes, under SHA-256's 64-byte block, so this answer covers a padded key and not
  // one long enough to be hashed first.
  EXPECT_EQ(to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Mac other = mac;
  EXPECT_TRUE(same_mac(mac, other));
  // One bit is flipped in the first, a middle and the last of the 32 bytes, so a comparison that
  // skips either end is caught.
  for (const std::size_t at : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
    // Starts again from the true MAC, so that each round differs in one byte only.
    other = mac;
    other[at] ^= 1;
    EXPECT_FALSE(same_mac(mac, other)) << at;
  }
  // Both arrays start as zeros, so a fill_random that wrote nothing would leave them equal and
  // fail the check.
  std::array<std::uint8_t, 16> a{};
  std::array<std::uint8_t, 16> b{};
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b) << "two draws of 128 random bits";
}

// `accepted` decides which of the last two fields is read: `key` after a successful load,
// `refusal` after a throw. The unused one is left empty in the table.
struct KeyFileCase {
  const char* name;
  std::string content;
  mode_t mode;
  bool accepted;
  std::string key;  // what the key holds when accepted
  std::string refusal;
};

class KeyFile : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFile, IsTakenOnlyWhenItsOwnerAloneMayReadIt) {
  const KeyFileCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("key");
  testing::write_file(path, as_bytes(c.content));
  // Set once the content is in place, because a 0400 file cannot be opened for writing by an
  // ordinary owner, and explicitly, so the umask has no say in the mode.
  ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
  if (c.accepted) {
    const SecretKey key = SecretKey::load(path);
    EXPECT_EQ(std::string(as_text(key.bytes())), c.key);
    return;
  }
  try {
    (void)SecretKey::load(path);
    ADD_FAILURE() << "accepted";
  } catch (const KeyFileError& e) {
    // The whole message is compared, so a file refused for another reason than the row's fails
    // too.
    EXPECT_EQ(std::string(e.what()), "el archivo de clave '" + path + "' " + c.refusal);
    EXPECT_EQ(std::string(e.what()).find(c.content.empty() ? "\x01" : c.content), std::string::npos)
        << "the message never holds the key";
  }
}

// The accepted rows fix how the content is trimmed: "secreto\r\n" loses both characters, while
// "sec\nreto\n\n" loses only its last one. The refused modes open one permission each to group or
// others. The name function supplies each test's suffix, which googletest requires to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, KeyFile,
    ::testing::Values(
        KeyFileCase{"owner_only", "secreto", 0600, true, "secreto", ""},
        KeyFileCase{"read_only_owner", "secreto\n", 0400, true, "secreto", ""},
        KeyFileCase{"crlf", "secreto\r\n", 0600, true, "secreto", ""},
        KeyFileCase{"only_the_last_break", "sec\nreto\n\n", 0600, true, "sec\nreto\n", ""},
        KeyFileCase{"group_reads", "secreto", 0640, false, "",
                    "es accesible para otros usuarios (sus permisos deben ser 600 o 400)"},
        KeyFileCase{"others_read", "secreto", 0604, false, "",
                    "es accesible para otros usuarios (sus permisos deben ser 600 o 400)"},
        KeyFileCase{"group_writes", "secreto", 0620, false, "",
                    "es accesible para otros usuarios (sus permisos deben ser 600 o 400)"},
        KeyFileCase{"empty", "", 0600, false, "", "está vacío"},
        KeyFileCase{"only_a_break", "\n", 0600, false, "", "está vacío"},
        KeyFileCase{"too_large", std::string(SecretKey::MAX_SIZE + 1, 'k'), 0600, false, "",
                    "ocupa más de 4096 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyFileOther, AMissingFileOrADirectoryIsRefused) {
  TempDir dir;
  EXPECT_THROW((void)SecretKey::load(dir.file("missing")), KeyFileError);
  ::chmod(dir.path().c_str(), 0700);
  // The mode of 0700 gives others no access, which leaves the file type as the only ground for
  // refusal.
  try {
    (void)SecretKey::load(dir.path());
    ADD_FAILURE() << "a directory accepted";
  } catch (const KeyFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "el archivo de clave '" + dir.path() + "' no es un archivo regular");
  }
}

TEST(KeyedWords, CarryTheMarkTheNonceAndTheMac) {
  const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 0xFF};
  // The mark rides in the header; the text is the plain request's.
  const Bytes plain = create_upload_handshake("f.bin", "sr");
  const Bytes keyed = create_upload_handshake("f.bin", "sr", true);
  EXPECT_FALSE(is_keyed_handshake(view_of(plain)));
  EXPECT_TRUE(is_keyed_handshake(view_of(keyed)));
  EXPECT_EQ(as_text(view_of(keyed).payload), as_text(view_of(plain).payload));
  // Size and digest need not agree, since nothing here hashes a file; the claim is only written
  // and read back.
  const FileClaim whole{3000, Sha256().finish()};
  EXPECT_TRUE(is_keyed_handshake(view_of(create_continue_request("f.bin", "sr", whole, true))));
  EXPECT_FALSE(is_keyed_handshake(view_of(create_continue_request("f.bin", "sr", whole))));

  // The nonce follows the offer, and the acceptance stays within a short request's allowance.
  const Bytes offer = create_handshake_ack(true, 4096, true, nonce);
  // Eight bytes become 16 lower case digits after the separator. Neither the window nor any other
  // number appears in this text, so they are read from elsewhere in the packet.
  EXPECT_EQ(as_text(view_of(offer).payload), "VERIFY2|01020304050607ff");
  const auto read = verify_offer(view_of(offer));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->nonce, nonce);
  EXPECT_TRUE(read->continuation);
  EXPECT_EQ(read->window, 4096u);
  // The offer's text takes 24 characters, 8 for "VERIFY2|" and 16 for the nonce. The bound is set
  // against a request with a one-letter name and an empty second word.
  EXPECT_LE(offer.size(), create_upload_handshake("x", "").size() + 24);
  EXPECT_FALSE(verify_offer(view_of(create_handshake_ack(true)))->nonce);

  const auto accepted = continue_acceptance(view_of(create_continue_ack(2800, 4096, nonce)));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->offset, 2800u);
  EXPECT_EQ(accepted->nonce, nonce);
  EXPECT_FALSE(continue_acceptance(view_of(create_continue_ack(2800)))->nonce);

  // The MAC follows the claim; the claim reads the same with or without it.
  const Mac mac = hmac_sha256(as_bytes("k"), mac_message(nonce, "f.bin", whole));
  const Bytes fin = create_claim_fin(whole, mac);
  EXPECT_EQ(parse_claim(view_of(fin)), whole);
  EXPECT_EQ(parse_claim_mac(view_of(fin)), mac);
  // A bare claim has no MAC to return, which is how a receiver tells an unsigned FIN from a signed
  // one.
  EXPECT_FALSE(parse_claim_mac(view_of(create_claim_fin(whole))));
}

TEST(KeyedWords, MalformedNoncesAndMacsAreRefused) {
  // The nonce must be exactly 16 lower case hex digits with nothing after it, behind a known word;
  // each text breaks one of these rules and gets no offer at all.
  const char* offers[] = {"VERIFY2|",
                          "VERIFY2|0102",
                          "VERIFY2|010203040506070g",
                          "VERIFY2|0102030405060708|00",
                          "VERIFY5|0102030405060708",
                          "VERIFY2|01020304050607FF"};
  for (const char* text : offers) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(verify_offer(view_of(build_packet(0, 0xFFFF, FLAG_ACK, as_bytes(text)))));
  }
  const char* acceptances[] = {"CONTINUE|1400|", "CONTINUE|1400|01",
                               "CONTINUE|1400|0102030405060708|1"};
  for (const char* text : acceptances) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(continue_acceptance(view_of(build_packet(0, 0xFFFF, FLAG_ACK, as_bytes(text)))));
  }
  const std::string claim = claim_text({3000, Sha256().finish()});
  // A MAC is 32 bytes, so 64 hex digits: these tails have none, 63, 64 that are not hex, and 64
  // followed by a separator. Both parsers refuse each one, so a damaged MAC also voids the claim
  // before it, unlike an absent one.
  for (const std::string& text :
       {claim + "|", claim + "|" + std::string(63, 'a'), claim + "|" + std::string(64, 'g'),
        claim + "|" + std::string(64, 'a') + "|"}) {
    SCOPED_TRACE(text);
    const Bytes fin = build_packet(0, 0, FLAG_FIN, as_bytes(text));
    EXPECT_FALSE(parse_claim(view_of(fin)));
    EXPECT_FALSE(parse_claim_mac(view_of(fin)));
  }
}

// Each variant changes one input by the least amount: the nonce's last byte from 8 to 9, one
// letter of the name, the size by one, one bit of the digest. If the message left any of them out,
// one MAC would serve for two different uploads.
TEST(KeyedWords, TheMacCoversTheNonceTheNameAndTheClaim) {
  const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8};
  const FileClaim claim{3000, Sha256().finish()};
  const std::string base = mac_message(nonce, "f.bin", claim);
  Nonce other_nonce = nonce;
  other_nonce[7] = 9;
  FileClaim other_size = claim;
  other_size.size = 3001;
  FileClaim other_digest = claim;
  other_digest.digest[0] ^= 1;
  for (const std::string& other :
       {mac_message(other_nonce, "f.bin", claim), mac_message(nonce, "g.bin", claim),
        mac_message(nonce, "f.bin", other_size), mac_message(nonce, "f.bin", other_digest)}) {
    EXPECT_NE(other, base);
  }
}

// A verified sender with a signer closes with the claim and its signature; one whose receiver
// does not verify signs nothing.
TEST(SignedClaim, TheFinCarriesTheSignatureOfItsClaim) {
  const FileClaim whole{1400, Sha256().finish()};
  // The signed text is arbitrary: the senders must pass on whatever the signer returns, not work
  // out a MAC themselves.
  const Mac mac = hmac_sha256(as_bytes("k"), "anything");
  // The signer checks that it is handed the claim unchanged. It captures `mac` by reference, so
  // `mac` has to outlive the senders that hold these terms.
  const ClaimTerms terms{whole, [&](const FileClaim& c) {
                           EXPECT_EQ(c, whole);
                           return mac;
                         }};
  // With no chunks to send or wait for, the first poll yields the FIN at once. The claim still
  // says 1400 bytes, as it comes from the terms and not from this list.
  const ChunkList empty;
  const SocketAddress peer{0x7F000001, 9};
  for (const bool verified : {true, false}) {
    SCOPED_TRACE(verified);
    const auto context = make_context(EngineKind::selective_repeat, false);
    SelectiveRepeatSender sr(*context, peer, empty, verified, nullptr, terms);
    StopAndWaitSender snw(*context, peer, empty, verified, nullptr, terms);
    std::vector<Bytes> fins;
    // The casts give both pointers one type, without which the braced list could not be deduced.
    for (Machine* m : {static_cast<Machine*>(&sr), static_cast<Machine*>(&snw)}) {
      const auto sent = testing::poll_all(*m, 0.0);
      ASSERT_EQ(sent.size(), 1u);
      fins.push_back(sent[0].bytes);
    }
    // PacedSender takes no `verified` argument and is expected to send a signed claim, so it joins
    // only the verified round.
    if (verified) {
      PacedSender paced(*context, peer, empty, 64, nullptr, 0.0, terms);
      // at() throws if nothing was sent, which fails the test instead of reading past the end.
      fins.push_back(testing::poll_all(paced, 0.0).at(0).bytes);
    }
    for (const Bytes& fin : fins) {
      // Whole packets are compared: the signed claim when verified, else a plain FIN with neither
      // claim nor MAC, even though the terms were supplied.
      EXPECT_EQ(fin, verified ? create_claim_fin(whole, mac) : create_fin_packet());
    }
  }
}

}  // namespace
}  // namespace upload
