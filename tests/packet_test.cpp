/*
 * Checks the packet codec from both ends: literal byte strings are compared with what the build
 * and create functions emit, and are parsed back into fields. Random data is also run against a
 * second, plainer checksum kept here, so a mistake shared by encoder and decoder still shows.
 * Tables feed the parameterized tests, while small helpers turn hex text and packet bytes into
 * comparable values. The offsets used throughout are seq at 0, ack at 2, length at 4, flags at 6,
 * checksum at 7 and payload from 9. The tests share no mutable state, so their order does not
 * matter.
 */
#include "wire/packet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/errors.hpp"

namespace upload {
namespace {

// "00 0F 08" -> the three bytes.
Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair, with -1 for none waiting. For "0F" the 0 is stored, then F
  // gives 0 * 16 + 15 = 15. Characters that are not hex digits are skipped wherever they stand,
  // and a last digit without a partner is dropped, so a literal with an odd digit count comes out
  // short.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::byte>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

Bytes text_bytes(std::string_view text) {
  const ByteView view = as_bytes(text);
  return Bytes(view.begin(), view.end());
}

std::string text_of(const Bytes& bytes) { return std::string(as_text(bytes)); }

// Reads a big-endian 16-bit field straight from the wire bytes, without going through the decoder
// under test. The packet must hold at least offset + 2 bytes, since the index is not checked.
std::uint16_t field16(const Bytes& packet, std::size_t offset) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(packet[offset]) << 8 |
                                    std::to_integer<unsigned>(packet[offset + 1]));
}

// RFC 1071 as written: pad, read big-endian words, fold the carry after every addition,
// complement.
std::uint16_t reference_checksum(ByteView data) {
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    const std::uint32_t high = std::to_integer<std::uint32_t>(data[i]);
    // An odd last byte becomes the high half of a word whose low half is zero: the single byte 01
    // counts as 0100, which gives FEFF.
    const std::uint32_t low = i + 1 < data.size() ? std::to_integer<std::uint32_t>(data[i + 1]) : 0;
    total += (high << 8) | low;
    // One fold is enough because total is at most FFFF before the addition: the worst case FFFF +
    // FFFF = 1FFFE folds to FFFE + 1 = FFFF. That keeps the bound for the next word, so total
    // cannot overflow however long the data is.
    total = (total & 0xFFFFu) + (total >> 16);
  }
  return static_cast<std::uint16_t>(~total & 0xFFFFu);
}

