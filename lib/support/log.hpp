// The one log output of a process: "[LEVEL] NAME - message" on standard output, one line per
// message, with one threshold for every logger. By default each line is written and flushed
// before write() returns; while an AsyncOutput exists, lines are queued for a writer thread
// instead, so that a slow or stalled reader of the output never holds up the caller.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace upload::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// Lines below `level` are not written. Default: Info.
void set_threshold(Level level) noexcept;
Level threshold() noexcept;
inline bool enabled(Level level) noexcept { return level >= threshold(); }

// Replaces where whole lines go (without their newline); an empty function restores standard
// output. For tests that read what a component logs.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

// Writes one line if `level` reaches the threshold. Safe to call from several threads. A sink
// takes the line at once, also while an AsyncOutput exists.
void write(Level level, std::string_view logger, std::string_view message);

// While it exists, lines go to `fd` through a queue of at most `capacity` bytes and a thread
// of its own, and write() never waits for the output. When the output cannot keep up and the
// queue is full, lines are dropped and counted; once the writer has emptied the queue again it
// writes "[WARNING] {logger} - {N} líneas de registro descartadas". The writer waits for the
// output with poll(), a bounded wait at a time, and writes at most PIPE_BUF bytes per call, so
// that it notices its end. At most one exists at a time; constructing a second throws
// std::logic_error. The descriptor is not closed.
class AsyncOutput {
 public:
  struct Options {
    int fd = 1;
    std::size_t capacity = 1 << 20;
    const char* logger = "LOG";  // names the line that reports dropped lines
    double shutdown_wait = 0.5;  // seconds that destruction waits for queued lines
  };
  explicit AsyncOutput(Options options);
  // Writes what is queued for at most `shutdown_wait` seconds, then gives up the rest and
  // returns: the writer, if still waiting on the output, ends on its own shortly after, and
  // never outlives the process. Later lines are written synchronously again.
  ~AsyncOutput();
  AsyncOutput(const AsyncOutput&) = delete;
  AsyncOutput& operator=(const AsyncOutput&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// printf-style form of write(); formats nothing below the threshold.
void vwrite(Level level, const char* logger, const char* fmt, va_list args);

// A named logger with printf-style formatting; formats nothing below the threshold.
class Logger {
 public:
  constexpr explicit Logger(const char* name) : name_(name) {}
  const char* name() const noexcept { return name_; }

  void log(Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
  void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void warning(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  const char* name_;
};

}  // namespace upload::log
