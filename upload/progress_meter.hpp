// The one-line meter that `upload --progress` draws on a terminal while the engine sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engines/protocol.hpp"
#include "support/clock.hpp"

namespace upload::cli {

// Draws the engine's progress as one line that is redrawn in place: a bar, the percentage, the
// bytes acknowledged of the total, the current rate, the time left and the resends so far; while
// the total is unknown (a stream not yet read to its end), only the bytes, the rate and the
// resends.
//
// The engine reports after every ACK, far more often than anyone can read, so a report only
// reads the clock and returns, except when FRAME_INTERVAL has passed since the last frame; then
// the frame is formatted into a fixed buffer and written with one write(). The first report
// draws at once. The line never holds a newline: it is erased (finish(), clear(), or the
// destructor) before anything else is written to the terminal, so log lines that follow start
// on a clean line.
class ProgressMeter final : public ProgressObserver {
 public:
  static constexpr double FRAME_INTERVAL = 0.1;  // seconds between frames, at least
  static constexpr int DEFAULT_COLUMNS = 80;     // when the terminal cannot tell its width

  // Draws on `fd`, which the caller has found to be a terminal; the descriptor stays the
  // caller's. `columns` fixes the line's width; 0 asks the terminal at every frame, so that a
  // resized window is followed.
  explicit ProgressMeter(int fd, Clock clock = monotonic_seconds, int columns = 0);
  // Erases the line if it still shows.
  ~ProgressMeter() override;
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  void on_progress(const TransferProgress& progress) override;

  // The transfer completed: draws a last frame at 100 %, then erases the line. Nothing is drawn
  // if no report ever came. Later reports draw nothing.
  void finish() noexcept;

  // The transfer ended otherwise (failure, interrupt): erases the line without a last frame.
  // Later reports draw nothing.
  void clear() noexcept;

 private:
  void draw(double now, bool last) noexcept;
  int columns() const noexcept;
  void emit(const char* data, std::size_t size) noexcept;

  int fd_;
  Clock clock_;
  int fixed_columns_;

  TransferProgress last_{};
  bool started_ = false;
  bool shown_ = false;  // a frame is on the line and has not been erased
  bool done_ = false;   // finish() or clear() ran, or the terminal failed
  double start_ = 0.0;
  double frame_time_ = 0.0;
  std::uint64_t frame_acked_ = 0;
  double rate_ = -1.0;  // bytes per second, smoothed over frames; negative until measured
  std::array<char, 512> line_{};
};

}  // namespace upload::cli
