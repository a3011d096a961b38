// A pipe's two ends, closed on destruction: how a forked child tells its parent where it stands.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace upload::testing {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

}  // namespace upload::testing
