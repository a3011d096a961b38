// Lowers the log threshold to DEBUG while it lives, so that a test can read the engines' traces.
#pragma once

#include <gtest/gtest.h>

#include "support/log.hpp"
#include "support/log_capture.hpp"

namespace upload::testing {

class DebugThreshold {
 public:
  DebugThreshold() { log::set_threshold(log::Level::Debug); }
  // INFO is the threshold every test starts from.
  ~DebugThreshold() { log::set_threshold(log::Level::Info); }
  DebugThreshold(const DebugThreshold&) = delete;
  DebugThreshold& operator=(const DebugThreshold&) = delete;
};

// A fixture whose tests all run at the DEBUG threshold, their log lines captured in `logs`.
class DebugLogTest : public ::testing::Test {
 private:
  DebugThreshold threshold_;

 protected:
  LogCapture logs;
};

}  // namespace upload::testing
