// The datagram transport: packets opened only when genuine and new, drops counted by reason, keys
// changing every packets_per_key numbers in step at both ends, and the replay window at its edges.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "seal/opener.hpp"
#include "seal/replay_window.hpp"
#include "seal/sealer.hpp"
#include "support/fixed_key.hpp"

namespace {

using upload::as_bytes;
using upload::Bytes;
using upload::ByteView;
using namespace upload::seal;

using upload::testing::key_of;

// A clear header as the integrator will send it: the packet number, big endian, then a kind.
Bytes header_of(std::uint64_t pn) {
  Bytes header(9);
  // The highest byte goes first and the cast keeps the low eight bits of each shift. For packet
  // 258, byte 6 is 1 (a shift by 8) and byte 7 is 2 (a shift by 0).
  for (int i = 0; i < 8; ++i) header[i] = static_cast<std::byte>(pn >> (56 - 8 * i));
  header[8] = std::byte{0x01};
  return header;
}

// The number is held beside the header that also contains it, so that a test can alter either one
// and leave the other as it was.
struct Packet {
  std::uint64_t pn;
  Bytes ad;
  Bytes sealed;
};

// A sealer takes only rising numbers, so packets must be made in that order, whatever the order in
// which they are opened later.
Packet seal_one(Sealer& sealer, std::uint64_t pn, std::string_view text) {
  Packet packet{pn, header_of(pn), Bytes(text.size() + TAG_SIZE)};
  sealer.seal(pn, packet.ad, as_bytes(text), packet.sealed);
  return packet;
}

// An empty result means the packet was dropped; the reason is found only in the opener's drop
// counters. The buffer is larger than the plaintext by the tag, so the returned size cuts it.
std::optional<std::string> open_one(Opener& opener, const Packet& packet) {
  Bytes out(packet.sealed.size());
  const std::optional<std::size_t> size = opener.open(packet.pn, packet.ad, packet.sealed, out);
  if (!size) return std::nullopt;
  return std::string(upload::as_text(ByteView(out).first(*size)));
}

class Transport : public ::testing::TestWithParam<Cipher> {};

TEST_P(Transport, TamperedPacketsAreDroppedAndCountedAndTheGenuineOneStillOpens) {
  const Cipher cipher = GetParam();
  Sealer sealer(cipher, key_of(std::byte{0x11}));
  Sealer stranger(cipher, key_of(std::byte{0x22}));
  Opener opener(cipher, key_of(std::byte{0x11}));
  const std::string text(1400, 'x');
  const Packet genuine = seal_one(sealer, 7, text);

  std::vector<std::pair<std::string, Packet>> forgeries;
  for (std::size_t i = 0; i < genuine.ad.size(); ++i) {
    Packet p = genuine;
    // The header travels in clear but the tag covers it, so one flipped bit must be enough for a
    // refusal.
    p.ad[i] ^= std::byte{0x01};
    forgeries.emplace_back("ad byte " + std::to_string(i), p);
  }
  for (int i = 0; i < 8; ++i) {
    Packet p = genuine;
    // Flips the lowest bit of one byte of the number: 7 becomes 6 for byte 0, and 7 plus 2 to the
    // 56th for byte 7. Numbers far ahead must be counted as failed authentication too.
    p.pn ^= std::uint64_t{1} << (8 * i);
    forgeries.emplace_back("packet number byte " + std::to_string(i), p);
  }
  for (std::size_t i = 0; i < genuine.sealed.size();
       i += (i < 16 || i + 32 > genuine.sealed.size()) ? 1 : 97) {
    Packet p = genuine;
    p.sealed[i] ^= std::byte{0x80};
    forgeries.emplace_back("sealed byte " + std::to_string(i), p);
  }
  // Nothing at all, one byte less than a tag, a tag without ciphertext, and the whole packet less
  // its last byte. The first two are too short to hold a tag and still count as failed
  // authentication.
  for (const std::size_t size :
       {std::size_t{0}, TAG_SIZE - 1, TAG_SIZE, genuine.sealed.size() - 1}) {
    Packet p = genuine;
    p.sealed.resize(size);
    forgeries.emplace_back("truncated to " + std::to_string(size), p);
  }
  forgeries.emplace_back("another session's keys", seal_one(stranger, 7, text));

  for (const auto& [name, forged] : forgeries) {
    SCOPED_TRACE(name);
    const std::uint64_t before = opener.drops().failed_authentication;
    EXPECT_FALSE(open_one(opener, forged));
    EXPECT_EQ(opener.drops().failed_authentication, before + 1);
  }
  // The total equals the number of forgeries, so none was counted under another reason as well.
  EXPECT_EQ(opener.drops().total(), forgeries.size());
  EXPECT_EQ(opener.opened(), 0U);
  // No forgery may leave a trace in the replay window. Had a forged 7 been recorded, this packet
  // would count as replayed, and a forged number far ahead would have made it too old.
  EXPECT_EQ(open_one(opener, genuine), text);

  // The same packet again, inside the window, then after the window slid past it.
  EXPECT_FALSE(open_one(opener, genuine));
  EXPECT_EQ(opener.drops().replayed, 1U);
  // The window now reaches from this number down to 8, so 7 has just fallen out and its next
  // arrival counts as too old, no longer as replayed.
  EXPECT_EQ(open_one(opener, seal_one(sealer, 7 + ReplayWindow::WINDOW, "ahead")), "ahead");
  EXPECT_FALSE(open_one(opener, genuine));
  EXPECT_EQ(opener.drops().too_old, 1U);
  EXPECT_EQ(opener.opened(), 2U);
}

TEST_P(Transport, KeysChangeEveryEpochInStepAtBothEndsAndOutOfOrder) {
  const Cipher cipher = GetParam();
  constexpr std::uint64_t PER_KEY = 4;
  // Both directions, each with its own key, as a handshake splits them.
  for (const std::byte fill : {std::byte{0x31}, std::byte{0x32}}) {
    SCOPED_TRACE(std::to_integer<int>(fill));
    Sealer sealer(cipher, key_of(fill), PER_KEY);
    Opener opener(cipher, key_of(fill), PER_KEY);
    std::vector<Packet> packets;
    // All packets are sealed before any is opened, as the sealer cannot go back; the order of
    // arrival is chosen afterwards.
    for (std::uint64_t pn = 0; pn < 24; ++pn) {
      packets.push_back(seal_one(sealer, pn, "packet " + std::to_string(pn)));
    }
    // The epoch is the number divided by PER_KEY, rounded down: 23 / 4 = 5.
    EXPECT_EQ(sealer.epoch(), 5U);
    // Epoch 1 begins at 4 and epoch 2 at 8; 7 arrives after epoch 2 began (its key is the
    // previous one, still held), 3 after that (epoch 0, wiped): too old.
    const std::vector<std::uint64_t> order = {0,  1,  2,  4,  5,  6,  8,  7,  3,  9,  11, 10,
                                              12, 13, 15, 14, 16, 17, 18, 19, 20, 21, 22, 23};
    for (const std::uint64_t pn : order) {
      SCOPED_TRACE(pn);
      const std::optional<std::string> opened = open_one(opener, packets[pn]);
      // Packet 3 is only five behind 8, well inside the replay window. It is refused because its
      // key is gone, and that is counted as too old as well.
      if (pn == 3) {
        EXPECT_FALSE(opened);
      } else {
        EXPECT_EQ(opened, "packet " + std::to_string(pn));
      }
    }
    EXPECT_EQ(opener.drops().too_old, 1U);
    EXPECT_EQ(opener.drops().total(), 1U);
    EXPECT_EQ(opener.epoch(), 5U);
  }
}

TEST_P(Transport, AnEpochBeyondTheNextIsRefusedWithoutHarm) {
  const Cipher cipher = GetParam();
  Sealer sealer(cipher, key_of(std::byte{0x41}), 4);
  Opener opener(cipher, key_of(std::byte{0x41}), 4);
  const Packet first = seal_one(sealer, 0, "first");
  // Number 8 with four packets per key belongs to epoch 2, while the opener is still in epoch 0.
  // The sealer may skip numbers like this, but the opener looks no further than epoch 1.
  const Packet far = seal_one(sealer, 8, "two epochs on");
  EXPECT_FALSE(open_one(opener, far));
  EXPECT_EQ(opener.drops().failed_authentication, 1U);
  // The first packet still opens, so the refused one did not move the opener on or cost it the key
  // of epoch 0.
  EXPECT_EQ(open_one(opener, first), "first");
}

TEST_P(Transport, PacketNumbersAreNeverReusedAndEndBeforeTheRekeyNonce) {
  const Cipher cipher = GetParam();
  // One key for the whole range, so that the last numbers need no chain of derivations.
  constexpr std::uint64_t PER_KEY = std::uint64_t{1} << 63;
  Sealer sealer(cipher, key_of(std::byte{0x51}), PER_KEY);
  Opener opener(cipher, key_of(std::byte{0x51}), PER_KEY);
  Bytes out(64);
  sealer.seal(5, {}, as_bytes("a"), out);
  // Numbers may be skipped: after 5 the next is 6, although 0 to 4 were never used.
  EXPECT_EQ(sealer.next_packet_number(), 6U);
  EXPECT_THROW(sealer.seal(5, {}, as_bytes("a"), out), std::invalid_argument);
  // Number 0 was never sealed but lies behind 5. The sealer remembers only how far it has come, so
  // everything below that is refused, used or not.
  EXPECT_THROW(sealer.seal(0, {}, as_bytes("a"), out), std::invalid_argument);
  // Noise keeps this nonce for deriving the next key, so no packet may take it. The exception
  // differs from the one for an old number because no later number could work either.
  EXPECT_THROW(sealer.seal(REKEY_NONCE, {}, as_bytes("a"), out), KeysExhausted);

  // Sealing still works here, so the three refused calls above did not spoil the sealer.
  const Packet last = seal_one(sealer, LAST_PACKET_NUMBER, "last");
  EXPECT_EQ(open_one(opener, last), "last");
  EXPECT_THROW(sealer.seal(LAST_PACKET_NUMBER, {}, as_bytes("a"), out), std::invalid_argument);
  EXPECT_THROW(sealer.seal(REKEY_NONCE, {}, as_bytes("a"), out), KeysExhausted);
  Packet beyond = last;
  beyond.pn = REKEY_NONCE;
  // The opener does not throw for the reserved number, since it comes from the peer; it drops the
  // packet and counts it.
  EXPECT_FALSE(open_one(opener, beyond));
  EXPECT_EQ(opener.drops().failed_authentication, 1U);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, Transport,
                         ::testing::Values(Cipher::chacha_poly, Cipher::aes_gcm),
                         [](const ::testing::TestParamInfo<Cipher>& info) {
                           // This text becomes part of the test's name, where gtest accepts only
                           // letters, digits and underscores.
                           return std::string(cipher_name(info.param));
                         });

// The replay window alone: each case accepts some numbers, then checks others.
struct WindowCase {
  const char* name;
  std::vector<std::uint64_t> accepted;
  std::vector<std::pair<std::uint64_t, ReplayWindow::Verdict>> checks;
};

constexpr std::uint64_t W = ReplayWindow::WINDOW;
constexpr std::uint64_t TOP = LAST_PACKET_NUMBER;
using V = ReplayWindow::Verdict;

TEST(ReplayWindow, Edges) {
  // The window covers WINDOW numbers, counted down from the highest one accepted: with 5000 on
  // top, 5000 - W + 1 is the oldest still judged and 5000 - W is too old. In the reused word case,
  // 70 is 2047 behind 2117 and still fresh.
  const std::vector<WindowCase> cases = {
      {"nothing accepted yet", {}, {{0, V::fresh}, {5000, V::fresh}, {TOP, V::fresh}}},
      {"packet number 0", {0}, {{0, V::replayed}, {1, V::fresh}}},
      {"exactly the window behind",
       {5000},
       {{5000, V::replayed}, {5000 - W + 1, V::fresh}, {5000 - W, V::too_old}, {0, V::too_old}}},
      {"word boundaries",
       {63, 64, 127},
       {{63, V::replayed},
        {64, V::replayed},
        {62, V::fresh},
        {65, V::fresh},
        {126, V::fresh},
        {128, V::fresh}}},
      {"a far jump ahead",
       {10, 10 + 100000},
       {{10, V::too_old}, {10 + 100000 - 1, V::fresh}, {10 + 100000 - W, V::too_old}}},
      {"a jump of exactly the window", {100, 100 + W}, {{100, V::too_old}, {101, V::fresh}}},
      // 2117 falls in the same word of the ring as 5: sliding there must clear 5's old bit.
      {"a reused word is cleared",
       {5, 2100, 2117},
       {{2117, V::replayed},
        {2116, V::fresh},
        {2100, V::replayed},
        {5, V::too_old},
        {70, V::fresh}}},
      {"late packets within the window",
       {3000, 2000, 1500},
       {{2000, V::replayed}, {1500, V::replayed}, {1999, V::fresh}}},
      {"near the last number",
       {TOP - 1, TOP},
       {{TOP, V::replayed},
        {TOP - 1, V::replayed},
        {TOP - 2, V::fresh},
        {TOP - W + 1, V::fresh},
        {TOP - W, V::too_old}}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty window, so no case depends on another.
    ReplayWindow window;
    for (const std::uint64_t pn : c.accepted) {
      // The verdict comes before the recording, in the same order as for a real packet. A number
      // that is not fresh here would make the checks below meaningless, so the test stops.
      ASSERT_EQ(window.check(pn), V::fresh) << pn;
      window.accept(pn);
    }
    for (const auto& [pn, verdict] : c.checks) {
      EXPECT_EQ(window.check(pn), verdict) << pn;
    }
  }
}

}  // namespace
