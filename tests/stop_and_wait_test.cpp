// The stop-and-wait engine: each half's machine fed datagrams and times by hand, then the
// driver that runs them (send_file, receive_file) through a scripted network and a stepped
// clock, and one transfer over real loopback UDP.
#include "engines/stop_and_wait.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machines/stop_and_wait_receiver.hpp"
#include "machines/stop_and_wait_sender.hpp"
#include "seal/sha256.hpp"
#include "support/debug_threshold.hpp"
#include "support/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peer.hpp"
#include "support/scripted_hook.hpp"
#include "support/snw_machine_fixture.hpp"
#include "support/temp_dir.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::LOOPBACK;

using testing::Conversation;
using testing::FakeClock;
using testing::LoopbackPeer;
using testing::MemorySink;
using testing::pattern_bytes;
using testing::poll_all;
using testing::read_file;
using testing::ScriptedHook;
using testing::Sent;
using testing::SnwEngine;
using testing::TempDir;
using testing::write_file;

// Nothing is sent to these two addresses in the hand-fed tests: kPeer is the source the machines
// expect and kForeign is one they must refuse. Both share the loopback host, so a machine has to
// tell them apart by more than the IP.
const SocketAddress kPeer{LOOPBACK, 4000};
const SocketAddress kForeign{LOOPBACK, 9};

std::string trace(const std::string& msg) { return "[DEBUG] STOPANDWAIT - " + msg; }
// An ERROR line rather than a DEBUG one, so it appears even when the engine runs without its debug
// trace.
const std::string kTimeoutLine = "[ERROR] STOPANDWAIT - Timeout esperando datos del emisor";

// The wire bytes of a packet that the peer received.
Bytes wire(const Packet& p) { return build_packet(p.seq, p.ack, p.flags, p.payload); }

Bytes text(std::string_view s) { return Bytes(as_bytes(s).begin(), as_bytes(s).end()); }

// Chunks of the given sizes with distinct contents, numbered from `first_seq`.
ChunkList chunks_of(std::initializer_list<std::size_t> sizes, std::uint64_t first_seq = 0) {
  // The seed goes up by one per chunk, so two chunks of equal size still differ and a test
  // comparing payloads notices a swapped or repeated chunk.
  ChunkList list;
  std::uint32_t seed = 1;
  for (std::size_t size : sizes) list.push_back(first_seq++, pattern_bytes(size, seed++));
  return list;
}

// Flips one bit of the last byte, so the length stays right and only the checksum can give the
// damage away. The packet must not be empty, since back() needs an element.
Bytes corrupted(Bytes packet) {
  packet.back() ^= std::byte{0x40};
  return packet;
}

// Returns the message instead of letting the exception out, so a test can compare it with
// EXPECT_EQ. When nothing is thrown the placeholder shows up in the failure output. Exceptions not
// derived from std::exception still pass through.
std::string what_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// A sent datagram may lack a decoded packet, so that is tested before it is dereferenced.
bool is_data_sent(const Sent& s) { return s.packet && is_data(*s.packet); }

// Counts transmissions, not distinct packets: a packet sent once and resent twice adds 3. This
// overload serves the hand-fed tests, the one below serves packets drained from a real socket.
std::size_t data_count(const std::vector<Sent>& sent) {
  std::size_t n = 0;
  for (const Sent& s : sent) n += is_data_sent(s) ? 1 : 0;
  return n;
}

std::size_t data_count(const std::vector<Packet>& sent) {
  std::size_t n = 0;
  for (const Packet& p : sent) n += is_data(p) ? 1 : 0;
  return n;
}

// Keeps every progress report.
struct ProgressLog : ProgressObserver {
  void on_progress(const TransferProgress& p) override { reports.push_back(p); }
  std::vector<TransferProgress> reports;
};

// =============================================================================================
// Sending half, fed by hand

class SnwSender : public testing::DebugLogTest {
 protected:
  // The machine works on the caller's list, which must therefore outlive it. The tests using this
  // overload hold the list in a local or in `owned`.
  StopAndWaitSender& start(const ChunkList& list, ProgressObserver* observer = nullptr) {
    machine.reset();
    return machine.emplace(engine._context(), kPeer, list, /*verified=*/false, observer);
  }
  // A list made for the call, kept as long as its machine.
  StopAndWaitSender& start(ChunkList&& list, ProgressObserver* observer = nullptr) {
    // The old machine goes before its list is replaced, so there is never a live machine whose
    // chunks have been moved or freed underneath it.
    machine.reset();
    owned = std::move(list);
    // `owned` is an lvalue here, so this picks the const reference overload above and does not
    // call itself.
    return start(owned, observer);
  }
  static Bytes ack(std::uint64_t n) { return create_ack_packet(n); }
  const TransferStats& stats() const { return engine.stats(); }

  // Declaration order matters: members are destroyed in reverse, so the machine goes first, then
  // the list it reads, then the engine whose context it was given.
  SnwEngine engine{true};
  ChunkList owned;
  std::optional<StopAndWaitSender> machine;
};

TEST_F(SnwSender, NumbersPacketsByPositionAndTracesEveryStep) {
  // The list numbers its chunks 7, 8 and 9, yet the packets must carry 0, 1, 0. The sequence
  // number comes from the position in the list modulo 2, not from the chunk's own number.
  const ChunkList list = chunks_of({3, 1400, 1}, 7);
  Conversation c(start(list), 0.0);
  // Each reply lets the machine send its next packet, so the third ACK brings out the FIN. ACK 0
  // then serves twice in a row: once for the third chunk and once for the FIN.
  c.reply(ack(0), 0.1).reply(ack(1), 0.1).reply(ack(0), 0.1);
  c.reply(ack(0), 0.1);  // the FIN's

  EXPECT_EQ(machine->outcome(), Outcome::delivered);
  ASSERT_EQ(c.sent.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("position " + std::to_string(i));
    EXPECT_EQ(c.sent[i].bytes, create_data_packet(i % 2, list[i].payload));
    EXPECT_TRUE(c.sent[i].after_drain) << "what was queued before it answers an earlier packet";
  }
  EXPECT_EQ(c.sent[3].bytes, create_fin_packet());
  // The timeouts fit the usual smoothed estimate that starts at 0.5 s with zero deviation. For an
  // RTT of 0.1, the mean is 0.875 × 0.5 + 0.125 × 0.1 = 0.45 and the deviation 0.25 × 0.35 =
  // 0.0875, so 0.45 + 4 × 0.0875 = 0.800. The second sample gives 0.975. The third would give
  // about 1.06 but is reported as 1.000, which fits a ceiling of one second.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              trace("Archivo dividido en 3 chunks de hasta 1409 bytes"),
                              trace("Paquete enviado seq: 0 | chunk 1/3 | size: 3 bytes"),
                              trace("ACK recibido seq: 0"),
                              trace("Nuevo RTO adaptativo: 0.800s (RTT=0.100s)"),
                              trace("Paquete enviado seq: 1 | chunk 2/3 | size: 1400 bytes"),
                              trace("ACK recibido seq: 1"),
                              trace("Nuevo RTO adaptativo: 0.975s (RTT=0.100s)"),
                              trace("Paquete enviado seq: 0 | chunk 3/3 | size: 1 bytes"),
                              trace("ACK recibido seq: 0"),
                              trace("Nuevo RTO adaptativo: 1.000s (RTT=0.100s)"),
                              trace("FIN enviado"),
                              trace("FIN ACK recibido"),
                          }));
  // Four ACKs arrived but only the three for DATA count; the FIN's neither enters this counter nor
  // yields an RTT sample in the trace.
  EXPECT_EQ(stats().acks_accepted, 3u);
  EXPECT_EQ(machine->next_deadline(), NO_DEADLINE);
}

