// What every run of a sender and a receiver through the path simulator must end with.
#pragma once

#include <gtest/gtest.h>

#include "support/path_simulator.hpp"

namespace upload::testing {

// Both ends delivered, the claim confirmed, the content exactly the flow's, and no wake at a
// machine's deadline that found nothing to do (a deadline computed one way and tested another).
inline void expect_delivered_intact(const RunResult& r, std::size_t flow = 0) {
  const FlowResult& f = r.flows.at(flow);
  EXPECT_EQ(r.stop, StopReason::all_done) << stop_text(r.stop);
  EXPECT_EQ(f.sender, Outcome::delivered) << outcome_text(f.sender) << ": " << f.sender_reason;
  EXPECT_EQ(f.receiver, Outcome::delivered)
      << outcome_text(f.receiver) << ": " << f.receiver_reason;
  EXPECT_TRUE(f.confirmed);
  EXPECT_TRUE(f.content_matches);
  EXPECT_EQ(f.stuck_wakes, 0u) << "a wake at a deadline found nothing to do";
}

}  // namespace upload::testing