Bytes random_bytes(std::mt19937& rng, std::size_t size) {
  // Draws int and narrows, because the standard distribution is not defined for 8-bit types.
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::byte>(byte(rng));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Worked examples: the exact bytes of each kind, and each decoding back to its fields.

struct WorkedExample {
  const char* name;
  // A plain function pointer, so the lambdas in the table must stay without captures. The packet
  // is built when the test runs, not while the table is initialized.
  Bytes (*build)();
  const char* bytes;
  std::uint16_t seq;
  std::uint16_t ack;
  std::uint8_t flags;
  const char* payload;
};

// The checksums can be redone by hand. For data_0_abc the words, with the checksum bytes as zero,
// are 0000 0000 0003 0100 0061 6263; they add up to 63C7, whose complement is 9C38. The header has
// nine bytes, so the first payload byte is the low half of a word, and the 62 of "ab" in data_1_ab
// is padded to 6200.
const WorkedExample kWorkedExamples[] = {
    {"ack_0", [] { return create_ack_packet(0); }, "00 00 00 00 00 00 02 FD FF", 0, 0, FLAG_ACK,
     ""},
    {"ack_1", [] { return create_ack_packet(1); }, "00 00 00 01 00 00 02 FD FE", 0, 1, FLAG_ACK,
     ""},
    {"fin", [] { return create_fin_packet(); }, "00 00 00 00 00 00 04 FB FF", 0, 0, FLAG_FIN, ""},
    {"data_0_abc", [] { return create_data_packet(0, as_bytes("abc")); },
     "00 00 00 00 00 03 01 9C 38 61 62 63", 0, 0, FLAG_DATA, "abc"},
    {"data_1_abc", [] { return create_data_packet(1, as_bytes("abc")); },
     "00 01 00 00 00 03 01 9C 37 61 62 63", 1, 0, FLAG_DATA, "abc"},
    {"data_1_ab", [] { return create_data_packet(1, as_bytes("ab")); },
     "00 01 00 00 00 02 01 9C 9B 61 62", 1, 0, FLAG_DATA, "ab"},
    {"handshake_sr", [] { return create_handshake_packet("UPLOAD", "a.txt", "sr"); },
     "00 00 00 00 00 0F 08 55 FC 55 50 4C 4F 41 44 7C 61 2E 74 78 74 7C 73 72", 0, 0,
     FLAG_HANDSHAKE, "UPLOAD|a.txt|sr"},
    {"handshake_no_protocol", [] { return create_handshake_packet("UPLOAD", "a.txt"); },
     "00 00 00 00 00 0C 08 C9 ED 55 50 4C 4F 41 44 7C 61 2E 74 78 74", 0, 0, FLAG_HANDSHAKE,
     "UPLOAD|a.txt"},
};

class WorkedExampleTest : public ::testing::TestWithParam<WorkedExample> {};

TEST_P(WorkedExampleTest, EncodesByteForByte) {
  EXPECT_EQ(GetParam().build(), hex(GetParam().bytes));
}

TEST_P(WorkedExampleTest, DecodesToItsFields) {
  const WorkedExample& ex = GetParam();
  // Parses the literal bytes rather than the output of build(), so the decoder is held to the
  // table even if the encoder is wrong.
  const Bytes wire = hex(ex.bytes);
  const std::optional<Packet> p = parse_packet(wire);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->seq, ex.seq);
  EXPECT_EQ(p->ack, ex.ack);
  EXPECT_EQ(p->flags, ex.flags);
  EXPECT_EQ(p->length, std::string_view(ex.payload).size());
  EXPECT_EQ(text_of(p->payload), ex.payload);
}

// The lambda names each case after its row. GoogleTest requires these names to be unique and made
// of letters, digits and underscores, which a new row has to respect.
INSTANTIATE_TEST_SUITE_P(Packet, WorkedExampleTest, ::testing::ValuesIn(kWorkedExamples),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Checksum.

struct ChecksumCase {
  const char* name;
  const char* data;
  std::uint16_t expected;
};

// The rows sit on the edges of ones' complement addition. In end_around_carry, 8000 + 8000 = 10000
// folds to 0001 and gives FFFE; in odd_length_three, 6162 + 6300 = C462 gives 3B9D. Data of zeros
// totals 0 and gives FFFF, while a total of FFFF gives 0000, and the two must not be mixed up.
const ChecksumCase kChecksumCases[] = {
    {"empty", "", 0xFFFF},
    {"one_zero_byte", "00", 0xFFFF},
    {"all_zero_even", "00 00 00 00 00 00", 0xFFFF},
    {"all_zero_odd", "00 00 00 00 00", 0xFFFF},
    {"total_ffff", "FF FF", 0x0000},
    {"total_ffff_from_two_words", "12 34 ED CB", 0x0000},
    {"end_around_carry_to_ffff", "FF FF FF FF", 0x0000},
    {"end_around_carry", "80 00 80 00", 0xFFFE},
    {"odd_length_pads_low_byte", "01", 0xFEFF},
    {"even_length", "00 01", 0xFFFE},
    {"odd_length_three", "61 62 63", 0x3B9D},
};

class ChecksumCaseTest : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumCaseTest, MatchesKnownValue) {
  const Bytes data = hex(GetParam().data);
  EXPECT_EQ(checksum(data), GetParam().expected);
  EXPECT_EQ(reference_checksum(data), GetParam().expected) << "the reference itself is off";
}