TEST_F(SnwSender, LostDataIsResentWithTheSameBytesAtTheDeadlineOnly) {
  const ChunkList list = chunks_of({100});
  Conversation c(start(list), 0.0);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_DOUBLE_EQ(machine->next_deadline(), 0.5);
  // A timer call that comes early must be harmless: at 0.49 the packet still has 0.01 s left, so
  // nothing is resent and no retry is used up.
  machine->on_timer(0.49);
  EXPECT_TRUE(poll_all(*machine, 0.49).empty()) << "woken before its deadline";

  c.silence();
  ASSERT_EQ(c.sent.size(), 2u);
  EXPECT_DOUBLE_EQ(c.sent_at[1], 0.5);
  EXPECT_EQ(c.sent[1].bytes, c.sent[0].bytes);
  EXPECT_FALSE(c.sent[1].after_drain) << "the first transmission's ACK may be queued already";
  // No back-off: the resend waits the same timeout.
  EXPECT_DOUBLE_EQ(machine->next_deadline(), 1.0);

  // The ACK lands at 0.6, which is 0.1 s after the resend at 0.5. The sample is taken from the
  // resend, hence RTT=0.100s and the new timeout of 0.800 in the trace.
  c.reply(ack(0), 0.1).reply(ack(0));
  ASSERT_EQ(c.sent.size(), 3u);
  EXPECT_TRUE(c.sent[2].packet && is_fin(*c.sent[2].packet));
  // Guards the indexing below: with fewer than six lines the test stops here instead of reading
  // past the end of the vector.
  ASSERT_GE(logs.lines().size(), 6u);
  EXPECT_EQ(logs.lines()[1], trace("Paquete enviado seq: 0 | chunk 1/1 | size: 100 bytes"));
  EXPECT_EQ(logs.lines()[2], trace("Timeout esperando ACK seq: 0, reintentando... (intento 1/20)"));
  // The resend is traced exactly like the first transmission, so only the timeout line between the
  // two tells them apart.
  EXPECT_EQ(logs.lines()[3], logs.lines()[1]);
  EXPECT_EQ(logs.lines()[4], trace("ACK recibido seq: 0"));
  EXPECT_EQ(logs.lines()[5], trace("Nuevo RTO adaptativo: 0.800s (RTT=0.100s)"));
  EXPECT_EQ(stats().data_packets_sent, 2u);
  EXPECT_EQ(stats().resends, 1u);
}

TEST_F(SnwSender, DelayedAckCompletesThePacketAndItsDuplicateCausesNoResend) {
  Conversation c(start(chunks_of({10, 20})), 0.0);
  // The ACK of the first transmission is 0.7 s late: the wait runs out at 0.5 s, the packet goes
  // out again, and the ACK lands 0.2 s after the resend.
  c.reply(ack(0), 0.7);
  ASSERT_EQ(c.sent.size(), 3u);
  // Sampled from the latest transmission (0.2 s), not the first (0.7 s).
  EXPECT_TRUE(logs.contains(trace("Nuevo RTO adaptativo: 0.725s (RTT=0.200s)")));
  // Packet 1 went out at 0.7, the moment the late ACK arrived, so its wait ends at 1.425. The
  // timeout comes from a mean of 0.4625 plus 4 × 0.065625 for the 0.2 s sample.
  EXPECT_NEAR(machine->next_deadline(), 0.7 + 0.725, 1e-9);

  // The ACK of the resend arrives while packet 1 waits: stale, dropped.
  c.reply(ack(0), 0.05);
  EXPECT_EQ(c.sent.size(), 3u);
  EXPECT_NEAR(machine->next_deadline(), 0.7 + 0.725, 1e-9)
      << "the stale ACK must not restart the wait";

  c.reply(ack(1), 0.1).reply(ack(0));
  // Two transmissions of packet 0, one of packet 1 and the FIN. A fourth DATA packet would mean
  // the duplicate ACK had been taken for a request to resend.
  ASSERT_EQ(c.sent.size(), 4u);
  EXPECT_EQ(c.sent[0].packet->seq, 0);
  EXPECT_EQ(c.sent[1].packet->seq, 0);
  EXPECT_EQ(c.sent[2].packet->seq, 1);
  EXPECT_TRUE(is_fin(*c.sent[3].packet));
  EXPECT_EQ(logs.count_prefix(trace("Timeout esperando ACK")), 1u);
  EXPECT_EQ(stats().dropped_unexpected, 1u);
  EXPECT_EQ(stats().resends, 1u);
}

TEST_F(SnwSender, AnyPacketWithTheAckBitAndTheAwaitedNumberIsTheAck) {
  Conversation c(start(chunks_of({1})), 0.0);
  // The packet's own sequence number is 5 and it also carries the DATA and ERROR bits. Only the
  // ACK bit and the acknowledged number 0 are looked at, so the ACK test has to come before any
  // test of the other bits.
  c.reply(build_packet(5, 0, FLAG_ACK | FLAG_DATA | FLAG_ERROR), 0.1);
  ASSERT_EQ(c.sent.size(), 2u);
  EXPECT_TRUE(c.sent[1].packet && is_fin(*c.sent[1].packet));
  EXPECT_TRUE(logs.contains(trace("ACK recibido seq: 0")));
}

// With no chunk to wait for, the FIN is ready on the first poll. The line announcing the division
// is still traced, with a count of zero.
TEST_F(SnwSender, EmptyListGoesStraightToTheFinClose) {
  Conversation c(start(ChunkList{}), 0.0);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].bytes, create_fin_packet());
  c.reply(ack(0));
  EXPECT_EQ(machine->outcome(), Outcome::delivered);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              trace("Archivo dividido en 0 chunks de hasta 1409 bytes"),
                              trace("FIN enviado"),
                              trace("FIN ACK recibido"),
                          }));
}

// A continuation sends only the file's end, and its FIN claims the whole file the client
// declared, not the hash of what went out; a receiver that does not verify hears no claim.
TEST_F(SnwSender, ADeclaredClaimIsTheOneTheFinCarries) {
  // The claimed size is 7003 bytes, more than any case below sends (2803 or 0), so a claim worked
  // out from the chunks can't pass for the declared one.
  const FileClaim declared{5 * 1400 + 3, Sha256().finish()};
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    bool verified;
  };
  const Case cases[] = {
      {"the file's end to a receiver that verifies", {1400, 1400, 3}, true},
      {"nothing left to send: straight to the claim", {}, true},
      {"a receiver that does not verify", {1400, 1400, 3}, false},
      {"nothing left, no verification", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The machine of the previous case still refers to `owned`, so it has to go before the list is
    // replaced.
    machine.reset();
    owned = ChunkList{};
    for (const std::size_t size : c.sizes) {
      owned.push_back(owned.size(), pattern_bytes(size, static_cast<std::uint32_t>(owned.size())));
    }
    Sha256 hash;
    for (std::size_t i = 0; i < owned.size(); ++i) hash.update(owned[i].payload);
    // What a sender would claim if it hashed only the chunks it was given. In the cases with no
    // chunks both digests are of no input, so this claim and the declared one differ in size
    // alone.
    const FileClaim of_sent{owned.total_bytes(), hash.finish()};
    Conversation talk(
        machine.emplace(engine._context(), kPeer, owned, c.verified, nullptr, declared), 0.0);
    // A verifying sender numbers with 16 bits, a plain one with one.
    for (std::size_t i = 0; i < owned.size(); ++i) talk.reply(ack(c.verified ? i : i % 2), 0.1);
    ASSERT_EQ(talk.sent.size(), owned.size() + 1);
    EXPECT_EQ(talk.sent.back().bytes,
              c.verified ? create_claim_fin(declared) : create_fin_packet());
    if (c.verified) {
      // A confirmation counts only if it repeats the declared claim. This one is well formed and
      // comes from the peer, but names another claim, so the machine must go on waiting.
      talk.reply(create_claim_confirmation(of_sent), 0.1);
      EXPECT_FALSE(machine->done()) << "the hash of the end confirms nothing";
      talk.reply(create_claim_confirmation(declared), 0.1);
      EXPECT_TRUE(machine->report().confirmed);
    } else {
      // Without verification the FIN is closed by a plain ACK 0, and the report carries no claim
      // even though one was passed to the constructor.
      talk.reply(ack(0), 0.1);
    }
    EXPECT_EQ(machine->outcome(), Outcome::delivered);
    EXPECT_EQ(machine->report().claim, c.verified ? std::optional(declared) : std::nullopt);
  }
  machine.reset();
}

// ---------------------------------------------------------------------------------------------
// Replies that are not the awaited ACK: dropped, the wait goes on to the transmission's
// deadline, nothing is resent and no retry is counted.

struct StrayCase {
  const char* name;
  Bytes bytes;
  bool foreign;
  // Points at the TransferStats field that must count this stray, which lets one test body check a
  // different counter per case.
  std::uint64_t TransferStats::*counter;
};

