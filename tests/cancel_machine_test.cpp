// An interrupted sender's cancel in the close, as a machine driven step by step: what the
// receiver answers says whether it had published the file, and silence is said to be silence.
#include "machines/cancel_machine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/snw_machine_fixture.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::Conversation;
using testing::SnwEngine;

const SocketAddress kReceiver{testing::LOOPBACK, 9000};
const SocketAddress kStranger{testing::LOOPBACK, 9001};
constexpr const char* TEXT = "Upload interrumpido";

FileClaim claim_of(std::uint64_t size, std::uint8_t fill) {
  FileClaim c{size, {}};
  c.digest.fill(fill);
  return c;
}

struct Answer {
  const char* name;
  std::optional<Bytes> reply;  // none: the receiver stays silent
  Outcome outcome;
};

class CancelAnswers : public ::testing::TestWithParam<Answer> {};

TEST_P(CancelAnswers, SayWhetherTheFileWasStored) {
  const Answer& a = GetParam();
  SnwEngine engine{false};
  engine._context().timeout = MIN_TIMEOUT;
  const FileClaim claim = claim_of(1234, 0xab);
  CancelMachine m(engine._context(), kReceiver, claim, TEXT);
  Conversation c(m, 0.0);
  ASSERT_EQ(c.sent.size(), 1u);
  ASSERT_TRUE(c.sent[0].packet && is_error(*c.sent[0].packet));
  EXPECT_EQ(as_text(c.sent[0].packet->payload).rfind(TEXT, 0), 0u);

  // Neither a stranger's confirmation, nor one of another claim, nor a late ACK says anything.
  c.arrive(kStranger, create_claim_confirmation(claim), 0.001);
  c.reply(create_claim_confirmation(claim_of(1234, 0xcd)), 0.001);
  c.reply(create_ack_packet(0), 0.001);
  EXPECT_FALSE(m.done());

  if (a.reply) {
    c.silence();  // the first cancel was lost: a second goes out
    c.reply(*a.reply, 0.001);
  } else {
    while (!m.done()) c.silence();
  }
  EXPECT_STREQ(outcome_text(m.outcome()), outcome_text(a.outcome));
  const auto cancels = static_cast<int>(c.sent.size());
  EXPECT_EQ(cancels, a.reply ? 2 : CANCEL_ATTEMPTS);
  for (const auto& s : c.sent) EXPECT_EQ(s.bytes, c.sent[0].bytes) << "every cancel the same";
  // Each wait twice the one before, so a receiver busy making the file durable can answer, and
  // silence is called within a few seconds.
  for (std::size_t i = 1; i < c.sent_at.size(); ++i) {
    EXPECT_NEAR(c.sent_at[i] - c.sent_at[i - 1], backed_off(MIN_TIMEOUT, static_cast<int>(i - 1)),
                0.01)
        << i;
  }
  EXPECT_LT(c.now, 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CancelAnswers,
    ::testing::Values(
        Answer{"Confirmation", create_claim_confirmation(claim_of(1234, 0xab)), Outcome::delivered},
        Answer{"Error", create_error_packet("Upload cancelado: el archivo no se guardó"),
               Outcome::cancelled},
        Answer{"Silence", std::nullopt, Outcome::unconfirmed}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver repeats an answer no larger than what asked for it: the cancel must be at least as
// long as the confirmation of the largest claim, or the confirmation would never come back.
TEST(CancelMachine, CancelIsNoShorterThanTheConfirmationItMayGet) {
  SnwEngine engine{false};
  const FileClaim largest = claim_of(UINT64_MAX, 0xff);
  CancelMachine m(engine._context(), kReceiver, largest, TEXT);
  Conversation c(m, 0.0);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_GE(c.sent[0].bytes.size(), create_claim_confirmation(largest).size());
}

}  // namespace
}  // namespace upload