INSTANTIATE_TEST_SUITE_P(Checksum, ChecksumCaseTest, ::testing::ValuesIn(kChecksumCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Checksum, AgreesWithReferenceOnRandomDataOfManyLengths) {
  // A fixed seed makes a failing length come up again on the next run with the same library.
  std::mt19937 rng(20240611);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // Sizes around the packet limits are added to the short ones: 1409 is a 1400-byte payload plus
  // the nine header bytes, and 65544 is the largest encodable payload, 65535, plus the same nine.
  for (std::size_t n : {1023u, 1400u, 1409u, 4095u, 4096u, 65535u, 65544u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    for (int round = 0; round < 3; ++round) {
      const Bytes data = random_bytes(rng, n);
      ASSERT_EQ(checksum(data), reference_checksum(data)) << "length " << n;
    }
  }
}

TEST(Checksum, AgreesWithReferenceOnSaturatedData) {
  // All-FF data makes every word FFFF and exercises the end-around carry at each step.
  for (std::size_t n :
       {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 31u, 32u, 33u, 1409u, 100000u}) {
    // An even n totals FFFF and gives 0000. An odd n ends in the word FF00, and FFFF + FF00 folds
    // back to FF00, which gives 00FF. A lost or doubled carry changes these values.
    const Bytes data(n, std::byte{0xFF});
    EXPECT_EQ(checksum(data), reference_checksum(data)) << "length " << n;
  }
}

TEST(Checksum, AgreesWithReferenceOnUnalignedViews) {
  std::mt19937 rng(7);
  const Bytes data = random_bytes(rng, 200);
  // Nine consecutive start offsets cover each alignment modulo 8, whatever the address of the
  // buffer. The last view ends at 8 + 150 = 158, inside the 200 bytes.
  for (std::size_t start = 0; start < 9; ++start) {
    const ByteView view = ByteView(data).subspan(start, 150);
    EXPECT_EQ(checksum(view), reference_checksum(view)) << "offset " << start;
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding.

// The header with its checksum field zero, followed by the payload: what the checksum covers.
Bytes covered_string(const Bytes& packet) {
  // The field has to be zeroed before summing. It starts at the odd offset 7, so its two bytes
  // fall into different words, and adding up the finished packet does not give the usual FFFF: for
  // the packet of ack 0, 02FD + FF00 folds to 01FE. The argument must be at least nine bytes long.
  Bytes covered = packet;
  covered[7] = std::byte{0};
  covered[8] = std::byte{0};
  return covered;
}

TEST(BuildPacket, ChecksumFieldIsTheChecksumOfHeaderAndPayload) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::uint32_t> u16(0, 0xFFFF);
  std::uniform_int_distribution<int> u8(0, 255);
  for (std::size_t n = 0; n < 64; ++n) {
    const Bytes payload = random_bytes(rng, n);
    const Bytes packet =
        build_packet(u16(rng), u16(rng), static_cast<std::uint8_t>(u8(rng)), payload);
    // Stops the test here on a wrong size, because the next line indexes into the packet.
    ASSERT_EQ(packet.size(), HEADER_SIZE + n);
    EXPECT_EQ(field16(packet, 7), reference_checksum(covered_string(packet))) << "length " << n;
  }
}

TEST(BuildPacket, EmptyPayloadGivesNineBytesCoveringOneAppendedZero) {
  const Bytes packet = build_packet(0x1234, 0x5678, 0x21);
  ASSERT_EQ(packet.size(), HEADER_SIZE);
  // Nine bytes are an odd count, so the last word needs a zero low half. Appending that zero
  // explicitly must give the same checksum as leaving the padding to the algorithm.
  Bytes padded = covered_string(packet);
  padded.push_back(std::byte{0});
  EXPECT_EQ(field16(packet, 7), reference_checksum(padded));
  EXPECT_EQ(field16(packet, 4), 0);
}

TEST(BuildPacket, HeaderFieldsAreBigEndianAndFlagsUnchanged) {
  const Bytes packet = build_packet(0x0102, 0x0304, 0xA5, as_bytes("xy"));
  // The first seven bytes are compared apart from the checksum at 7 and 8, which other tests
  // cover. A5 sets bits that belong to no packet kind, and they must reach the wire as given.
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 7), hex("01 02 03 04 00 02 A5"));
  EXPECT_EQ(Bytes(packet.begin() + 9, packet.end()), text_bytes("xy"));
}

TEST(BuildPacket, SequenceAndAckKeepTheirLow16Bits) {
  // The arguments are wider than the 16-bit fields, and MAX_SEQ is a multiple of 65536, so a
  // counter may run past it and is reduced on encoding rather than refused.
  const Bytes packet = build_packet(MAX_SEQ + 5, MAX_SEQ + 5, FLAG_DATA);
  EXPECT_EQ(field16(packet, 0), 5);
  EXPECT_EQ(field16(packet, 2), 5);
  const auto p = parse_packet(packet);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->seq, 5);
  EXPECT_EQ(p->ack, 5);

  // All 64 bits set keep FFFF, and three times MAX_SEQ keeps 0. Comparing whole packets also shows
  // that the checksum is taken over the reduced values, not over the arguments as passed.
  EXPECT_EQ(build_packet(0xFFFFFFFFFFFFFFFFull, 3 * MAX_SEQ, 0), build_packet(0xFFFF, 0, 0));
  EXPECT_EQ(create_data_packet(MAX_SEQ + 1, as_bytes("abc")),
            create_data_packet(1, as_bytes("abc")));
  EXPECT_EQ(create_ack_packet(70000), create_ack_packet(70000 - MAX_SEQ));
}