class SnwSenderStrays : public SnwSender, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(SnwSenderStrays, AreDroppedWithoutResendOrRetry) {
  const StrayCase& c = GetParam();
  Conversation talk(start(chunks_of({50})), 0.0);
  // The strays arrive at 0.1, 0.2 and 0.3, all before the deadline at 0.5. If one of them
  // restarted the wait, the deadline would move to 0.6 or later.
  for (int i = 0; i < 3; ++i) {
    talk.arrive(c.foreign ? kForeign : kPeer, c.bytes, 0.1);
    EXPECT_DOUBLE_EQ(machine->next_deadline(), 0.5) << "the wait goes on to the same deadline";
  }
  EXPECT_EQ(talk.sent.size(), 1u);
  // The real ACK arrives at 0.4. The expected RTT of 0.400s shows that the sample runs from the
  // one transmission at 0, untouched by the strays between.
  talk.reply(ack(0), 0.1).reply(ack(0));

  EXPECT_EQ(machine->outcome(), Outcome::delivered);
  EXPECT_EQ(data_count(talk.sent), 1u);
  EXPECT_EQ(logs.count_prefix(trace("Timeout esperando ACK")), 0u);
  EXPECT_TRUE(logs.any_containing("(RTT=0.400s)"));
  EXPECT_EQ(stats().*c.counter, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SnwSenderStrays,
    ::testing::Values(StrayCase{"too_short", text("junk"), false, &TransferStats::dropped_corrupt},
                      StrayCase{"bad_checksum", corrupted(create_ack_packet(0)), false,
                                &TransferStats::dropped_corrupt},
                      StrayCase{"error_packet", create_error_packet("ocupado"), false,
                                &TransferStats::dropped_unexpected},
                      StrayCase{"data_packet", create_data_packet(0, as_bytes("x")), false,
                                &TransferStats::dropped_unexpected},
                      StrayCase{"fin_packet", create_fin_packet(), false,
                                &TransferStats::dropped_unexpected},
                      StrayCase{"ack_of_the_other_number", create_ack_packet(1), false,
                                &TransferStats::dropped_unexpected},
                      StrayCase{"ack_of_an_unrelated_number", create_ack_packet(2), false,
                                &TransferStats::dropped_unexpected},
                      StrayCase{"awaited_ack_from_another_source", create_ack_packet(0), true,
                                &TransferStats::dropped_foreign}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Giving up

struct GiveUpCase {
  const char* name;
  // When set, packet 0 is delivered first. The failing packet is then number 1 and waits with an
  // adapted timeout instead of the initial one.
  bool first_packet_acked;
  bool socket_errors;  // the waits fail with socket errors rather than running out
  const char* message;
};

class SnwSenderGivesUp : public SnwSender, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(SnwSenderGivesUp, AfterTwentyFailedWaitsWithoutFin) {
  const GiveUpCase& c = GetParam();
  Conversation talk(start(chunks_of({10, 10})), 0.0);
  if (c.first_packet_acked) talk.reply(ack(0), 0.1);
  // Packets sent before the one that will fail: the latest transmission is already that packet's
  // first, hence the minus one. This gives 0 when packet 0 fails and 1 when packet 1 does.
  const std::size_t earlier = talk.sent.size() - 1;
  // Read after the optional first ACK: 0.5 s when packet 0 fails, and 0.8 s when an RTT of 0.1 has
  // been sampled. Failed waits give no sample, so the value must hold for all twenty.
  const double wait = engine.timeout();
  const double first_wait_from = talk.now;
  for (int i = 0; i < 20; ++i) {
    // The machine must still be running before each of the twenty failures, so giving up after the
    // nineteenth is caught here and giving up late is caught by the outcome below.
    ASSERT_FALSE(machine->done()) << "ended after " << i << " failed waits";
    EXPECT_NEAR(machine->next_deadline() - talk.now, wait, 1e-9) << "every wait the same";
    if (c.socket_errors) {
      talk.fail();
    } else {
      talk.silence();
    }
  }

  EXPECT_EQ(machine->outcome(), Outcome::gave_up);
  EXPECT_EQ(machine->reason(), c.message);
  EXPECT_EQ(machine->next_deadline(), NO_DEADLINE);
  EXPECT_TRUE(poll_all(*machine, talk.now).empty());
  // One first transmission and 19 resends. The twentieth failure ends the transfer instead of
  // bringing out another copy.
  EXPECT_EQ(talk.sent.size(), earlier + 20);
  for (const Sent& s : talk.sent) EXPECT_TRUE(is_data_sent(s));
  // Only silence is certain to use up the full timeout. Waits of 0.5 s add up to 10 s and waits of
  // 0.8 s to 16 s.
  if (!c.socket_errors) {
    EXPECT_NEAR(talk.now - first_wait_from, 20 * wait, 1e-9);
  }
  const int seq = c.first_packet_acked ? 1 : 0;
  std::vector<std::string> expected;
  for (int i = 1; i <= 20; ++i) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "Timeout esperando ACK seq: %d, reintentando... (intento %d/20)", seq, i);
    expected.push_back(trace(line));
  }
  EXPECT_EQ(logs.starting_with(trace("Timeout esperando ACK")), expected);
  // The retry line of the twentieth failure is also the last line of the trace: no FIN follows a
  // packet that was never acknowledged.
  EXPECT_EQ(logs.lines().back(), expected.back());
}

INSTANTIATE_TEST_SUITE_P(
    Silence, SnwSenderGivesUp,
    ::testing::Values(GiveUpCase{"first_packet_silent", false, false,
                                 "No se pudo entregar el paquete seq: 0 tras 20 intentos"},
                      GiveUpCase{"first_packet_socket_errors", false, true,
                                 "No se pudo entregar el paquete seq: 0 tras 20 intentos"},
                      GiveUpCase{"second_packet_silent", true, false,
                                 "No se pudo entregar el paquete seq: 1 tras 20 intentos"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Progress reports: one before the first packet, one per accepted ACK, one per resend.

struct SnwProgressCase {
  const char* name;
  std::vector<std::size_t> sizes;
  // A plain function pointer, so the lambdas that fill it can't capture anything; the conversation
  // is all they work on.
  void (*script)(Conversation& c);  // the FIN's ACK included
  std::uint64_t resends;
};

class SnwSenderProgress : public SnwSender,
                          public ::testing::WithParamInterface<SnwProgressCase> {};

TEST_P(SnwSenderProgress, ReportsMatchWhatWasSent) {
  const SnwProgressCase& c = GetParam();
  ChunkList list;
  std::uint64_t total = 0;
  for (std::size_t size : c.sizes) {
    // The list's current size serves as the next chunk number, so chunks are numbered from 0.
    list.push_back(list.size(), pattern_bytes(size, static_cast<std::uint32_t>(size)));
    total += size;
  }
  ProgressLog progress;
  StopAndWaitSender& m = start(list, &progress);
  // Checked before the Conversation exists, when nothing has been polled from the machine yet. The
  // first report must therefore come from its construction.
  EXPECT_EQ(progress.reports.size(), 1u) << "the first report comes before any packet";
  Conversation talk(m, 0.0);
  c.script(talk);
  EXPECT_EQ(m.outcome(), Outcome::delivered);

  const auto& r = progress.reports;
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].acked_bytes, 0u);
  EXPECT_EQ(r[0].packets_sent, 0u);
  EXPECT_EQ(r[0].resends, 0u);
  EXPECT_DOUBLE_EQ(r[0].timeout, INITIAL_TIMEOUT);
  // Each report is compared with the one before: acknowledged bytes, packets and resends may stand
  // still but never fall, while the total is the same from the first report on.
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    EXPECT_EQ(r[i].total_bytes, total);
    if (i == 0) continue;
    EXPECT_GE(r[i].acked_bytes, r[i - 1].acked_bytes);
    EXPECT_GE(r[i].packets_sent, r[i - 1].packets_sent);
    EXPECT_GE(r[i].resends, r[i - 1].resends);
  }
  EXPECT_EQ(r.back().acked_bytes, total);
  // For three chunks and one resend that makes 1 + 3 + 1 = 5 reports. Neither the FIN nor its ACK
  // adds one.
  EXPECT_EQ(r.size(), 1 + list.size() + c.resends) << "one per ACK and one per resend";
  // The last report must show the timeout as it stands after the final ACK's sample, so the
  // estimate has to be updated before the observer is told.
  EXPECT_DOUBLE_EQ(r.back().timeout, engine.timeout());

  const std::size_t data_seen = data_count(talk.sent);
  // The reported figures are checked against the packets that really left the machine, not against
  // the engine's own counters.
  EXPECT_EQ(r.back().packets_sent, data_seen);
  EXPECT_EQ(r.back().resends, data_seen - list.size());
  EXPECT_EQ(r.back().resends, c.resends);
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, SnwSenderProgress,
    ::testing::Values(SnwProgressCase{"every_ack_on_time",
                                      {100, 1400, 7},
                                      [](Conversation& c) {
                                        // The first three numbers acknowledge the chunks and the
                                        // last 0 the FIN.
                                        for (std::uint64_t n : {0, 1, 0, 0}) {
                                          c.reply(create_ack_packet(n), 0.1);
                                        }
                                      },
                                      0},
                      SnwProgressCase{"lost_data_packet",
                                      {100, 1400, 7},
                                      [](Conversation& c) {
                                        // Packet 0 is acknowledged, then packet 1 runs into its
                                        // deadline and goes out again. The loop below answers that
                                        // resend, the third chunk and the FIN.
                                        c.reply(create_ack_packet(0), 0.1).silence();
                                        for (std::uint64_t n : {1, 0, 0}) {
                                          c.reply(create_ack_packet(n), 0.1);
                                        }
                                      },
                                      1},
                      SnwProgressCase{"late_ack_and_its_stale_copy",
                                      {10, 20},
                                      [](Conversation& c) {
                                        // The wait ends at 0.5 and brings one resend before this
                                        // ACK arrives at 0.7. The copy that follows acknowledges
                                        // nothing new, so it must not produce a report.
                                        c.reply(create_ack_packet(0), 0.7);
                                        c.reply(create_ack_packet(0), 0.05);
                                        c.reply(create_ack_packet(1), 0.1);
                                        c.reply(create_ack_packet(0));
                                      },
                                      1},
                      SnwProgressCase{"three_resends_of_one_packet",
                                      {5},
                                      [](Conversation& c) {
                                        // Three expired waits give four transmissions of the same
                                        // packet, so the expected total is 1 + 1 + 3 = 5 reports.
                                        c.silence(3).reply(create_ack_packet(0), 0.1);
                                        c.reply(create_ack_packet(0));
                                      },
                                      3},
                      SnwProgressCase{"empty_file",
                                      {},
                                      [](Conversation& c) { c.reply(create_ack_packet(0)); },
                                      0}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine's counters run over its whole life; a report counts from the start of its machine.
TEST_F(SnwSender, EachMachineReportsFromZero) {
  const ChunkList first = chunks_of({10});
  // This first machine leaves one resend and two DATA packets in the engine's counters. A second
  // machine that reported those totals directly would start at 2 packets instead of 0.
  Conversation(start(first), 0.0).silence().reply(ack(0), 0.1).reply(ack(0));
  ASSERT_EQ(stats().resends, 1u);

  ProgressLog progress;
  const ChunkList list = chunks_of({10});
  // The second conversation starts at 10.0, so the times a machine works with need not begin at
  // zero.
  Conversation(start(list, &progress), 10.0).reply(ack(0), 0.1).reply(ack(0));
  ASSERT_EQ(progress.reports.size(), 2u);
  EXPECT_EQ(progress.reports[0].packets_sent, 0u);
  EXPECT_EQ(progress.reports[1].packets_sent, 1u);
  EXPECT_EQ(progress.reports[1].resends, 0u);
  EXPECT_EQ(progress.reports[1].acked_bytes, 10u);
}

// =============================================================================================
// Receiving half, fed by hand

class SnwReceiver : public testing::DebugLogTest {
 protected:
  // The machine is created at time 0.0 and its first wait runs from there, so a Conversation on it
  // has to start at 0.0 too.
  StopAndWaitReceiver& start(double first_data_wait = RECEIVER_WAIT, bool accepts_cancel = false) {
    return machine.emplace(engine._context(), kPeer, sink,
                           ReceiveSettings{first_data_wait, accepts_cancel}, 0.0);
  }
  static Bytes data(std::uint64_t seq, std::string_view payload) {
    return create_data_packet(seq, as_bytes(payload));
  }
  // The numbers acknowledged, in order; every datagram sent must be a plain ACK.
  static std::vector<int> acks(const Conversation& c) {
    std::vector<int> numbers;
    for (const Sent& s : c.sent) {
      // Rebuilds the ACK from the number it carries and compares all the bytes, so a stray flag or
      // payload fails too. An undecodable datagram is listed as -1, which matches no expected
      // number.
      EXPECT_TRUE(s.packet && s.bytes == create_ack_packet(s.packet->ack));
      numbers.push_back(s.packet ? s.packet->ack : -1);
    }
    return numbers;
  }

  // Feeds `ignored` a second apart, then DATA 0 and a FIN: the ignored datagrams are neither
  // answered nor written, nor do they extend the wait for the sender.
  void ignores_then_completes(const std::vector<Bytes>& ignored) {
    Conversation c(start(), 0.0);
    // The longest list passed in has six entries, so the last one arrives at 6.0. RECEIVER_WAIT
    // has to be longer than that, or the machine would time out before the real DATA comes.
    for (const Bytes& b : ignored) c.reply(b, 1.0);
    EXPECT_TRUE(c.sent.empty());
    EXPECT_DOUBLE_EQ(machine->next_deadline(), RECEIVER_WAIT);
    c.reply(data(0, "ok")).reply(create_fin_packet());
    EXPECT_EQ(machine->outcome(), Outcome::delivered);
    EXPECT_EQ(sink.data, "ok");
    // One ACK for DATA 0 and one for the FIN, which is acknowledged with 0 as well.
    EXPECT_EQ(acks(c), (std::vector<int>{0, 0}));
  }

  SnwEngine engine{true};
  MemorySink sink;
  std::optional<StopAndWaitReceiver> machine;
};

TEST_F(SnwReceiver, AppendsInOrderAndReAcksADuplicate) {
  Conversation c(start(), 0.0);
  const std::vector<Bytes> script = {data(0, "abc"), data(1, "de"),
                                     data(1, "de"),  // our ACK 1 was lost
                                     data(0, "fg")};
  for (const Bytes& packet : script) {
    c.reply(packet, 1.0);
    // The duplicate moves the deadline too: a sender repeating a packet is alive and is only
    // missing our ACK.
    EXPECT_DOUBLE_EQ(machine->next_deadline(), c.now + RECEIVER_WAIT) << "at " << c.now;
  }
  // The sink is finished at the FIN and not before, which lets it tell a complete file from one
  // that was cut off.
  EXPECT_EQ(sink.finishes, 0);
  c.reply(create_fin_packet(), 1.0);

  EXPECT_EQ(machine->outcome(), Outcome::delivered);
  EXPECT_EQ(machine->next_deadline(), NO_DEADLINE);
  EXPECT_EQ(sink.data, "abcdefg");
  EXPECT_EQ(sink.finishes, 1);
  EXPECT_FALSE(sink.claim);
  // DATA 0, DATA 1, the copy of 1, DATA 0 and the FIN. The copy is answered with its own number,
  // not the expected one; otherwise the sender would never get past packet 1.
  EXPECT_EQ(acks(c), (std::vector<int>{0, 1, 1, 0, 0}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              trace("Datos recibidos seq: 0 | size: 3 bytes"),
                              trace("Datos recibidos seq: 1 | size: 2 bytes"),
                              trace("Paquete duplicado seq: 1 (esperado: 0) - re-ACK"),
                              trace("Datos recibidos seq: 0 | size: 2 bytes"),
                              trace("FIN recibido - transferencia completa"),
                          }));
}

TEST_F(SnwReceiver, FirstDataNumberedOneIsADuplicateAndExtendsTheWait) {
  Conversation c(start(), 0.0);
  // With one-bit numbers, whatever is not the expected 0 looks like a copy of the previous packet,
  // even when no packet came before. It is acknowledged and its payload is not written.
  c.reply(data(1, "zz"), 2.0);
  EXPECT_EQ(acks(c), std::vector<int>{1});
  EXPECT_DOUBLE_EQ(machine->next_deadline(), 2.0 + RECEIVER_WAIT);
  EXPECT_TRUE(logs.contains(trace("Paquete duplicado seq: 1 (esperado: 0) - re-ACK")));
  c.silence();
  EXPECT_EQ(machine->outcome(), Outcome::timed_out);
  EXPECT_EQ(sink.data, "");
}

TEST_F(SnwReceiver, FinCarryingDataIsAFinAndItsPayloadIsDropped) {
  Conversation c(start(), 0.0);
  // The FIN bit has to be tested before the DATA bit. In the other order "cd" would be taken as a
  // repeated packet 0 and the transfer would not end.
  c.reply(data(0, "ab")).reply(build_packet(0, 0, FLAG_FIN | FLAG_DATA, as_bytes("cd")));
  EXPECT_EQ(machine->outcome(), Outcome::delivered);
  EXPECT_EQ(sink.data, "ab");
  EXPECT_EQ(acks(c), (std::vector<int>{0, 0}));
  EXPECT_EQ(logs.count_prefix(trace("Datos recibidos")), 1u);
}

TEST_F(SnwReceiver, PacketsOfOtherKindsAreIgnoredSilentlyAndDoNotExtendTheWait) {
  // An ERROR from the peer belongs in this list because start() leaves accepts_cancel off. The
  // last two entries have neither the DATA nor the FIN bit, with and without a payload.
  const std::vector<Bytes> others = {
      create_handshake_packet("UPLOAD", "a.txt", "snw"),
      create_ack_packet(0),
      create_ack_packet(1),
      create_error_packet("ocupado"),
      build_packet(0, 0, 0x00, as_bytes("x")),
      build_packet(0, 0, 0x20),
  };
  ignores_then_completes(others);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              trace("Datos recibidos seq: 0 | size: 2 bytes"),
                              trace("FIN recibido - transferencia completa"),
                          }));
  // These packets leave no line in the trace, so the counter is the only sign that they were seen.
  EXPECT_EQ(engine.stats().dropped_unexpected, others.size());
}

