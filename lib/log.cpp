/*
 * Turns leveled messages into whole lines for one shared destination. The printf-style entry
 * points meet in vwrite_impl, which formats the text and passes it to write(), where the level and
 * logger name are put in front. The threshold is atomic and read without a lock; the mutex guards
 * the sink and keeps lines from different threads apart.
 */
#include "log.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace upload::log {
namespace {

std::atomic<Level> g_threshold{Level::Info};
std::mutex g_mutex;
Sink g_sink;

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
  }
  return "?";
}

void vwrite_impl(Level level, const char* logger, const char* fmt, va_list args) {
  if (!enabled(level)) return;
  char stack[512];
  // The first vsnprintf uses up the list it is given, so it gets a copy and args stays fresh for
  // the second pass.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(stack, sizeof stack, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  // n leaves out the terminator: 511 characters still fit the stack buffer, while 512 need a heap
  // buffer of 513.
  if (static_cast<std::size_t>(n) < sizeof stack) {
    write(level, logger, std::string_view(stack, static_cast<std::size_t>(n)));
    return;
  }
  std::vector<char> heap(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(heap.data(), heap.size(), fmt, args);
  write(level, logger, std::string_view(heap.data(), static_cast<std::size_t>(n)));
}

}  // namespace

void vwrite(Level level, const char* logger, const char* fmt, va_list args) {
  vwrite_impl(level, logger, fmt, args);
}

void set_threshold(Level level) noexcept { g_threshold.store(level); }
Level threshold() noexcept { return g_threshold.load(std::memory_order_relaxed); }

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void write(Level level, std::string_view logger, std::string_view message) {
  if (!enabled(level)) return;
  std::string line;
  // The fixed text takes at most 14 characters: "[WARNING] " is 10, " - " is 3 and the newline 1.
  line.reserve(logger.size() + message.size() + 16);
  line.append("[").append(level_name(level)).append("] ");
  line.append(logger).append(" - ").append(message);
  // Held while the sink runs, so a sink must not log an enabled line or call set_sink(): the mutex
  // is not recursive.
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    g_sink(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Logger::log(Level level, const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  vwrite_impl(level, name_, fmt, args);
  va_end(args);
}

#define UPLOAD_LOG_AT(method, level)            \
  void Logger::method(const char* fmt, ...) const { \
    va_list args;                               \
    va_start(args, fmt);                        \
    vwrite_impl(level, name_, fmt, args);            \
    va_end(args);                               \
  }
UPLOAD_LOG_AT(debug, Level::Debug)
UPLOAD_LOG_AT(info, Level::Info)
UPLOAD_LOG_AT(warning, Level::Warning)
UPLOAD_LOG_AT(error, Level::Error)
#undef UPLOAD_LOG_AT

}  // namespace upload::log
