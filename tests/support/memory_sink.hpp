// A receiving half's sink that keeps what it is given in memory, and can be made to fail.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "files/receive_sink.hpp"

namespace upload::testing {

class MemorySink final : public ReceiveSink {
 public:
  void write(ByteView bytes) override {
    if (on_write) on_write();
    data.append(as_text(bytes));
  }
  void finish(const std::optional<FileClaim>& given) override {
    ++finishes;
    claim = given;
    if (on_finish) on_finish();
    finished = true;
  }

  std::string data;
  int finishes = 0;       // calls of finish(), failed ones included
  bool finished = false;  // a finish() returned: the file was kept
  std::optional<FileClaim> claim;
  std::function<void()> on_write;   // may throw, as a failing sink would
  std::function<void()> on_finish;  // likewise
};

}  // namespace upload::testing
