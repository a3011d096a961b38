// Keyed uploads in process: the key file and what it refuses, and the words that carry the key's
// mark and the acceptance's nonce (a keyed server's token).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "seal/secret_key.hpp"
#include "seal/sha256.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::TempDir;

// Dereferences the parse result unchecked, so callers must pass a packet that parses as a whole;
// tests of bad text therefore wrap it in a well-formed packet.
PacketView view_of(const Bytes& packet) { return *parse_packet_view(packet); }

// One row of the table. An accepted row is judged by `key` alone; a refused one by `refusal`, the
// tail of the message after the quoted path.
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
  // The mode is set after the write, since 0400 would bar writing, and by chmod because the umask
  // does not alter what chmod sets.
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
    EXPECT_EQ(std::string(e.what()), "el archivo de clave '" + path + "' " + c.refusal);
    // find("") matches at position 0 of any string, so an empty content would fail this check; a
    // byte the message has no use for stands in for it.
    EXPECT_EQ(std::string(e.what()).find(c.content.empty() ? "\x01" : c.content), std::string::npos)
        << "the message never holds the key";
  }
}

// One final line break, "\n" or "\r\n", is dropped and no more: "sec\nreto\n\n" keeps its first
// trailing "\n". The emptiness rule applies after that, so a lone "\n" counts as empty. Each
// refused mode adds a single bit to 0600, and group write alone (0620) is enough. The last row is
// one byte over MAX_SIZE.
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
  // With the directory at 0700 the permission rule has nothing to object to, so the refusal must
  // come from the file type.
  try {
    (void)SecretKey::load(dir.path());
    ADD_FAILURE() << "a directory accepted";
  } catch (const KeyFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "el archivo de clave '" + dir.path() + "' no es un archivo regular");
  }
}

TEST(KeyedWords, CarryTheMarkAndTheNonce) {
  // The low bytes show that each is padded to two digits, and 0xFF that the hex is lower case.
  const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 0xFF};
  // The mark rides in the header; the text is the plain request's.
  const Bytes plain = create_upload_handshake("f.bin", "sr");
  const Bytes keyed = create_upload_handshake("f.bin", "sr", true);
  EXPECT_FALSE(is_keyed_handshake(view_of(plain)));
  EXPECT_TRUE(is_keyed_handshake(view_of(keyed)));
  EXPECT_EQ(as_text(view_of(keyed).payload), as_text(view_of(plain).payload));
  // The digest is that of no bytes and does not match a size of 3000; only the wording of the
  // claim matters here.
  const FileClaim whole{3000, Sha256().finish()};
  EXPECT_TRUE(is_keyed_handshake(view_of(create_continue_request("f.bin", "sr", whole, true))));
  EXPECT_FALSE(is_keyed_handshake(view_of(create_continue_request("f.bin", "sr", whole))));

  // The nonce follows the offer, and the acceptance stays within a short request's allowance.
  const Bytes offer = create_handshake_ack(true, 4096, true, nonce);
  // The text holds just the word and 8 bytes as 16 hex digits, so the window of 4096 read back
  // below travels outside it.
  EXPECT_EQ(as_text(view_of(offer).payload), "VERIFY2|01020304050607ff");
  const auto read = verify_offer(view_of(offer));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->nonce, nonce);
  EXPECT_TRUE(read->continuation);
  EXPECT_EQ(read->window, 4096u);
  EXPECT_LE(offer.size(), create_upload_handshake("x", "").size() + 24);
  // An offer made without a nonce still parses; only its nonce is empty.
  EXPECT_FALSE(verify_offer(view_of(create_handshake_ack(true)))->nonce);

  const auto accepted = continue_acceptance(view_of(create_continue_ack(2800, 4096, nonce)));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->offset, 2800u);
  EXPECT_EQ(accepted->nonce, nonce);
  EXPECT_FALSE(continue_acceptance(view_of(create_continue_ack(2800)))->nonce);
}

TEST(KeyedWords, MalformedNoncesAndClaimsAreRefused) {
  // In order: no digits, too few, a digit that is not hex, a field after a full nonce, an unknown
  // word, and upper case hex. Each voids the whole offer, so a damaged nonce is not read as an
  // offer without one.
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
  // The claim must end where claim_text ends: even 64 valid hex digits after it are refused.
  for (const std::string& text :
       {claim + "|", claim + "|" + std::string(63, 'a'), claim + "|" + std::string(64, 'g'),
        claim + "|" + std::string(64, 'a'), claim + "|" + std::string(64, 'a') + "|"}) {
    SCOPED_TRACE(text);
    const Bytes fin = build_packet(0, 0, FLAG_FIN, as_bytes(text));
    EXPECT_FALSE(parse_claim(view_of(fin)));
  }
}

}  // namespace
}  // namespace upload
