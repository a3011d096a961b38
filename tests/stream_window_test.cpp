// A stream's chunks read once as the sender reaches them: the same chunks as the whole content
// cut at once, whatever pieces the producer writes; the end found by reading one chunk ahead; a
// bounded number of chunks held; and every sender, over a lossy path in virtual time, resending
// only from what the stream window still holds.
#include "files/stream_window.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/chunk_list.hpp"
#include "machines/paced_sender.hpp"
#include "machines/selective_repeat_receiver.hpp"
#include "machines/selective_repeat_sender.hpp"
#include "machines/stop_and_wait_receiver.hpp"
#include "machines/stop_and_wait_sender.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/path_simulator.hpp"
#include "support/temp_dir.hpp"

namespace upload {
namespace {

using testing::pattern_bytes;
using testing::TempDir;

// A pipe whose write end a thread feeds with `content` in pieces of `piece` bytes, then closes.
class FedPipe {
 public:
  FedPipe(Bytes content, std::size_t piece) : content_(std::move(content)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_end_ = fds[0];
    writer_ = std::thread([this, fd = fds[1], piece] {
      for (std::size_t at = 0; at < content_.size();) {
        const std::size_t n = std::min(piece, content_.size() - at);
        const ssize_t w = ::write(fd, content_.data() + at, n);
        if (w <= 0) break;  // the reader went away
        at += static_cast<std::size_t>(w);
      }
      ::close(fd);
    });
  }
  ~FedPipe() {
    ::close(read_end_);
    writer_.join();
  }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;

  int fd() const { return read_end_; }

 private:
  Bytes content_;
  int read_end_ = -1;
  std::thread writer_;
};

Bytes slice(const Bytes& content, std::size_t i) {
  const std::size_t at = i * MAX_PAYLOAD;
  return Bytes(
      content.begin() + static_cast<std::ptrdiff_t>(at),
      content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), at + MAX_PAYLOAD)));
}

struct SizeCase {
  const char* name;
  std::size_t size;
  std::size_t piece;  // what the producer writes at once
};

class StreamChunks : public ::testing::TestWithParam<SizeCase> {};