// A host that offered verification lets its sender call the transfer off: the sender's ERROR
// ends it at once, with what was accepted so far, and gets no answer.
TEST_F(SnwReceiver, SendersErrorEndsTheTransferWhenTheHostAcceptsCancels) {
  Conversation c(start(RECEIVER_WAIT, /*accepts_cancel=*/true), 0.0);
  c.reply(data(0, "abc"), 0.5).reply(data(1, "de"), 0.5);
  // The machine takes its reason from this packet's text and answers with an ERROR of its own,
  // CANCELLED_TEXT. The five bytes of the two accepted packets stay counted.
  c.reply(create_error_packet("Upload interrumpido"), 0.5);
  EXPECT_EQ(machine->outcome(), Outcome::cancelled);
  EXPECT_EQ(machine->reason(), "Upload interrumpido");
  EXPECT_EQ(machine->bytes_received(), 5u);
  // An interrupted sender learns from the answer that nothing was stored.
  ASSERT_EQ(c.sent.size(), 3u);
  EXPECT_EQ(c.sent.back().bytes, create_error_packet(CANCELLED_TEXT));
  // The helper acks() expects plain ACKs only, so the closing ERROR is taken off before the
  // numbers are compared.
  c.sent.pop_back();
  EXPECT_EQ(acks(c), (std::vector<int>{0, 1}));
  EXPECT_EQ(machine->next_deadline(), NO_DEADLINE);
  EXPECT_EQ(logs.lines().back(), trace("El emisor canceló la transferencia: Upload interrumpido"));
}