TEST(BuildPacket, LargestEncodablePayloadHasLengthFFFF) {
  // 65535 is the largest value the 16-bit length field can state; the next test takes one byte
  // more.
  const Bytes payload(65535, std::byte{0x5A});
  const Bytes packet = build_packet(1, 0, FLAG_DATA, payload);
  ASSERT_EQ(packet.size(), HEADER_SIZE + 65535);
  EXPECT_EQ(field16(packet, 4), 0xFFFF);
  const auto p = parse_packet(packet);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->length, 0xFFFF);
  EXPECT_EQ(p->payload, payload);
}

TEST(BuildPacket, PayloadOver65535BytesThrows) {
  const Bytes payload(65536, std::byte{0});
  EXPECT_THROW(build_packet(0, 0, FLAG_DATA, payload), PacketEncodingError);
  EXPECT_THROW(create_data_packet(0, payload), PacketEncodingError);
  EXPECT_THROW(create_error_packet(std::string(65536, 'x')), PacketEncodingError);
  // The limit applies to the joined text, not to the name alone: "UPLOAD", the separator and 65530
  // characters make 65537 bytes, although the name by itself would fit.
  EXPECT_THROW(create_handshake_packet("UPLOAD", std::string(65530, 'x')), PacketEncodingError);
}

TEST(BuildPacket, PayloadAboveMaxPayloadStillEncodes) {
  // MAX_PAYLOAD is 1400 and does not bound the encoder. Splitting data into pieces of that size is
  // left to the caller, and the decoder accepts the longer packet too.
  const Bytes payload(MAX_PAYLOAD + 1, std::byte{0x11});
  const Bytes packet = create_data_packet(3, payload);
  ASSERT_EQ(packet.size(), HEADER_SIZE + 1401);
  EXPECT_EQ(field16(packet, 4), 1401);
  const auto p = parse_packet(packet);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->payload, payload);
}

// UDP sends a computed zero as FFFF because zero there means that no checksum was made. This
// format has no such meaning, so the computed value goes out as it is.
TEST(BuildPacket, ComputedZeroChecksumIsWrittenAsZero) {
  // seq FFFF alone makes the total FFFF.
  EXPECT_EQ(build_packet(0xFFFF, 0, 0), hex("FF FF 00 00 00 00 00 00 00"));
}

// ---------------------------------------------------------------------------------------------
// Decoding.

TEST(ParsePacket, ShorterThanHeaderGivesNoPacket) {
  // An acknowledgement is exactly one header long, so its prefixes of 0 to 8 bytes are the lengths
  // at which the fields cannot all be read.
  const Bytes ack = create_ack_packet(0);
  for (std::size_t n = 0; n < HEADER_SIZE; ++n) {
    EXPECT_FALSE(parse_packet(ByteView(ack).first(n)).has_value()) << n << " bytes";
  }
}

