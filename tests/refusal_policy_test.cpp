// The refusal policy: reply sizes against request sizes, reply and line rates per source, and a
// table of sources that stays bounded under spoofed addresses.
#include "refusal_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engines/get_protocol.hpp"
#include "engines/protocol.hpp"
#include "handshake_request.hpp"
#include "storage.hpp"
#include "support/errors.hpp"
#include "wire/packet.hpp"

namespace upload::server {
namespace {

using namespace std::string_literals;

constexpr std::size_t GROWTH = RefusalLimits{}.max_growth;

// The refusal the server gives a handshake payload, in the order the dispatcher checks it, or
// "" when it would accept it.
std::string refusal_for(const std::string& payload) {
  const HandshakeParse parsed = parse_handshake(as_bytes(payload));
  if (!parsed.request) return refusal_text(parsed.refusal);
  try {
    get_protocol(parsed.request->protocol);
  } catch (const UnknownProtocolError& e) {
    return refusal_text(e.what());
  }
  if (const auto problem = file_name_problem(parsed.request->filename)) {
    return refusal_text("Nombre de archivo inválido: " + *problem);
  }
  return "";
}

struct SizeCase {
  const char* label;
  std::string payload;  // of the HANDSHAKE
  std::string refusal;  // as the server words it; "" to take refusal_for(payload)
  const char* reply;    // nullptr: nothing is sent
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.label; }

class ReplySize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ReplySize, NeverExceedsTheRequestByMoreThanTheAllowance) {
  const SizeCase& c = GetParam();
  const std::size_t request = HEADER_SIZE + c.payload.size();
  const std::string text = c.refusal.empty() ? refusal_for(c.payload) : refusal_text(c.refusal);
  ASSERT_FALSE(text.empty()) << "the server would accept this handshake";
  const auto reply = fitting_reply(text, request, GROWTH);
  if (c.reply == nullptr) {
    EXPECT_EQ(reply, std::nullopt);
    return;
  }
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, c.reply);
  EXPECT_LE(create_error_packet(*reply).size(), request + GROWTH);
}

const std::string CONTROLS(300, '\x1B');

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReplySize,
    ::testing::Values(
        // The empty handshake, the smallest there is: 9 bytes.
        SizeCase{"empty", "", "", "Handshake inválido"},
        SizeCase{"not_utf8", "\xFF", "", "Handshake inválido"},
        SizeCase{"no_bar", "UPLOAD", "", "Handshake inválido"},
        // Full text exactly at the limit: 9 + 26 = 11 + 24.
        SizeCase{"short_operation", "X|", "", "Operación no soportada: X"},
        SizeCase{"other_operation", "DOWNLOAD|x|sr", "", "Operación no soportada: DOWNLOAD"},
        SizeCase{"control_operation", CONTROLS + "|x|sr", "", "Operación no soportada"},
        SizeCase{"unknown_engine", "UPLOAD|x|xyz", "", "Protocolo desconocido: xyz"},
        // 300 escapes of 4 bytes each: the reply would be four times the request.
        SizeCase{"control_engine", "UPLOAD|x|" + CONTROLS, "", "Protocolo desconocido"},
        SizeCase{"empty_name", "UPLOAD||sr", "", "Nombre de archivo inválido"},
        SizeCase{"dot_name", "UPLOAD|.|sr", "", "Nombre de archivo inválido"},
        SizeCase{"long_name", "UPLOAD|" + std::string(300, 'a') + "|sr", "",
                 "Nombre de archivo inválido: tiene 300 bytes, el máximo es 255"},
        SizeCase{"reserved_name", "UPLOAD|.upload-1-0-0.part|sr", "", "Nombre de archivo inválido"},
        SizeCase{"busy", "UPLOAD|a|sr",
                 "Servidor ocupado: 64 transferencias en curso, el máximo es 64",
                 "Servidor ocupado"},
        SizeCase{"busy_long_name", "UPLOAD|" + std::string(100, 'a') + "|sr",
                 "Servidor ocupado: 64 transferencias en curso, el máximo es 64",
                 "Servidor ocupado: 64 transferencias en curso, el máximo es 64"},
        // No generic form, and too long for the request: nothing is sent.
        SizeCase{"storage_short_request", "UPLOAD|a|sr", "Error del almacenamiento del servidor",
                 nullptr},
        SizeCase{"storage_long_request", "UPLOAD|abcdef|sr",
                 "Error del almacenamiento del servidor", "Error del almacenamiento del servidor"}),
    [](const auto& info) { return std::string(info.param.label); });

