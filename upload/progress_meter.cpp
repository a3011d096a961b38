#include "progress_meter.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace upload::cli {
namespace {

constexpr char ERASE[] = "\r\033[K";
constexpr int MAX_BAR = 30;
// Narrower than this, a bar says too little to be worth the room it takes from the numbers.
constexpr int MIN_BAR = 10;
// Weight of the newest frame's rate: steady enough to read, quick enough to follow a stall.
constexpr double RATE_GAIN = 0.3;

// Sizes in binary units, as the command shows the file's size in MB of 1048576 bytes.
void format_size(double bytes, char* out, std::size_t size) {
  if (bytes < 1024.0) {
    std::snprintf(out, size, "%.0f B", bytes);
  } else if (bytes < 1048576.0) {
    std::snprintf(out, size, "%.1f KB", bytes / 1024.0);
  } else if (bytes < 1073741824.0) {
    std::snprintf(out, size, "%.1f MB", bytes / 1048576.0);
  } else {
    std::snprintf(out, size, "%.2f GB", bytes / 1073741824.0);
  }
}

void format_duration(double seconds, char* out, std::size_t size) {
  if (!(seconds >= 0.0) || seconds > 359999.0) {
    std::snprintf(out, size, "--:--");
    return;
  }
  const auto s = static_cast<unsigned long>(std::lround(seconds));
  if (s >= 3600) {
    std::snprintf(out, size, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(out, size, "%lu:%02lu", s / 60, s % 60);
  }
}

// Terminal columns taken by UTF-8 text: one per character, none for continuation bytes.
int display_width(const char* text, std::size_t size) {
  int width = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++width;
  }
  return width;
}

// The bytes of the first `columns` characters of `text`.
std::size_t cut_to_width(const char* text, std::size_t size, int columns) {
  int width = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++width > columns) return i;
  }
  return size;
}

}  // namespace

ProgressMeter::ProgressMeter(int fd, Clock clock, int columns)
    : fd_(fd), clock_(std::move(clock)), fixed_columns_(columns) {}

ProgressMeter::~ProgressMeter() { clear(); }

void ProgressMeter::on_progress(const TransferProgress& progress) {
  if (done_) return;
  last_ = progress;
  const double now = clock_();
  if (!started_) {
    started_ = true;
    start_ = now;
    frame_time_ = now;
    frame_acked_ = progress.acked_bytes;
    draw(now, false);
    return;
  }
  const double since = now - frame_time_;
  if (since < FRAME_INTERVAL) return;
  const std::uint64_t gained =
      progress.acked_bytes > frame_acked_ ? progress.acked_bytes - frame_acked_ : 0;
  const double rate = static_cast<double>(gained) / since;
  rate_ = rate_ < 0 ? rate : rate_ + RATE_GAIN * (rate - rate_);
  frame_time_ = now;
  frame_acked_ = progress.acked_bytes;
  draw(now, false);
}

void ProgressMeter::finish() noexcept {
  if (done_) return;
  if (started_) {
    try {
      draw(clock_(), true);
    } catch (...) {
      // A clock that fails costs the last frame, not the erasing.
    }
  }
  clear();
}

void ProgressMeter::clear() noexcept {
  if (shown_) emit(ERASE, sizeof ERASE - 1);
  shown_ = false;
  done_ = true;
}

int ProgressMeter::columns() const noexcept {
  if (fixed_columns_ > 0) return fixed_columns_;
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return DEFAULT_COLUMNS;
}

void ProgressMeter::draw(double now, bool last) noexcept {
  // A stream's size is known only at its end: until then no bar, percentage or time left.
  const bool known = last_.total_known || last;
  const std::uint64_t total = known ? last_.total_bytes : last_.acked_bytes;
  const std::uint64_t acked = last ? total : std::min(last_.acked_bytes, total);
  const double fraction =
      total == 0 ? (last ? 1.0 : 0.0) : static_cast<double>(acked) / static_cast<double>(total);

  // The last frame shows the whole transfer's average, the others the recent rate.
  const double elapsed = now - start_;
  const double rate = last ? (elapsed > 0 ? static_cast<double>(total) / elapsed : -1.0) : rate_;

  char done_text[24];
  char total_text[24];
  char rate_text[24] = "-- MB";
  char left_text[24];
  format_size(static_cast<double>(acked), done_text, sizeof done_text);
  format_size(static_cast<double>(total), total_text, sizeof total_text);
  if (rate >= 0) format_size(rate, rate_text, sizeof rate_text);
  const auto remaining = static_cast<double>(total - acked);
  if (last) {
    format_duration(0.0, left_text, sizeof left_text);
  } else {
    format_duration(rate > 0 ? remaining / rate : (remaining == 0 ? 0.0 : -1.0), left_text,
                    sizeof left_text);
  }

  char numbers[160];
  const int written =
      known ? std::snprintf(numbers, sizeof numbers,
                            "%3d %%  %s / %s  %s/s  quedan %s  reenvíos: %llu",
                            static_cast<int>(fraction * 100.0), done_text, total_text, rate_text,
                            left_text, static_cast<unsigned long long>(last_.resends))
            : std::snprintf(numbers, sizeof numbers, "%s  %s/s  reenvíos: %llu", done_text,
                            rate_text, static_cast<unsigned long long>(last_.resends));
  std::size_t numbers_size =
      std::min(written > 0 ? static_cast<std::size_t>(written) : 0, sizeof numbers - 1);

  // One column stays free: writing into the last one makes some terminals wrap the line,
  // and a wrapped line can no longer be redrawn in place.
  const int width = columns() - 1;
  const int numbers_width = display_width(numbers, numbers_size);
  const int bar = known ? std::min(MAX_BAR, width - numbers_width - 3) : 0;  // "[", "] "

  std::size_t n = 0;
  line_[n++] = '\r';
  if (bar >= MIN_BAR) {
    const int filled = static_cast<int>(fraction * bar);
    line_[n++] = '[';
    for (int i = 0; i < bar; ++i) line_[n++] = i < filled ? '#' : '-';
    line_[n++] = ']';
    line_[n++] = ' ';
  } else {
    numbers_size = cut_to_width(numbers, numbers_size, std::max(width, 0));
  }
  std::memcpy(line_.data() + n, numbers, numbers_size);
  n += numbers_size;
  std::memcpy(line_.data() + n, "\033[K", 3);
  n += 3;
  emit(line_.data(), n);
  shown_ = !done_;
}

void ProgressMeter::emit(const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The terminal is gone; the transfer goes on without its meter.
      done_ = true;
      shown_ = false;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace upload::cli