TEST(ParsePacket, HeaderOnlyWithLengthZeroGivesEmptyPayload) {
  // The packet owns its payload, so it stays usable after the temporary bytes passed in are gone.
  const auto p = parse_packet(hex("00 00 00 00 00 00 02 FD FF"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->length, 0);
  EXPECT_TRUE(p->payload.empty());
}

TEST(ParsePacket, BytesPastDeclaredLengthAreIgnored) {
  Bytes wire = hex("00 00 00 00 00 03 01 9C 38 61 62 63");
  // Of these tails, 78 79 7A alone would alter a checksum taken over the whole input. The byte 00
  // adds nothing, and a word FFFF leaves an end-around sum as it was: 63C7 + FFFF folds back to
  // 63C7. For those two the length and payload checks do the work.
  for (const char* extra : {"00", "78 79 7A", "FF FF FF FF"}) {
    Bytes longer = wire;
    const Bytes tail = hex(extra);
    longer.insert(longer.end(), tail.begin(), tail.end());
    const auto p = parse_packet(longer);
    ASSERT_TRUE(p.has_value()) << extra;
    EXPECT_EQ(p->length, 3);
    EXPECT_EQ(text_of(p->payload), "abc");
  }
}

TEST(ParsePacket, CutDatagramDecodesWhenChecksumOverWhatArrivedMatches) {
  // The words add up to 0004 + 0100 + 0061 + 6200 = 6365, which gives 9C9A. The last two payload
  // bytes are zero, so losing them leaves the sum as it was and the shortened packet still passes.
  const Bytes whole = hex("00 00 00 00 00 04 01 9C 9A 61 62 00 00");
  const auto full = parse_packet(whole);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->payload, hex("61 62 00 00"));

  const auto cut = parse_packet(ByteView(whole).first(whole.size() - 2));
  ASSERT_TRUE(cut.has_value());
  // length keeps the number declared in the header while payload holds what arrived, so code that
  // needs the full data has to compare the two.
  EXPECT_EQ(cut->length, 4);
  EXPECT_EQ(text_of(cut->payload), "ab");
  EXPECT_TRUE(is_data(*cut));
}

TEST(ParsePacket, CutDatagramWhoseChecksumNoLongerMatchesGivesNoPacket) {
  // Without the final 63 the sum is 6364 and the checksum 9C9B, not the 9C38 that the header
  // carries.
  const Bytes whole = create_data_packet(0, as_bytes("abc"));
  EXPECT_FALSE(parse_packet(ByteView(whole).first(whole.size() - 1)).has_value());
}

TEST(ParsePacket, EverySingleBitFlipOutsideTheLengthGivesNoPacket) {
  const Bytes sample = build_packet(0x1234, 0xBEEF, FLAG_DATA, as_bytes("hello, world!"));
  ASSERT_TRUE(parse_packet(sample).has_value());
  for (std::size_t byte = 0; byte < sample.size(); ++byte) {
    if (byte == 4 || byte == 5) continue;  // length: changes what is covered, tested apart
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = sample;
      // A flip outside the checksum changes one word by a power of two, which is never a multiple
      // of FFFF, so the sum has to differ. A flip inside the checksum changes the stored value and
      // leaves the computed one alone.
      flipped[byte] ^= static_cast<std::byte>(1u << bit);
      EXPECT_FALSE(parse_packet(flipped).has_value()) << "byte " << byte << " bit " << bit;
    }
  }
}

// In ones' complement 0000 and FFFF both stand for zero, so a check done by arithmetic could take
// one for the other. The decoder has to compare the stored and computed values bit for bit.
TEST(ParsePacket, ChecksumComparisonIsExactBetween0000AndFFFF) {
  // Total FFFF: the checksum is 0000, and FFFF in its place is refused.
  EXPECT_TRUE(parse_packet(hex("FF FF 00 00 00 00 00 00 00")).has_value());
  EXPECT_FALSE(parse_packet(hex("FF FF 00 00 00 00 00 FF FF")).has_value());
  // Total 0: the checksum is FFFF, and 0000 in its place is refused.
  EXPECT_TRUE(parse_packet(hex("00 00 00 00 00 00 00 FF FF")).has_value());
  EXPECT_FALSE(parse_packet(hex("00 00 00 00 00 00 00 00 00")).has_value());
}

