// The one log output of a process: "[LEVEL] NAME - message" on standard output, one line per
// message, flushed at once, with one threshold for every logger.
#pragma once

#include <cstdarg>
#include <functional>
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

// Writes one line if `level` reaches the threshold. Safe to call from several threads.
void write(Level level, std::string_view logger, std::string_view message);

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
