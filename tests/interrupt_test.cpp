// The interrupt record is process-wide and stays raised once a signal lands, so every case
// arms afresh (which clears it) and disarms at the end.
#include "support/interrupt.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "net/udp_socket.hpp"
#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/loopback.hpp"

namespace upload {
namespace {

using testing::LOOPBACK;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    interrupt::arm({SIGUSR1});
    sock.bind(SocketAddress{LOOPBACK, 0});
  }
  void TearDown() override {
    if (helper.joinable()) helper.join();
    interrupt::disarm();
  }

  // Runs `action` on a helper thread after a short delay, while the test thread waits.
  template <typename Action>
  void later(Action action) {
    helper = std::thread([action] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      action();
    });
  }

  UdpSocket sock;
  std::thread helper;
};

// Where the signal is delivered decides how the wait learns of it: on the waiting thread the
// wait itself is cut short; on another thread only the wake-up pipe tells it.
enum class Delivery { to_process, to_waiting_thread, to_helper_thread };

struct LongWaitCase {
  const char* name;
  Delivery delivery;
  double timeout;
};

class InterruptDuringWait : public InterruptTest,
                            public ::testing::WithParamInterface<LongWaitCase> {};

TEST_P(InterruptDuringWait, ReceiveThrowsInterruptedPromptly) {
  const pthread_t waiting = ::pthread_self();
  const Delivery delivery = GetParam().delivery;
  later([waiting, delivery] {
    switch (delivery) {
      case Delivery::to_process:
        ::kill(::getpid(), SIGUSR1);
        break;
      case Delivery::to_waiting_thread:
        ::pthread_kill(waiting, SIGUSR1);
        break;
      case Delivery::to_helper_thread:
        ::pthread_kill(::pthread_self(), SIGUSR1);
        break;
    }
  });
  const double start = monotonic_seconds();
  EXPECT_THROW(testing::receive(sock, GetParam().timeout), Interrupted);
  EXPECT_LT(monotonic_seconds() - start, 10.0);
  EXPECT_TRUE(interrupt::raised());
  EXPECT_EQ(interrupt::raised_signal(), SIGUSR1);
}

INSTANTIATE_TEST_SUITE_P(
    Interrupt, InterruptDuringWait,
    ::testing::Values(LongWaitCase{"process", Delivery::to_process, 60.0},
                      LongWaitCase{"waiting_thread", Delivery::to_waiting_thread, 60.0},
                      LongWaitCase{"helper_thread", Delivery::to_helper_thread, 60.0},
                      LongWaitCase{"process_no_limit", Delivery::to_process,
                                   std::numeric_limits<double>::infinity()},
                      LongWaitCase{"helper_thread_huge_timeout", Delivery::to_helper_thread,
                                   1e300}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterruptTest, SignalBeforeTheReceiveThrowsAtOnce) {
  ::kill(::getpid(), SIGUSR1);
  ASSERT_TRUE(interrupt::raised());
  // Even a datagram already waiting does not hide the interrupt.
  UdpSocket sender;
  sender.send_to(sock.local_address(), as_bytes("x"));
  const double start = monotonic_seconds();
  EXPECT_THROW(testing::receive(sock, 60.0), Interrupted);
  EXPECT_THROW(testing::receive(sock, 60.0), Interrupted) << "the record stays raised";
  EXPECT_LT(monotonic_seconds() - start, 10.0);
}

TEST_F(InterruptTest, InterruptedIsNotASocketError) {
  ::kill(::getpid(), SIGUSR1);
  bool interrupted = false;
  try {
    try {
      testing::receive(sock, 60.0);
    } catch (const SocketError& e) {
      ADD_FAILURE() << "taken for a socket failure: " << e.what();
    }
  } catch (const Interrupted&) {
    interrupted = true;
  }
  EXPECT_TRUE(interrupted);
}

TEST_F(InterruptTest, ShutdownRequestFromAnotherThreadEndsTheWait) {
  later([] { interrupt::raise_for_shutdown(); });
  const double start = monotonic_seconds();
  EXPECT_THROW(testing::receive(sock, 60.0), Interrupted);
  EXPECT_LT(monotonic_seconds() - start, 10.0);
}

TEST_F(InterruptTest, ArmingAgainClearsTheRecordAndTheWaitStaysQuiet) {
  ::kill(::getpid(), SIGUSR1);
  EXPECT_THROW(testing::receive(sock, 1.0), Interrupted);

  interrupt::arm({SIGUSR1});
  EXPECT_FALSE(interrupt::raised());
  EXPECT_EQ(interrupt::raised_signal(), 0);
  // An earlier wake-up left behind must not turn the wait into a busy loop.
  const double cpu_before = thread_cpu_seconds();
  EXPECT_THROW(testing::receive(sock, 1.0), ReceiveTimeout);
  EXPECT_LT(thread_cpu_seconds() - cpu_before, 0.1) << "CPU seconds spent in a 1-second wait";

  // And the next signal is seen again.
  ::kill(::getpid(), SIGUSR1);
  EXPECT_THROW(testing::receive(sock, 1.0), Interrupted);
}

// A busy wait polls without sleeping: a shutdown asked for meanwhile must end it as it ends a
// sleeping wait, whether the request lands during the polling or during the sleep after it.
TEST_F(InterruptTest, ShutdownRequestEndsABusyWait) {
  for (const double busy : {60.0, 0.001}) {
    SCOPED_TRACE(busy);
    interrupt::arm({SIGUSR1});
    sock.set_busy_wait(busy);
    later([] { interrupt::raise_for_shutdown(); });
    const double start = monotonic_seconds();
    EXPECT_THROW(testing::receive(sock, 60.0), Interrupted);
    EXPECT_LT(monotonic_seconds() - start, 10.0);
    helper.join();
  }
}

TEST_F(InterruptTest, DatagramIsDeliveredWhenNoSignalCame) {
  UdpSocket sender;
  const SocketAddress address = sock.local_address();
  later([&sender, address] { sender.send_to(address, as_bytes("hola")); });
  const Datagram d = testing::receive(sock, 30.0);
  helper.join();
  EXPECT_EQ(as_text(d.bytes()), "hola");
  EXPECT_FALSE(interrupt::raised());
}

}  // namespace
}  // namespace upload