TEST(ParsePacket, RoundTripsRandomPackets) {
  std::mt19937 rng(4242);
  std::uniform_int_distribution<std::uint32_t> u16(0, 0xFFFF);
  std::uniform_int_distribution<int> u8(0, 255);
  // Runs past MAX_PAYLOAD and includes 0, so empty, ordinary and oversized payloads all have a
  // chance to come up.
  std::uniform_int_distribution<std::size_t> size(0, 1500);
  for (int i = 0; i < 500; ++i) {
    const std::uint16_t seq = static_cast<std::uint16_t>(u16(rng));
    const std::uint16_t ack = static_cast<std::uint16_t>(u16(rng));
    const auto flags = static_cast<std::uint8_t>(u8(rng));
    const Bytes payload = random_bytes(rng, size(rng));
    const Bytes wire = build_packet(seq, ack, flags, payload);
    const auto p = parse_packet(wire);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->seq, seq);
    EXPECT_EQ(p->ack, ack);
    EXPECT_EQ(p->flags, flags);
    EXPECT_EQ(p->length, payload.size());
    EXPECT_EQ(p->payload, payload);

    // The view form has to agree with the owning one on the same bytes. Passing both end iterators
    // to std::equal makes a difference in length a failure as well.
    const auto view = parse_packet_view(wire);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(
        std::equal(view->payload.begin(), view->payload.end(), payload.begin(), payload.end()));
    Header header;
    std::copy_n(wire.begin(), HEADER_SIZE, header.begin());
    EXPECT_EQ(header, encode_header(seq, ack, flags, payload));
    // The header copied from the wire already has its checksum filled in, yet the result must
    // equal that checksum. So packet_checksum has to count those two bytes as zero, whatever they
    // hold.
    EXPECT_EQ(packet_checksum(header, payload), field16(wire, 7));
  }
}

TEST(ParsePacket, NeverThrowsOnArbitraryInput) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::size_t> size(0, 1600);
  std::uniform_int_distribution<int> u8(0, 255);
  for (int i = 0; i < 5000; ++i) {
    // Even rounds, and inputs shorter than a header, stay pure noise. Odd rounds are rebuilt as
    // packets: i % 4 == 1 flips a bit, i % 8 == 3 cuts the packet in half, and i % 8 == 7 leaves
    // it whole, so the decoded branch is sure to run.
    Bytes data = random_bytes(rng, size(rng));
    if (i % 2 == 1 && data.size() >= HEADER_SIZE) {
      // Half the inputs are real packets with a few bytes damaged, so that the checksum passes
      // now and then and the decoded branch runs as well.
      data = build_packet(u8(rng), u8(rng), static_cast<std::uint8_t>(u8(rng)),
                          ByteView(data).subspan(HEADER_SIZE));
      if (i % 4 == 1) data[static_cast<std::size_t>(u8(rng)) % data.size()] ^= std::byte{0x40};
      if (i % 8 == 3) data.resize(data.size() / 2);
    }
    std::optional<Packet> p;
    ASSERT_NO_THROW(p = parse_packet(data));
    if (p) {
      EXPECT_LE(p->payload.size(), p->length);
      // The subtraction cannot wrap, because fewer bytes than a header never produce a packet.
      EXPECT_LE(p->payload.size(), data.size() - HEADER_SIZE);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Flags and predicates.

struct FlagCase {
  std::uint8_t flags;
  bool data, ack, fin, handshake, error;
};

// The five kinds use bits 01, 02, 04, 08 and 10. Rows with one bit show that a predicate ignores
// its neighbours, 03, 1F and FF show that kinds may be combined, and 20, 40, 80 and E0 show that
// bits without a kind decode and satisfy no predicate.
const FlagCase kFlagCases[] = {
    {0x00, false, false, false, false, false}, {0x01, true, false, false, false, false},
    {0x02, false, true, false, false, false},  {0x03, true, true, false, false, false},
    {0x04, false, false, true, false, false},  {0x08, false, false, false, true, false},
    {0x10, false, false, false, false, true},  {0x20, false, false, false, false, false},
    {0x40, false, false, false, false, false}, {0x80, false, false, false, false, false},
    {0xE0, false, false, false, false, false}, {0x1F, true, true, true, true, true},
    {0xFF, true, true, true, true, true},
};

class FlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagTest, DecodesAndEachPredicateTestsItsOwnBit) {
  const FlagCase& c = GetParam();
  const auto p = parse_packet(build_packet(7, 9, c.flags, as_bytes("x")));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->flags, c.flags);
  EXPECT_EQ(is_data(*p), c.data);
  EXPECT_EQ(is_ack(*p), c.ack);
  EXPECT_EQ(is_fin(*p), c.fin);
  EXPECT_EQ(is_handshake(*p), c.handshake);
  EXPECT_EQ(is_error(*p), c.error);
}

