#include "support/interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "support/errors.hpp"

namespace upload::interrupt {
namespace {

std::atomic<int> g_signal{0};
int g_pipe[2] = {-1, -1};
std::vector<int> g_armed;

void on_signal(int signo) {
  const int saved = errno;
  g_signal.store(signo);
  const char byte = 1;
  // A full pipe already wakes every poll; the lost byte does not matter.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void arm(std::initializer_list<int> signals) {
  if (g_pipe[0] < 0) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
  }
  g_signal.store(0);
  // A wake-up byte left from an earlier signal would keep the pipe readable, and every wait
  // would spin on it until its timeout. Drained after the record is cleared, so a signal that
  // lands in between still shows in the record.
  char drain[64];
  while (::read(g_pipe[0], drain, sizeof drain) > 0) {
  }
  for (int signo : signals) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(signo, &sa, nullptr);
    g_armed.push_back(signo);
  }
}

void disarm() noexcept {
  for (int signo : g_armed) ::signal(signo, SIG_DFL);
  g_armed.clear();
}

bool raised() noexcept { return g_signal.load(std::memory_order_relaxed) != 0; }

int raised_signal() noexcept { return g_signal.load(); }

int wake_fd() noexcept { return g_pipe[0]; }

void throw_if_raised() {
  if (raised()) throw Interrupted();
}

void raise_for_shutdown() noexcept {
  if (g_pipe[0] < 0) {
    g_signal.store(SIGTERM);
    return;
  }
  on_signal(SIGTERM);
}

}  // namespace upload::interrupt
