/*
 * Checks the text of log lines by replacing the log's destination with a sink that stores each
 * line in a vector. Threshold and sink outlive a single test, so the fixture sets both beforehand
 * and restores them afterwards. The tests write through the free function or a Logger, then
 * compare the stored lines, which carry no newline. The last one removes the sink and captures
 * standard output, where each line ends with a newline.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace upload {
namespace {

using log::Level;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_threshold(Level::Info);
    // The sink holds a pointer to this fixture, and copies each line because it receives only a
    // view of the text.
    log::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    // Must happen before the fixture is destroyed, or a later line would be stored in a vector
    // that no longer exists.
    log::set_sink({});
    log::set_threshold(Level::Info);
  }

  std::vector<std::string> lines;
};

TEST_F(LogTest, LineLayoutForEachLevel) {
  log::set_threshold(Level::Debug);
  log::write(Level::Debug, "STOPANDWAIT", "ACK recibido seq: 1");
  log::write(Level::Info, "UPLOAD", "Tiempo: 0.42 segundos");
  log::write(Level::Warning, "SELECTIVEREPEAT", "aviso");
  log::write(Level::Error, "UPLOAD", "fallo");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[DEBUG] STOPANDWAIT - ACK recibido seq: 1",
                       "[INFO] UPLOAD - Tiempo: 0.42 segundos",
                       "[WARNING] SELECTIVEREPEAT - aviso",
                       "[ERROR] UPLOAD - fallo",
                   }));
}

TEST_F(LogTest, LoggerFormatsLikePrintf) {
  const log::Logger logger("UPLOAD");
  EXPECT_STREQ(logger.name(), "UPLOAD");
  logger.info("Tiempo: %.2f segundos", 0.4249);
  // The two escaped bytes are one UTF-8 letter and must come through unchanged.
  logger.error("%s (%d)", "a\xC3\xB1o.txt", 7);
  // The percent sign arrives as an argument, so it is printed and not read as a conversion.
  logger.log(Level::Warning, "%s", "100%");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] UPLOAD - Tiempo: 0.42 segundos",
                       "[ERROR] UPLOAD - a\xC3\xB1o.txt (7)",
                       "[WARNING] UPLOAD - 100%",
                   }));
}

TEST_F(LogTest, MessageIsTakenAsTextNotAsFormat) {
  // Read as a format, this text would ask for arguments that nobody passed.
  log::write(Level::Info, "UPLOAD", "50% %s %d");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[INFO] UPLOAD - 50% %s %d");
}

TEST_F(LogTest, ThresholdFiltersLowerLevels) {
  // Pairs a threshold with the lines that survive it when one message of each level is logged, in
  // rising order.
  struct Case {
    Level threshold;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {Level::Debug, {"[DEBUG] T - d", "[INFO] T - i", "[WARNING] T - w", "[ERROR] T - e"}},
      {Level::Info, {"[INFO] T - i", "[WARNING] T - w", "[ERROR] T - e"}},
      {Level::Warning, {"[WARNING] T - w", "[ERROR] T - e"}},
  };
  const log::Logger logger("T");
  for (const Case& c : cases) {
    // All cases share the fixture's vector, so what the previous one left has to go first.
    lines.clear();
    log::set_threshold(c.threshold);
    EXPECT_EQ(log::threshold(), c.threshold);
    logger.debug("d");
    logger.info("i");
    logger.warning("w");
    logger.error("e");
    EXPECT_EQ(lines, c.written) << "threshold " << static_cast<int>(c.threshold);
    // The plain write obeys the same threshold.
    lines.clear();
    log::write(Level::Debug, "T", "d");
    log::write(Level::Info, "T", "i");
    // Of the Debug and Info lines, a Debug threshold passes both, Info passes one and Warning
    // none.
    EXPECT_EQ(lines.size(), c.threshold == Level::Debug  ? 2u
                            : c.threshold == Level::Info ? 1u
                                                         : 0u);
  }
}

TEST_F(LogTest, LongMessagesAreNotTruncated) {
  const log::Logger logger("UPLOAD");
  // The lengths step across 512 one at a time and then go well beyond it, so a cut that loses a
  // single character at that edge shows.
  for (std::size_t n : {510u, 511u, 512u, 513u, 600u, 5000u}) {
    lines.clear();
    std::string message(n, 'x');
    // A distinct last character makes it visible that the end of the message arrived.
    message.back() = 'Z';
    logger.info("%s", message.c_str());
    log::write(Level::Info, "UPLOAD", message);
    ASSERT_EQ(lines.size(), 2u) << n;
    EXPECT_EQ(lines[0], "[INFO] UPLOAD - " + message) << n;
    EXPECT_EQ(lines[1], "[INFO] UPLOAD - " + message) << n;
  }
}

TEST_F(LogTest, LinesFromSeveralThreadsStayWhole) {
  constexpr int threads = 4;
  constexpr int per_thread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The sink appends to a vector without a lock, so this test depends on the log calling it
    // for one line at a time.
    writers.emplace_back([t] {
      const log::Logger logger("HILO");
      for (int i = 0; i < per_thread; ++i)
        logger.info("%d-%d %s", t, i, std::string(700, 'y').c_str());
    });
  }
  // The lines may be read only once no thread can still add to them.
  for (auto& w : writers) w.join();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.rfind("[INFO] HILO - ", 0), 0u) << line;
    // With the right start and 700 unbroken letters at the end, no other thread's text was mixed
    // into the tail.
    ASSERT_EQ(line.substr(line.size() - 700), std::string(700, 'y'));
  }
}

TEST_F(LogTest, WithoutSinkEachLineGoesToStandardOutputWithItsNewline) {
  // With the fixture's sink in place nothing would reach standard output.
  log::set_sink({});
  ::testing::internal::CaptureStdout();
  log::write(Level::Info, "UPLOAD", "uno");
  log::write(Level::Debug, "UPLOAD", "oculto");
  log::Logger("STOPANDWAIT").error("Timeout esperando datos del emisor");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[INFO] UPLOAD - uno\n"
            "[ERROR] STOPANDWAIT - Timeout esperando datos del emisor\n");
}

}  // namespace
}  // namespace upload