// A sender that repeats its handshake has only just been told to go ahead: its wait for a
// first DATA starts again, within the host's bound, and only until the first DATA.
TEST_F(SnwReceiver, RepeatedHandshakeRenewsOnlyTheWaitForTheFirstData) {
  struct Case {
    const char* label;
    double renew_at;
    double latest;
    double data_at;  // a first DATA before the renewal; < 0: none
    double deadline;
  };
  // With a first wait of 3 s, a renewal at 2.0 moves the deadline to 5.0. One at 12.0 would give
  // 15.0 but is held to 13.0. One at 0.5 with a bound of 1.0 leaves the original 3.0, since a
  // renewal never brings the deadline closer. Once DATA has come the renewal has no effect.
  for (const Case& k : {Case{"renewed", 2.0, 13.0, -1, 5.0}, Case{"bounded", 12.0, 13.0, -1, 13.0},
                        Case{"never_shortened", 0.5, 1.0, -1, 3.0},
                        Case{"after_the_first_data", 2.0, 13.0, 1.0, 1.0 + RECEIVER_WAIT}}) {
    SCOPED_TRACE(k.label);
    Conversation c(start(3.0), 0.0);
    if (k.data_at >= 0) c.reply(data(0, "a"), k.data_at);
    // The bounded case renews at 12.0, long after the original deadline of 3.0. That works because
    // the machine ends only when on_timer is called, not by time passing alone.
    machine->renew_first_wait(k.renew_at, k.latest);
    EXPECT_DOUBLE_EQ(machine->next_deadline(), k.deadline);
    machine->on_timer(k.deadline - 0.001);
    EXPECT_FALSE(machine->done());
    machine->on_timer(k.deadline);
    EXPECT_EQ(machine->outcome(), Outcome::timed_out);
  }
}

TEST_F(SnwReceiver, UndecodableDatagramsAreTracedAndDroppedAndDoNotExtendTheWait) {
  // An empty datagram, one that is no packet at all, and two real packets with a flipped bit. The
  // damaged FIN matters most: accepting it would end the transfer early.
  const std::vector<Bytes> broken = {
      Bytes{},
      text("12345678"),
      corrupted(create_data_packet(0, as_bytes("abc"))),
      corrupted(create_fin_packet()),
  };
  ignores_then_completes(broken);
  EXPECT_EQ(logs.count(trace("Paquete corrupto descartado")), broken.size());
  EXPECT_EQ(engine.stats().dropped_corrupt, broken.size());
}

TEST_F(SnwReceiver, SilentSenderEndsTimedOutWithWhatWasAccepted) {
  SnwEngine quiet;  // the ERROR line does not depend on the trace
  machine.emplace(quiet._context(), kPeer, sink, ReceiveSettings{}, 0.0);
  Conversation c(*machine, 0.0);
  c.reply(data(0, "abc"), 3.0).reply(data(1, "d"), 3.0);
  machine->on_timer(c.now + RECEIVER_WAIT - 0.01);
  EXPECT_FALSE(machine->done()) << "woken before its deadline";
  // Saved before silence() moves the conversation's clock to the deadline; the last DATA came at
  // 6.0, so the end is due RECEIVER_WAIT after that.
  const double last_data = c.now;
  c.silence();

  EXPECT_EQ(machine->outcome(), Outcome::timed_out);
  EXPECT_EQ(machine->reason(), "el emisor dejó de enviar datos");
  EXPECT_DOUBLE_EQ(c.now - last_data, RECEIVER_WAIT);
  EXPECT_EQ(sink.data, "abcd");
  // What arrived stays in the sink, but it is not finished, because without a FIN nobody has said
  // that the file is complete.
  EXPECT_EQ(sink.finishes, 0);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{kTimeoutLine});
}

TEST_F(SnwReceiver, FirstDataWaitBoundsTheSilenceBeforeTheFirstDatagram) {
  Conversation c(start(3.0), 0.0);
  EXPECT_DOUBLE_EQ(machine->next_deadline(), 3.0);
  c.silence();
  EXPECT_EQ(machine->outcome(), Outcome::timed_out);
  EXPECT_DOUBLE_EQ(c.now, 3.0);
  EXPECT_EQ(sink.data, "");
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(logs.contains(kTimeoutLine));
}

TEST_F(SnwReceiver, AfterTheFirstDataTheWaitIsTheReceiversOwn) {
  Conversation c(start(3.0), 0.0);
  c.reply(data(0, "a"), 2.0);
  // The 3 s limit applies only until DATA arrives. Here DATA comes at 2.0, and the next wait is
  // the full RECEIVER_WAIT from that moment instead of ending at 3.0.
  EXPECT_DOUBLE_EQ(machine->next_deadline(), 2.0 + RECEIVER_WAIT);
}