// The defaults but for a smaller table, stated here because the counts below follow from them.
RefusalLimits small_limits() {
  return {.max_growth = 24,
          .replies_per_second = 5,
          .reply_burst = 10,
          .total_replies_per_second = 200,
          .lines_per_source = 5,
          .lines_in_total = 50,
          .max_sources = 64};
}

constexpr std::uint32_t HOST = 0x0A000001;
constexpr std::size_t REQUEST = 40;  // big enough for "x"

// The block of IPv4 address `ipv4`.
AddressBlock at(std::uint32_t ipv4) { return AddressBlock(SocketAddress{ipv4, 0}); }

struct Tally {
  int lines = 0;
  int replies = 0;
};

Tally flood(RefusalPolicy& policy, const AddressBlock& source, int count, double now) {
  Tally t;
  for (int i = 0; i < count; ++i) {
    const auto v = policy.on_refusal(source, REQUEST, "x", now);
    t.lines += v.log;
    t.replies += v.reply.has_value();
  }
  return t;
}

std::uint64_t suppressed_total(const std::vector<RefusalPolicy::Summary>& summaries) {
  std::uint64_t n = 0;
  for (const auto& s : summaries) n += s.suppressed;
  return n;
}

TEST(RefusalRate, OneSourceGetsABurstOfRepliesThenItsRateAndFewLinesThenOneSummary) {
  RefusalPolicy policy(small_limits());
  const Tally first = flood(policy, at(HOST), 100, 10.0);
  EXPECT_EQ(first.replies, 10);
  EXPECT_EQ(first.lines, 5);
  // The second is not over: nothing owed yet.
  EXPECT_TRUE(policy.take_summaries(10.5).empty());

  const auto summaries = policy.take_summaries(11.0);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].source, std::optional(at(HOST)));
  EXPECT_EQ(summaries[0].suppressed, 95u);
  EXPECT_TRUE(policy.take_summaries(12.0).empty()) << "each summary is given once";

  // One second refills five tokens.
  const Tally later = flood(policy, at(HOST), 100, 11.0);
  EXPECT_EQ(later.replies, 5);
  EXPECT_EQ(later.lines, 5);
}

TEST(RefusalRate, ASourceDoesNotSpendAnother) {
  RefusalPolicy policy(small_limits());
  flood(policy, at(HOST), 1000, 1.0);
  const Tally other = flood(policy, at(HOST + 1), 3, 1.0);
  EXPECT_EQ(other.replies, 3);
  EXPECT_EQ(other.lines, 3);
}

TEST(RefusalRate, ManySourcesShareTheTotalBudgets) {
  RefusalPolicy policy(small_limits());
  Tally t;
  for (std::uint32_t i = 0; i < 60; ++i) {
    const Tally one = flood(policy, at(HOST + i), 10, 1.0);
    t.lines += one.lines;
    t.replies += one.replies;
  }
  EXPECT_EQ(t.replies, 200);
  EXPECT_EQ(t.lines, 50);
}

// An IPv6 host is given a whole /64: its addresses share one source's budget, and another /64
// has its own.
TEST(RefusalRate, AnIPv6SourceIsItsSlash64) {
  RefusalPolicy policy(small_limits());
  const auto v6 = [](std::uint8_t subnet, std::uint8_t host) {
    return AddressBlock(SocketAddress::ipv6(
        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, subnet, 0x12, 0x34, 0, 0, 0, 0, 0, host}, 9000));
  };
  int replies = 0;
  for (std::uint8_t host = 1; host <= 20; ++host)
    replies += flood(policy, v6(1, host), 1, 1.0).replies;
  EXPECT_EQ(replies, 10) << "twenty addresses of one /64 got more than one source's burst";
  EXPECT_EQ(flood(policy, v6(2, 1), 3, 1.0).replies, 3) << "another /64 spent the first's";
  const auto summaries = policy.take_summaries(2.0);
  ASSERT_EQ(summaries.size(), 1u);
  ASSERT_TRUE(summaries[0].source);
  EXPECT_EQ(summaries[0].source->to_string(), "2001:db8:0:1::/64");
}