// Read in order as a sender does: every chunk whole (a short read from the pipe never makes a
// short chunk), the end known one chunk ahead, and the totals final only at the end.
TEST_P(StreamChunks, AreTheContentsChunksWhateverPiecesArrive) {
  const Bytes content = pattern_bytes(GetParam().size, 7);
  const FedPipe pipe(content, GetParam().piece);
  const ChunkList list = ChunkList::open_stream(pipe.fd(), "la prueba", MAX_PAYLOAD, 4);
  const std::size_t count = (content.size() + MAX_PAYLOAD - 1) / MAX_PAYLOAD;
  EXPECT_EQ(list.contains(0), count > 0);
  std::size_t i = 0;
  for (; list.contains(i); ++i) {
    ASSERT_LT(i, count);
    const ChunkView c = list[i];
    const Bytes want = slice(content, i);
    ASSERT_TRUE(std::equal(c.payload.begin(), c.payload.end(), want.begin(), want.end()))
        << "chunk " << i;
    // The chunk after i is known, read or not there.
    EXPECT_EQ(list.contains(i + 1), i + 1 < count) << "chunk " << i;
    // Final once the last chunk has been read (a short one ends the stream as it is read).
    if (i + 1 >= count) {
      EXPECT_TRUE(list.size_known()) << "chunk " << i;
    } else if (i + 2 < count) {
      EXPECT_FALSE(list.size_known()) << "chunk " << i;
    }
  }
  EXPECT_EQ(i, count);
  EXPECT_TRUE(list.size_known());
  EXPECT_EQ(list.size(), count);
  EXPECT_EQ(list.total_bytes(), content.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamChunks,
    ::testing::Values(SizeCase{"Empty", 0, 1}, SizeCase{"OneByte", 1, 1},
                      SizeCase{"OneShortOfAChunk", MAX_PAYLOAD - 1, 100},
                      SizeCase{"OneChunk", MAX_PAYLOAD, 7},
                      SizeCase{"OneByteMore", MAX_PAYLOAD + 1, MAX_PAYLOAD},
                      SizeCase{"ManyChunksInOddPieces", 40 * MAX_PAYLOAD + 17, 333},
                      SizeCase{"ManyChunksInLargePieces", 40 * MAX_PAYLOAD, 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the newest chunks are held: a resend within the span comes from memory, one beyond it is
// refused rather than sent with other bytes.
TEST(StreamWindow, HoldsTheNewestChunksAndRefusesOlderOnes) {
  const Bytes content = pattern_bytes(10 * MAX_PAYLOAD, 3);
  const FedPipe pipe(content, 1000);
  const ChunkList list = ChunkList::open_stream(pipe.fd(), "la prueba", MAX_PAYLOAD, 4);
  EXPECT_EQ(list.max_span(), 3u);
  (void)list[5];  // reads chunk 6 too: chunks 3 to 6 are held
  Bytes room(MAX_PAYLOAD);
  for (std::size_t i = 3; i <= 6; ++i) {
    ASSERT_EQ(list.copy_payload(i, room), MAX_PAYLOAD);
    EXPECT_EQ(room, slice(content, i)) << "chunk " << i;
  }
  try {
    (void)list.copy_payload(2, room);
    ADD_FAILURE() << "chunk 2 was handed out after it left the window";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "el fragmento 2 de la prueba ya no está en memoria y no se puede volver a leer");
  }
  EXPECT_THROW((void)list[1], FileError);
}

TEST(StreamWindow, AFailedReadNamesTheStream) {
  // A descriptor open for writing only: read() fails with EBADF.
  TempDir dir;
  const int fd = ::open(dir.file("w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  try {
    (void)ChunkList::open_stream(fd, "la entrada estándar");
    ADD_FAILURE() << "a stream that cannot be read was opened";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("No se puede leer la entrada estándar: ", 0), 0u)
        << e.what();
  }
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// Every sender over a lossy path, its chunks from a stream window as small as it may be.

struct SenderCase {
  const char* name;
  testing::SenderFactory (*make)(std::size_t window);
  testing::ReceiverFactory receiver;
  std::size_t size;
};

// A stream list for the sender, read from a file of the content through its descriptor alone
// (read(), never pread()), kept alive with the factory that uses it.
testing::SenderFactory streaming(const std::string& path, std::size_t capacity,
                                 testing::SenderFactory inner) {
  struct Source {
    int fd;
    ChunkList list;
    ~Source() { ::close(fd); }
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  auto source = std::shared_ptr<Source>(new Source{fd, {}});
  source->list = ChunkList::open_stream(fd, "la prueba", MAX_PAYLOAD, capacity);
  return [source, inner](Context& context, const SocketAddress& peer, const ChunkList&) {
    return inner(context, peer, source->list);
  };
}

constexpr std::size_t SMALL_CAPACITY = 33;  // a span of 32: above the basic window of 16

TEST(StreamSenders, ResendFromTheWindowAndDeliverTheStreamWhole) {
  const std::vector<SenderCase> cases = {
      {"stop_and_wait",
       [](std::size_t) { return testing::sender_of<StopAndWaitSender>(/*verified=*/true); },
       testing::receiver_of<StopAndWaitReceiver>(), 300 * 1000},
      {"selective_repeat",
       [](std::size_t) { return testing::sender_of<SelectiveRepeatSender>(/*verified=*/true); },
       testing::receiver_of<SelectiveRepeatReceiver>(), 2'000'000},
      // The engine cuts a window it was offered to what the stream holds; done here by hand.
      {"paced",
       [](std::size_t span) {
         return testing::sender_of<PacedSender>(std::min<std::size_t>(MAX_WINDOW, span));
       },
       testing::receiver_of<SelectiveRepeatReceiver>(ReceiveSettings{.window = MAX_WINDOW}),
       4'000'000},
  };
  TempDir dir;
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = pattern_bytes(c.size, 11);
    const std::string path = dir.file(std::string(c.name) + ".bin");
    testing::write_file(path, content);
    testing::FlowConfig flow;
    flow.content = content;
    flow.sender = streaming(path, SMALL_CAPACITY, c.make(SMALL_CAPACITY - 1));
    flow.receiver = c.receiver;
    testing::PathConfig config;
    config.up = {.rate_bps = 100e6, .delay = 0.005, .loss = 0.05};
    config.down = {.rate_bps = 100e6, .delay = 0.005, .loss = 0.02};
    config.seed = 5;
    testing::PathSimulator sim(config);
    sim.add_flow(std::move(flow));
    const testing::RunResult run = sim.run();
    ASSERT_EQ(run.flows.size(), 1u);
    const testing::FlowResult& r = run.flows[0];
    EXPECT_EQ(r.sender, Outcome::delivered) << r.sender_reason;
    EXPECT_TRUE(r.content_matches);
    EXPECT_TRUE(r.confirmed);
    EXPECT_GT(r.sender_stats.resends, 0u) << "the path lost nothing: no resend was tested";
  }
}

}  // namespace
}  // namespace upload