INSTANTIATE_TEST_SUITE_P(Packet, FlagTest, ::testing::ValuesIn(kFlagCases), [](const auto& info) {
  char name[16];
  // "flags_1F" takes eight characters and a terminator, well within the sixteen.
  std::snprintf(name, sizeof name, "flags_%02X", info.param.flags);
  return std::string(name);
});

// ---------------------------------------------------------------------------------------------
// Handshake and error texts.

std::string payload_text(const Bytes& packet) {
  const auto p = parse_packet(packet);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
  // function that returns one. After a failure the caller gets an empty string.
  EXPECT_TRUE(p.has_value());
  return p ? text_of(p->payload) : std::string();
}

// An empty protocol drops its separator as well: 6 + 1 + 5 = 12 bytes, the 0C in the length field.
// The result is the same packet as leaving the argument out.
TEST(HandshakePacket, EmptyProtocolGivesTwoFields) {
  EXPECT_EQ(create_handshake_packet("UPLOAD", "a.txt", ""),
            hex("00 00 00 00 00 0C 08 C9 ED 55 50 4C 4F 41 44 7C 61 2E 74 78 74"));
}

TEST(HandshakePacket, TextsAreInsertedUnchanged) {
  // A separator inside the name is not escaped, so this payload splits into four parts although
  // three texts went in. An empty name, unlike an empty protocol, keeps its separator.
  EXPECT_EQ(payload_text(create_handshake_packet("UPLOAD", "a|b.txt", "sr")), "UPLOAD|a|b.txt|sr");
  EXPECT_EQ(payload_text(create_handshake_packet("UPLOAD", " x y ", "SnW")), "UPLOAD| x y |SnW");
  EXPECT_EQ(payload_text(create_handshake_packet("UPLOAD", "")), "UPLOAD|");
}

TEST(HandshakePacket, NonAsciiNameIsSentAsUtf8AndLengthCountsBytes) {
  const Bytes packet = create_handshake_packet("UPLOAD", "a\xC3\xB1o.txt");
  // The name has seven characters but eight bytes, as C3 B1 encodes a single one. Counting
  // characters would declare 14 instead of 15 and cut off the last byte on decoding.
  EXPECT_EQ(field16(packet, 4), 6 + 1 + 8);
  const Bytes expected_name = hex("61 C3 B1 6F 2E 74 78 74");
  EXPECT_EQ(Bytes(packet.end() - 8, packet.end()), expected_name);
  const auto p = parse_packet(packet);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(is_handshake(*p));
  EXPECT_EQ(p->seq, 0);
  EXPECT_EQ(p->ack, 0);
}

TEST(HandshakePacket, InvalidUtf8Throws) {
  // The bad bytes are placed in the name, the protocol and the first text in turn, so checking
  // just one of the three would not pass.
  EXPECT_THROW(create_handshake_packet("UPLOAD", "a\xFFz.txt", "sr"), PacketEncodingError);
  EXPECT_THROW(create_handshake_packet("UPLOAD", "a.txt", "s\xC3"), PacketEncodingError);
  EXPECT_THROW(create_handshake_packet("UP\x80LOAD", "a.txt"), PacketEncodingError);
}