TEST_F(SnwReceiver, FailedWaitEndsAsFailed) {
  Conversation c(start(), 0.0);
  // A socket error ends the receiver at the first occurrence, unlike the sender, which counts it
  // as one failed wait out of twenty. The error's text becomes the reason.
  c.reply(data(0, "abc")).fail("error al recibir: Network is unreachable");
  EXPECT_EQ(machine->outcome(), Outcome::failed);
  EXPECT_EQ(machine->reason(), "error al recibir: Network is unreachable");
  EXPECT_EQ(sink.data, "abc");
  EXPECT_EQ(acks(c), std::vector<int>{0});
  // The same ERROR line is logged as for a silent sender, so the log alone does not tell the two
  // ends apart; the outcome and the reason do.
  EXPECT_TRUE(logs.contains(kTimeoutLine));
}

TEST_F(SnwReceiver, OtherSourcesAreIgnoredAndDoNotExtendTheWait) {
  Conversation c(start(), 0.0);
  // The foreign DATA has the expected number and the foreign FIN is valid. Without the source
  // check the first would be written and the second would end the transfer.
  c.arrive(kForeign, data(0, "intruso"), 4.0).arrive(kForeign, create_fin_packet(), 1.0);
  EXPECT_TRUE(c.sent.empty());
  EXPECT_DOUBLE_EQ(machine->next_deadline(), RECEIVER_WAIT);
  c.reply(data(0, "real"));
  // The foreign datagrams took the time to 5.0 without touching the deadline. The peer's own DATA,
  // arriving at once after them, is what moves it.
  EXPECT_DOUBLE_EQ(machine->next_deadline(), 5.0 + RECEIVER_WAIT);
  c.silence();

  EXPECT_EQ(machine->outcome(), Outcome::timed_out);
  EXPECT_EQ(sink.data, "real");
  EXPECT_EQ(acks(c), std::vector<int>{0});
  EXPECT_EQ(engine.stats().dropped_foreign, 2u);
}

// ---------------------------------------------------------------------------------------------
// A sender that marks its DATA is numbered with 16 bits: a copy up to 16 numbers behind the
// expected one is of a packet accepted a moment ago and gets its ACK again, which restarts the
// wait; anything further behind or ahead, or unmarked, is not this transfer's and is dropped.

Bytes marked_data(std::uint16_t seq, std::string_view payload) {
  // The mark travels in the acknowledgement field, which a DATA packet has no other use for here;
  // the flags stay those of ordinary DATA.
  return build_packet(seq, VERIFIED_DATA_MARK, FLAG_DATA, as_bytes(payload));
}

struct SixteenBitCase {
  const char* name;
  Bytes packet;  // arriving when 20 packets were accepted
  int reacked;   // the number acknowledged again, -1 when dropped
};

class SnwReceiverSixteenBit : public SnwReceiver,
                              public ::testing::WithParamInterface<SixteenBitCase> {};

TEST_P(SnwReceiverSixteenBit, AcknowledgesAgainOnlyRecentCopies) {
  const SixteenBitCase& c = GetParam();
  Conversation talk(start(), 0.0);
  // Numbers 0 to 19 are accepted half a second apart. They already go beyond the two numbers of
  // the one-bit scheme, so the mark on the first DATA must have switched the receiver to 16 bits.
  for (std::uint16_t n = 0; n < 20; ++n) talk.reply(marked_data(n, "x"), 0.5);
  ASSERT_EQ(talk.sent.size(), 20u);
  // Taken before the packet under test, so that a dropped one can be shown to leave both the
  // deadline and the number of trace lines as they were.
  const double deadline = machine->next_deadline();
  const std::size_t lines = logs.lines().size();

  talk.reply(c.packet, 1.0);
  EXPECT_EQ(sink.data, std::string(20, 'x')) << "nothing written";
  if (c.reacked >= 0) {
    ASSERT_EQ(talk.sent.size(), 21u);
    EXPECT_EQ(talk.sent.back().bytes, create_ack_packet(static_cast<std::uint64_t>(c.reacked)));
    EXPECT_DOUBLE_EQ(machine->next_deadline(), talk.now + RECEIVER_WAIT);
    EXPECT_EQ(logs.lines().back(), trace("Paquete duplicado seq: " + std::to_string(c.reacked) +
                                         " (esperado: 20) - re-ACK"));
  } else {
    EXPECT_EQ(talk.sent.size(), 20u);
    EXPECT_DOUBLE_EQ(machine->next_deadline(), deadline);
    EXPECT_EQ(engine.stats().dropped_unexpected, 1u);
    EXPECT_EQ(logs.lines().size(), lines) << "dropped without a trace";
  }

  // The expected number is still 20.
  talk.reply(marked_data(20, "z"));
  EXPECT_EQ(sink.data, std::string(20, 'x') + "z");
  EXPECT_EQ(talk.sent.back().bytes, create_ack_packet(20));
}

// With 20 expected, 19 is 1 behind and 4 is 16 behind, so both get their ACK again, while 3 is 17
// behind and dropped. Modulo 65536, 65535 is 21 behind and 21 is 65535 behind, so both fall
// outside the window. The unmarked packet is dropped even though its number is the expected one.
INSTANTIATE_TEST_SUITE_P(
    Copies, SnwReceiverSixteenBit,
    ::testing::Values(SixteenBitCase{"one_behind", marked_data(19, "x"), 19},
                      SixteenBitCase{"sixteen_behind", marked_data(4, "x"), 4},
                      SixteenBitCase{"seventeen_behind", marked_data(3, "x"), -1},
                      SixteenBitCase{"behind_across_the_wrap", marked_data(65535, "x"), -1},
                      SixteenBitCase{"one_ahead", marked_data(21, "x"), -1},
                      SixteenBitCase{"unmarked_with_the_expected_number",
                                     create_data_packet(20, as_bytes("x")), -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A sink that fails or refuses: the transfer ends, the sender gets an ERROR with the reason
// (best effort: the end does not hang on it), and the packet that failed is not acknowledged.

struct SinkFailureCase {
  const char* name;
  bool at_finish;  // at the FIN rather than at the first write
  bool refusal;    // TransferRejected rather than FileError
  Outcome outcome;
};

class SnwReceiverSinkFails : public SnwReceiver,
                             public ::testing::WithParamInterface<SinkFailureCase> {};

TEST_P(SnwReceiverSinkFails, TellsTheSenderWhyAndAcknowledgesNothingMore) {
  const SinkFailureCase& c = GetParam();
  const std::string reason = c.refusal ? "el archivo supera la cuota" : "No space left on device";
  // The two exception types must lead to different outcomes: TransferRejected is a refusal by the
  // sink and FileError a failure of the file. The captured references stay valid because the
  // machine runs within this test.
  const std::function<void()> failure = [&] {
    if (c.refusal) throw TransferRejected(reason);
    throw FileError(reason);
  };
  (c.at_finish ? sink.on_finish : sink.on_write) = failure;
  Conversation talk(start(), 0.0);
  // When the write fails the transfer is over before the FIN arrives, so the FIN goes unanswered.
  // When the finish fails, DATA 0 has been acknowledged already.
  talk.reply(data(0, "abc")).reply(create_fin_packet());

  EXPECT_EQ(machine->outcome(), c.outcome);
  EXPECT_EQ(machine->reason(), reason);
  EXPECT_EQ(machine->next_deadline(), NO_DEADLINE);
  // A write that throws must come before its ACK is queued. An ACK for bytes that were not stored
  // would let the sender take the packet as delivered.
  const std::size_t acks_sent = c.at_finish ? 1 : 0;
  ASSERT_EQ(talk.sent.size(), acks_sent + 1);
  if (c.at_finish) {
    EXPECT_EQ(talk.sent[0].bytes, create_ack_packet(0));
  }
  EXPECT_EQ(talk.sent.back().bytes, create_error_packet(reason));
  EXPECT_TRUE(talk.sent.back().best_effort);
  EXPECT_EQ(sink.finishes, c.at_finish ? 1 : 0) << "a failed write ends the transfer at once";
  talk.reply(data(0, "abc")).reply(create_fin_packet());
  EXPECT_EQ(talk.sent.size(), acks_sent + 1) << "an ended receiver answers nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, SnwReceiverSinkFails,
    ::testing::Values(SinkFailureCase{"write_fails", false, false, Outcome::file_error},
                      SinkFailureCase{"write_refused", false, true, Outcome::refused},
                      SinkFailureCase{"finish_fails", true, false, Outcome::file_error},
                      SinkFailureCase{"finish_refused", true, true, Outcome::refused}),
    [](const auto& info) { return std::string(info.param.name); });

// =============================================================================================
// send_file: the sending machine run over a socket, through a scripted network

class SnwSendFile : public testing::DebugLogTest {
 protected:
  // The engine takes its time from the stepped clock, so the timeouts below pass without any real
  // waiting.
  SnwSendFile() { engine.set_clock(clock.clock()); }

  void send(const ChunkList& list) {
    // A chunk list is given, so the path isn't opened. Datagrams really leave through `sock` to
    // the peer's socket, while what comes back is taken from the script.
    engine.send_file("unused", "remote.bin", peer.endpoint(), sock, &list, net.hook());
  }
  ScriptedHook& ack(std::uint64_t n, double delay = 0.0) {
    // Replies are queued before the send starts and used up in order, one per wait. Their source
    // is the peer's real address, which the engine compares with the endpoint it was given.
    return net.deliver(create_ack_packet(n), peer.address(), delay);
  }

  // `net` holds on to the clock and the engine reads it, so the clock is declared first and
  // destroyed last.
  FakeClock clock;
  ScriptedHook net{clock};
  LoopbackPeer peer;
  UdpSocket sock;
  StopAndWait engine{true};
};

TEST_F(SnwSendFile, ReadsTheFileWhenNoChunkListIsGiven) {
  TempDir dir;
  const Bytes content = pattern_bytes(3000);
  write_file(dir.file("src.bin"), content);
  ack(0).deliver(create_ack_packet(1), peer.address());
  ack(0);
  ack(0);
  engine.send_file(dir.file("src.bin"), "remote.bin", peer.endpoint(), sock, nullptr, net.hook());

  // 3000 bytes make chunks of 1400, 1400 and 200, and the FIN is the fourth packet. The scripted
  // ACKs follow the same pattern: 0, 1, 0 and 0 for the FIN.
  const auto sent = peer.drain(4);
  ASSERT_EQ(data_count(sent), 3u);
  Bytes joined;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].seq, i % 2);
    joined.insert(joined.end(), sent[i].payload.begin(), sent[i].payload.end());
  }
  EXPECT_EQ(sent[0].payload.size(), 1400u);
  EXPECT_EQ(sent[2].payload.size(), 200u);
  EXPECT_EQ(joined, content);
  EXPECT_TRUE(is_fin(sent[3]));
  EXPECT_TRUE(logs.contains(trace("Archivo dividido en 3 chunks de hasta 1409 bytes")));
  EXPECT_EQ(sock.busy_wait(), 0.0) << "the send's busy wait is the send's alone";
}