TEST(RefusalRate, ATooLargeReplyIsNotSentAndSpendsNoToken) {
  RefusalPolicy policy(small_limits());
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(policy.on_refusal(at(HOST), HEADER_SIZE, std::string(100, 'x'), 1.0).reply);
  }
  EXPECT_EQ(flood(policy, at(HOST), 20, 1.0).replies, 10);
}

// A full server's refusals: never a line of their own, all in the summary, replies rate-limited
// as any other and in the form that fits, without a text being built.
TEST(RefusalRate, SummaryOnlyRefusalsAreCountedNotLogged) {
  RefusalPolicy policy(small_limits());
  const std::string text = "Servidor ocupado: 4 transferencias en curso, el máximo es 4";
  int whole = 0;
  int generic = 0;
  for (int i = 0; i < 30; ++i) {
    // Alternately a request the whole text fits in, and one only its generic part fits in.
    const std::size_t request = i % 2 == 0 ? HEADER_SIZE + text.size() : HEADER_SIZE;
    const auto j = policy.judge(at(HOST), request, text, 1.0, /*summary_only=*/true);
    EXPECT_FALSE(j.log);
    whole += j.reply == ReplyForm::whole;
    generic += j.reply == ReplyForm::generic;
  }
  EXPECT_EQ(whole + generic, 10) << "the source's burst";
  EXPECT_EQ(whole, 5);
  EXPECT_EQ(suppressed_total(policy.take_summaries(2.0)), 30u);
  // An ordinary refusal from the same source still gets its line.
  EXPECT_TRUE(policy.on_refusal(at(HOST), REQUEST, "x", 2.0).log);
}

// Spoofed sources, each seen once, 1,000 new ones a second for a minute: the table stays within
// its bound and every refusal is either logged or counted in a summary.
TEST(RefusalTable, StaysBoundedUnderSpoofedSourcesAndLosesNoCount) {
  const RefusalLimits limits = small_limits();
  RefusalPolicy policy(limits);
  std::uint64_t lines = 0;
  std::uint64_t summarised = 0;
  std::uint64_t replies = 0;
  std::uint32_t source = 1;
  for (int ms = 0; ms < 60'000; ++ms) {
    const double now = ms / 1000.0;
    const auto v = policy.on_refusal(at(source++), REQUEST, "x", now);
    lines += v.log;
    replies += v.reply.has_value();
    ASSERT_LE(policy.tracked_sources(), limits.max_sources);
    summarised += suppressed_total(policy.take_summaries(now));
  }
  summarised += suppressed_total(policy.take_summaries(60.0, /*all=*/true));
  EXPECT_EQ(lines + summarised, 60'000u);
  EXPECT_LE(lines, 50u * 61);
  EXPECT_LE(replies, 200u * 61);
}

TEST(RefusalTable, AnIdleSourceIsForgottenAndItsOwedLinesStillSummarised) {
  RefusalLimits limits = small_limits();
  limits.max_sources = 2;
  RefusalPolicy policy(limits);
  flood(policy, at(HOST), 8, 0.0);  // 3 left out
  flood(policy, at(HOST + 1), 1, 0.0);
  // The table is full of live sources: a third shares the entry of the others.
  flood(policy, at(HOST + 2), 8, 0.5);
  EXPECT_EQ(policy.tracked_sources(), 2u);
  // Long after, both are idle and make room; the summaries owed come out on the way.
  flood(policy, at(HOST + 3), 1, 10.0);
  EXPECT_EQ(policy.tracked_sources(), 1u);
  std::uint64_t from_host = 0;
  std::uint64_t from_others = 0;
  for (const auto& s : policy.take_summaries(10.0, /*all=*/true)) {
    if (s.source == at(HOST)) from_host += s.suppressed;
    if (!s.source) from_others += s.suppressed;
  }
  EXPECT_EQ(from_host, 3u);
  EXPECT_EQ(from_others, 3u);
}

}  // namespace
}  // namespace upload::server