TEST(ErrorPacket, CarriesItsMessageAsUtf8) {
  const std::string message = "El archivo ya existe: a\xC3\xB1o.txt";
  const Bytes packet = create_error_packet(message);
  const auto p = parse_packet(packet);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->flags, FLAG_ERROR);
  EXPECT_EQ(p->seq, 0);
  EXPECT_EQ(p->ack, 0);
  EXPECT_EQ(text_of(p->payload), message);
  EXPECT_EQ(create_error_packet(""), build_packet(0, 0, FLAG_ERROR));
}

TEST(ErrorPacket, InvalidUtf8Throws) {
  // ED A0 80 follows the three-byte pattern but encodes the surrogate D800, which UTF-8 forbids.
  EXPECT_THROW(create_error_packet("fallo \xED\xA0\x80"), PacketEncodingError);
}

// ---------------------------------------------------------------------------------------------
// UTF-8 validation.

struct Utf8Case {
  const char* name;
  // A string_view with its own length, since the nul_byte row would end after the "a" if it were a
  // C string. For the same reason the literals carry the sv suffix.
  std::string_view text;
  bool valid;
};

using namespace std::string_view_literals;

// Valid and invalid rows meet at the boundaries: E0 A0 80 is U+0800, the first code point that
// needs three bytes, while E0 9F BF is U+07FF written too long. ED 9F BF is the last before the
// surrogates and ED A0 80 the first of them. F4 8F BF BF is U+10FFFF, and F4 90 80 80 is one past
// it.
const Utf8Case kUtf8Cases[] = {
    {"empty", ""sv, true},
    {"ascii", "UPLOAD|a.txt|sr"sv, true},
    {"nul_byte", "a\0b"sv, true},
    {"two_byte", "a\xC3\xB1o"sv, true},
    {"three_byte", "\xE2\x82\xAC"sv, true},
    {"four_byte", "\xF0\x9F\x98\x80"sv, true},
    {"largest_two_byte", "\xDF\xBF"sv, true},
    {"smallest_three_byte", "\xE0\xA0\x80"sv, true},
    {"last_before_surrogates", "\xED\x9F\xBF"sv, true},
    {"first_after_surrogates", "\xEE\x80\x80"sv, true},
    {"bmp_last", "\xEF\xBF\xBF"sv, true},
    {"smallest_four_byte", "\xF0\x90\x80\x80"sv, true},
    {"max_code_point", "\xF4\x8F\xBF\xBF"sv, true},
    {"lone_continuation", "\x80"sv, false},
    {"lone_ff", "\xFF"sv, false},
    {"lone_fe", "\xFE"sv, false},
    {"overlong_nul_c0", "\xC0\x80"sv, false},
    {"overlong_c1", "\xC1\xBF"sv, false},
    {"overlong_three_byte", "\xE0\x80\xAF"sv, false},
    {"overlong_three_byte_edge", "\xE0\x9F\xBF"sv, false},
    {"overlong_four_byte", "\xF0\x8F\xBF\xBF"sv, false},
    {"surrogate_low_edge", "\xED\xA0\x80"sv, false},
    {"surrogate_high_edge", "\xED\xBF\xBF"sv, false},
    {"above_max_code_point", "\xF4\x90\x80\x80"sv, false},
    {"lead_f5", "\xF5\x80\x80\x80"sv, false},
    {"five_byte_form", "\xF8\x88\x80\x80\x80"sv, false},
    {"truncated_two_byte", "a\xC3"sv, false},
    {"truncated_three_byte", "\xE2\x82"sv, false},
    {"truncated_four_byte", "\xF0\x9F\x98"sv, false},
    {"truncated_then_ascii", "\xE2\x82z"sv, false},
    {"continuation_replaced_by_lead", "\xC3\xC3\xB1"sv, false},
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, Classifies) { EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(Packet, Utf8Test, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upload
