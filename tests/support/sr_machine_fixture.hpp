// What tests of selective repeat's machines share: an engine whose context they can hand to a
// machine, so that its trace has the engine's own logger and wording; a sink that keeps what it
// is given in memory; and the numbers read off what a machine handed out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engines/selective_repeat.hpp"
#include "files/receive_sink.hpp"
#include "support/errors.hpp"
#include "support/machine_feed.hpp"
#include "support/memory_sink.hpp"
#include "wire/packet.hpp"

namespace upload::testing {

// The engine's context made reachable: machines built on it trace and count as the engine's do.
struct SrEngine : SelectiveRepeat {
  using CommonMembers::_context;
  using SelectiveRepeat::SelectiveRepeat;
};

// The sequence numbers of the DATA packets among `sent`, in order.
inline std::vector<std::uint64_t> data_seqs(const std::vector<Sent>& sent) {
  std::vector<std::uint64_t> seqs;
  for (const Sent& s : sent) {
    if (s.packet && is_data(*s.packet)) seqs.push_back(s.packet->seq);
  }
  return seqs;
}

inline std::vector<std::uint64_t> data_seqs(const std::vector<Packet>& packets) {
  std::vector<std::uint64_t> seqs;
  for (const Packet& p : packets) {
    if (is_data(p)) seqs.push_back(p.seq);
  }
  return seqs;
}

// The ACK numbers among `sent`, in order; every one must be a bare ACK.
inline std::vector<std::uint64_t> ack_numbers(const std::vector<Sent>& sent) {
  std::vector<std::uint64_t> numbers;
  for (const Sent& s : sent) {
    EXPECT_TRUE(s.packet && s.packet->flags == FLAG_ACK && s.packet->seq == 0 &&
                s.packet->payload.empty())
        << "not a bare ACK";
    if (s.packet) numbers.push_back(s.packet->ack);
  }
  return numbers;
}

}  // namespace upload::testing