TEST_F(SnwSendFile, MissingFileFailsBeforeAnythingIsSent) {
  TempDir dir;
  EXPECT_THROW(
      engine.send_file(dir.file("nope.bin"), "x", peer.endpoint(), sock, nullptr, net.hook()),
      FileError);
  // An empty list of timeouts shows that the hook was never called: the file is opened before the
  // first packet goes out and before the first wait.
  EXPECT_TRUE(net.timeouts().empty());
  EXPECT_TRUE(peer.drain(0, 0.05).empty());
}

TEST_F(SnwSendFile, FileThatChangesDuringTheSendThrowsFileError) {
  TempDir dir;
  write_file(dir.file("src.bin"), pattern_bytes(3000));
  const ChunkList list = ChunkList::open_file(dir.file("src.bin"));
  // The list was built while the file had 3000 bytes and still expects them, but only 100 are left
  // when the payloads are needed. A FIN here would tell the receiver that a cut file was complete,
  // so none may follow.
  std::filesystem::resize_file(dir.file("src.bin"), 100);
  ack(0).deliver(create_ack_packet(1), peer.address());
  EXPECT_THROW(send(list), FileError);
  for (const Packet& p : peer.drain(0, 0.05)) EXPECT_FALSE(is_fin(p));
}

TEST_F(SnwSendFile, WaitsWhatIsLeftOfTheDeadlineAfterAStray) {
  net.deliver(create_ack_packet(1), peer.address(), 0.1);
  net.deliver(create_ack_packet(1), kForeign, 0.2);
  ack(0, 0.1);
  ack(0);
  send(chunks_of({5}));
  ASSERT_GE(net.timeouts().size(), 3u);
  // The first stray uses 0.1 s of the 0.5 and the foreign one another 0.2, so the waits are 0.5,
  // 0.4 and 0.2. Restarting with a full timeout after each stray would let a steady stream of them
  // put off the resend for ever.
  EXPECT_DOUBLE_EQ(net.timeouts()[0], 0.5);
  EXPECT_NEAR(net.timeouts()[1], 0.4, 1e-9);
  EXPECT_NEAR(net.timeouts()[2], 0.2, 1e-9);
}

TEST_F(SnwSendFile, TimerCarriesOverToTheNextTransfer) {
  ack(0, 0.1);
  ack(0);
  send(chunks_of({5}));
  const std::size_t first_call_waits = net.timeouts().size();
  ack(0, 0.1);
  ack(0);
  send(chunks_of({5}));
  ASSERT_GT(net.timeouts().size(), first_call_waits);
  // The engine, not the machine, keeps the estimate: the 0.1 s sample of the first transfer makes
  // the second one start with 0.8 instead of 0.5.
  EXPECT_NEAR(net.timeouts()[first_call_waits], 0.800, 1e-9);
}

TEST_F(SnwSendFile, FailedSendPassesToTheCaller) {
  const ChunkList list = chunks_of({5});
  // Broadcast without SO_BROADCAST is refused by the kernel.
  EXPECT_THROW(engine.send_file("", "x", Endpoint{"255.255.255.255", 9}, sock, &list, net.hook()),
               SocketError);
  // Port 0 is no valid destination, so the system refuses this send as well. Both errors must come
  // out at once rather than count as one of the twenty tries.
  EXPECT_THROW(engine.send_file("", "x", Endpoint{"127.0.0.1", 0}, sock, &list, net.hook()),
               SocketError);
  EXPECT_TRUE(net.timeouts().empty());
  EXPECT_EQ(sock.busy_wait(), 0.0) << "the send's busy wait is put back on every way out";
}

TEST_F(SnwSendFile, SilentPeerCostsTwentyTimeoutsAndThrowsDeliveryError) {
  const double start = clock.now;
  try {
    send(chunks_of({10}));
    FAIL() << "no DeliveryError";
  } catch (const DeliveryError& e) {
    EXPECT_STREQ(e.what(), "No se pudo entregar el paquete seq: 0 tras 20 intentos");
  }
  // Twenty waits of 0.5 s make 10 s on the stepped clock. An equal total also shows that the
  // timeout did not grow between tries.
  EXPECT_NEAR(clock.now - start, 20 * 0.5, 1e-9);
  EXPECT_EQ(peer.drain(20).size(), 20u);
}

TEST_F(SnwSendFile, SocketErrorsFromTheWaitAreFailedWaits) {
  // The hook throws a socket error on each of twenty waits. The driver has to turn them into
  // failed waits of the machine, since the caller must see the delivery message and not the
  // socket's.
  net.fail(20);
  EXPECT_EQ(what_of([&] { send(chunks_of({10})); }),
            "No se pudo entregar el paquete seq: 0 tras 20 intentos");
  EXPECT_EQ(net.timeouts().size(), 20u);
}

// Interrupts are no failed waits: they leave the call at once.
TEST_F(SnwSendFile, InterruptWhileWaitingForAnAckPassesOut) {
  // The first wait times out and causes a resend; the second is interrupted. That accounts for the
  // two datagrams and the single timeout line, and the interrupt itself adds none.
  net.silence().interrupt();
  EXPECT_THROW(send(chunks_of({10, 10})), Interrupted);
  EXPECT_EQ(peer.drain(2).size(), 2u);
  EXPECT_EQ(logs.count_prefix(trace("Timeout esperando ACK")), 1u);
}

