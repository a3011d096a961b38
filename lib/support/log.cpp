#include "support/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace upload::log {
namespace {

std::atomic<Level> g_threshold{Level::Info};
std::mutex g_mutex;
Sink g_sink;
std::shared_ptr<AsyncOutput::State> g_async;  // guarded by g_mutex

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
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(stack, sizeof stack, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof stack) {
    write(level, logger, std::string_view(stack, static_cast<std::size_t>(n)));
    return;
  }
  std::vector<char> heap(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(heap.data(), heap.size(), fmt, args);
  write(level, logger, std::string_view(heap.data(), static_cast<std::size_t>(n)));
}

using Clock = std::chrono::steady_clock;

// How long the writer waits on the output at a time before it looks whether it should stop.
constexpr auto POLL_SLICE = std::chrono::milliseconds(50);

}  // namespace

struct AsyncOutput::State {
  explicit State(const Options& o) : options(o) {}

  void push(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (broken || queued_bytes + line.size() > options.capacity) {
        ++dropped;
        return;
      }
      queued_bytes += line.size();
      queue.push_back(std::move(line));
    }
    wake.notify_one();
  }

  // Writes all of `text` unless the output fails, or it has been told to stop and its time to
  // give up has come. False when it did not write everything.
  bool write_out(std::string_view text) {
    while (!text.empty()) {
      if (past_give_up()) return false;
      pollfd p{options.fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(POLL_SLICE.count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      if ((p.revents & POLLOUT) == 0) return false;  // no reader, or an error
      // A pipe that polls writable takes PIPE_BUF bytes without blocking.
      const std::size_t chunk = std::min<std::size_t>(text.size(), PIPE_BUF);
      const ssize_t n = ::write(options.fd, text.data(), chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool past_give_up() {
    std::lock_guard lock(mutex);
    return stopping && Clock::now() >= give_up_at;
  }

  void run() noexcept {
    try {
      std::string batch;
      for (;;) {
        std::uint64_t lost = 0;
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] { return stopping || (!broken && (!queue.empty() || dropped > 0)); });
          if (broken) break;
          if (queue.empty()) {
            // The output has caught up: the count of what it missed goes out now.
            lost = dropped;
            dropped = 0;
            if (lost == 0 && stopping) break;
          }
          batch.clear();
          for (const auto& line : queue) batch.append(line);
          queue.clear();
          queued_bytes = 0;
        }
        if (lost > 0) {
          char text[128];
          std::snprintf(text, sizeof text, "[WARNING] %s - %llu líneas de registro descartadas\n",
                        options.logger, static_cast<unsigned long long>(lost));
          batch = text;
        }
        if (!write_out(batch)) {
          // Stopped, or the output failed for good (no reader left): the rest is lost.
          std::lock_guard lock(mutex);
          broken = true;
          queue.clear();
          queued_bytes = 0;
          if (stopping) break;
        }
      }
    } catch (...) {
      // Out of memory for a batch: the rest of the log is lost rather than the process.
    }
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  }

  const Options options;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  std::uint64_t dropped = 0;
  bool stopping = false;
  bool broken = false;  // the output failed: lines are dropped as they come
  bool finished = false;
  Clock::time_point give_up_at;
};

AsyncOutput::AsyncOutput(Options options) : state_(std::make_shared<State>(options)) {
  std::lock_guard lock(g_mutex);
  if (g_async) throw std::logic_error("AsyncOutput: ya hay una salida asíncrona");
  // The thread owns a share of the state, so that one still waiting on the output after the
  // destructor has given up on it touches nothing freed.
  std::thread([state = state_] { state->run(); }).detach();
  g_async = state_;
}

AsyncOutput::~AsyncOutput() {
  {
    std::lock_guard lock(g_mutex);
    g_async.reset();
  }
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->give_up_at =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(state_->options.shutdown_wait));
  state_->wake.notify_one();
  // Bounded by the writer's own give-up time plus one poll slice.
  state_->done.wait_until(lock, state_->give_up_at + 2 * POLL_SLICE,
                          [&] { return state_->finished; });
}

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
  line.reserve(logger.size() + message.size() + 16);
  line.append("[").append(level_name(level)).append("] ");
  line.append(logger).append(" - ").append(message);
  std::unique_lock lock(g_mutex);
  if (g_sink) {
    g_sink(line);
    return;
  }
  line.push_back('\n');
  if (g_async) {
    const std::shared_ptr<AsyncOutput::State> async = g_async;
    lock.unlock();
    async->push(std::move(line));
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Logger::log(Level level, const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  vwrite_impl(level, name_, fmt, args);
  va_end(args);
}

#define UPLOAD_LOG_AT(method, level)                \
  void Logger::method(const char* fmt, ...) const { \
    va_list args;                                   \
    va_start(args, fmt);                            \
    vwrite_impl(level, name_, fmt, args);           \
    va_end(args);                                   \
  }
UPLOAD_LOG_AT(debug, Level::Debug)
UPLOAD_LOG_AT(info, Level::Info)
UPLOAD_LOG_AT(warning, Level::Warning)
UPLOAD_LOG_AT(error, Level::Error)
#undef UPLOAD_LOG_AT

}  // namespace upload::log