TEST_F(SnwSendFile, InterruptDuringTheFinClosePassesOut) {
  ack(0);
  // The only chunk has been acknowledged, so the interrupt meets the wait for the FIN's ACK. It
  // must leave send_file there too and not be taken for a finished transfer.
  net.interrupt();
  EXPECT_THROW(send(chunks_of({10})), Interrupted);
  const auto sent = peer.drain(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(is_fin(sent[1]));
}

// =============================================================================================
// receive_file: the receiving machine run over a socket into a file, through a scripted network

class SnwReceiveFile : public testing::DebugLogTest {
 protected:
  SnwReceiveFile() { engine.set_clock(clock.clock()); }

  // The output file is real and is read back after the call, so these tests also cover the
  // opening, flushing and closing around the machine.
  ReceiveOutcome receive() { return engine.receive_file(out, sock, peer.endpoint(), net.hook()); }
  ScriptedHook& data(std::uint64_t seq, std::string_view payload) {
    return net.deliver(create_data_packet(seq, as_bytes(payload)), peer.address());
  }
  std::string written() const {
    const Bytes b = read_file(out);
    return std::string(as_text(b));
  }

  FakeClock clock;
  ScriptedHook net{clock};
  LoopbackPeer peer;  // plays the sender
  UdpSocket sock;
  StopAndWait engine{true};
  TempDir dir;
  // Built from `dir`, so it must be declared after it.
  std::string out = dir.file("out.bin");
};

TEST_F(SnwReceiveFile, EmptyTransferCompletesWithAnEmptyFile) {
  net.deliver(create_fin_packet(), peer.address());
  // A FIN as the first packet is a valid, empty transfer. The output file still has to exist,
  // because it is created when the call begins and not at the first write.
  EXPECT_EQ(receive(), ReceiveOutcome::completed);
  EXPECT_TRUE(engine.failure_reason().empty());
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(written(), "");
  const auto sent = peer.drain(1, 1.0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(wire(sent[0]), create_ack_packet(0));
}

TEST_F(SnwReceiveFile, SilenceEndsTimedOutWithTheDataKept) {
  data(0, "abc");
  EXPECT_EQ(receive(), ReceiveOutcome::timed_out);
  EXPECT_EQ(engine.failure_reason(), "el emisor dejó de enviar datos");
  EXPECT_EQ(written(), "abc");
  // Two waits: one answered at once by the DATA, and one that finds the script used up and so ends
  // in silence. The clock did not move in between, so both were given the full RECEIVER_WAIT.
  EXPECT_EQ(net.timeouts(), (std::vector<double>{RECEIVER_WAIT, RECEIVER_WAIT}));
}

TEST_F(SnwReceiveFile, SocketFailureEndsAsFailed) {
  data(0, "abc");
  net.fail();
  EXPECT_EQ(receive(), ReceiveOutcome::failed);
  EXPECT_EQ(engine.failure_reason(), "error al recibir: Connection refused");
  EXPECT_EQ(written(), "abc");
  EXPECT_TRUE(logs.contains(kTimeoutLine));
}

TEST_F(SnwReceiveFile, TruncatesTheOutputFileBeforeTheFirstWait) {
  write_file(out, as_bytes("contenido anterior"));
  bool checked = false;
  // A hook of its own instead of the scripted one, because the file has to be looked at while
  // receive_file is waiting. After the call it would be too late to tell when it was emptied.
  const RecvHook hook = [&](double) -> Datagram {
    EXPECT_EQ(std::filesystem::file_size(out), 0u);
    checked = true;
    throw ReceiveTimeout();
  };
  EXPECT_EQ(engine.receive_file(out, sock, peer.endpoint(), hook), ReceiveOutcome::timed_out);
  // Without this flag the test would pass even if the hook never ran and the size was never looked
  // at.
  EXPECT_TRUE(checked);
  EXPECT_EQ(written(), "");
}

TEST_F(SnwReceiveFile, UncreatableOutputFileFailsBeforeAnyWait) {
  EXPECT_THROW(
      engine.receive_file(dir.file("no/such/dir/out.bin"), sock, peer.endpoint(), net.hook()),
      FileError);
  EXPECT_TRUE(net.timeouts().empty());
}

TEST_F(SnwReceiveFile, WriteFailurePassesOutTellsTheSenderAndTheFinIsNotAcknowledged) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  out = "/dev/full";
  // Opening /dev/full works but writing to it fails with "No space left on device". The 1000 bytes
  // are accepted at first, evidently still buffered, so DATA 0 gets its ACK and the error appears
  // only when the FIN makes the file be flushed.
  net.deliver(create_data_packet(0, pattern_bytes(1000)), peer.address());
  net.deliver(create_fin_packet(), peer.address());
  EXPECT_THROW(receive(), FileError);
  const auto sent = peer.drain(2, 1.0);
  // The ACK of DATA 0 and the ERROR, with nothing for the FIN. Acknowledging it would tell the
  // sender that the file had been stored.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(wire(sent[0]), create_ack_packet(0));
  ASSERT_TRUE(is_error(sent[1]));
  EXPECT_NE(as_text(sent[1].payload).find("No space left on device"), std::string::npos);
}

TEST_F(SnwReceiveFile, FailedAckSendPassesOutWithTheDataKept) {
  const Endpoint broadcast{"255.255.255.255", 9};
  // The datagram's source is the broadcast address itself, so it passes the source check and its
  // DATA is accepted. The ACK then goes to that address, which the system refuses for a socket
  // without SO_BROADCAST.
  net.deliver(create_data_packet(0, as_bytes("abc")), resolve(broadcast));
  EXPECT_THROW(engine.receive_file(out, sock, broadcast, net.hook()), SocketError);
  // The bytes are in the file although the ACK never left: writing comes first, and the file is
  // closed properly while the exception passes out.
  EXPECT_EQ(written(), "abc");
}

TEST_F(SnwReceiveFile, InterruptPassesOutWithTheDataKept) {
  data(0, "abc");
  net.interrupt();
  EXPECT_THROW(receive(), Interrupted);
  EXPECT_EQ(written(), "abc");
  // An interrupt says nothing about the sender, so the line that blames its silence must not be
  // logged.
  EXPECT_FALSE(logs.contains(kTimeoutLine));
}

// =============================================================================================
// Both halves over real UDP

TEST(SnwRoundTrip, CarriesAFileIntactOverLoopback) {
  TempDir dir;
  const Bytes content = pattern_bytes(300 * 1024 + 123, 42);
  write_file(dir.file("src.bin"), content);

  UdpSocket receiver_sock;
  // Port 0 lets the system choose a free port. Both sockets are bound before either half starts,
  // so each side's address is known in advance and a packet sent early waits in the receiver's
  // socket instead of being lost.
  receiver_sock.bind(SocketAddress{LOOPBACK, 0});
  UdpSocket sender_sock;
  sender_sock.bind(SocketAddress{LOOPBACK, 0});
  const Endpoint receiver_at = receiver_sock.local_address().to_endpoint();
  const Endpoint sender_at = sender_sock.local_address().to_endpoint();

  StopAndWait receiver;
  StopAndWait sender;
  // Starts as failed, so the check at the end can pass only if receive_file really returned
  // completed.
  ReceiveOutcome outcome = ReceiveOutcome::failed;
  std::exception_ptr receiver_error;
  std::thread receiving([&] {
    try {
      outcome = receiver.receive_file(dir.file("dst.bin"), receiver_sock, sender_at);
    } catch (...) {
      // An exception that left the thread's function would end the whole program, so it is kept
      // and checked after the join.
      receiver_error = std::current_exception();
    }
  });
  std::exception_ptr sender_error;
  try {
    sender.send_file(dir.file("src.bin"), "dst.bin", receiver_at, sender_sock);
  } catch (...) {
    // Caught here so that join() is reached in every case; destroying a thread that has not been
    // joined ends the program.
    sender_error = std::current_exception();
  }
  // The outcome, the receiver's error and the output file belong to the other thread until this
  // returns, so they are read only afterwards.
  receiving.join();

  ASSERT_FALSE(sender_error);
  ASSERT_FALSE(receiver_error);
  EXPECT_EQ(outcome, ReceiveOutcome::completed);
  EXPECT_EQ(read_file(dir.file("dst.bin")), content);
  // The number of chunks, rounded up: 307323 bytes in pieces of 1400 are 219 full ones and a last
  // one of 723, so 220. Resends do not disturb the count, since a packet's ACK is accepted once.
  EXPECT_EQ(sender.stats().acks_accepted, (content.size() + MAX_PAYLOAD - 1) / MAX_PAYLOAD);
}

}  // namespace
}  // namespace upload
