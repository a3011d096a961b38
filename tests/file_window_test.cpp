// A file's chunks read through a window as the sender reaches them: the same chunks as the whole
// file read at once, views that last while the sender may resend them, a file that changes size
// while it is sent, and a client whose memory does not grow with the file it sends.
#include "files/file_window.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "files/chunk_list.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"

namespace upload {
namespace {

using testing::pattern_bytes;
using testing::TempDir;
using testing::write_file;

constexpr std::size_t BLOCK_BYTES = FileWindow::CHUNKS_PER_BLOCK * MAX_PAYLOAD;

std::string size_changed(const std::string& path) {
  return "el archivo cambió de tamaño durante el envío: " + path;
}

void resize_file(const std::string& path, off_t size) {
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// The FileError text of reading chunk i, or "" when it reads.
std::string error_reading(const ChunkList& list, std::size_t i) {
  try {
    (void)list[i];
  } catch (const FileError& e) {
    return e.what();
  }
  return "";
}

class WindowedSizes : public ::testing::TestWithParam<std::size_t> {
 protected:
  TempDir dir;
  std::string path = dir.file("source.bin");
};

TEST_P(WindowedSizes, GivesTheChunksOfTheWholeFile) {
  const Bytes content = pattern_bytes(GetParam(), 7);
  write_file(path, content);
  const ChunkList whole = ChunkList::read_file(path);
  const ChunkList windowed = ChunkList::open_file(path);

  ASSERT_EQ(windowed.size(), whole.size());
  EXPECT_EQ(windowed.total_bytes(), content.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const ChunkView got = windowed[i];
    const ChunkView want = whole[i];
    ASSERT_EQ(got.seq, i);
    ASSERT_EQ(got.payload.size(), want.payload.size()) << "chunk " << i;
    ASSERT_TRUE(std::equal(got.payload.begin(), got.payload.end(), want.payload.begin()))
        << "chunk " << i;
  }
}

// Empty, one byte, around one chunk, around one block of the window, and several megabytes
// that fill the ring of blocks several times over.
INSTANTIATE_TEST_SUITE_P(Sizes, WindowedSizes,
                         ::testing::Values(0, 1, 1399, 1400, 1401, BLOCK_BYTES - 1, BLOCK_BYTES,
                                           BLOCK_BYTES + 1, 5 * 1024 * 1024 + 17));

// A sender that moves forward and resends what it has not seen acknowledged: each view must
// still hold its chunk while the newest chunk asked for is up to REACH - 1 ahead of it.
TEST(FileWindow, ViewsLastAcrossTheReach) {
  TempDir dir;
  const std::string path = dir.file("source.bin");
  const Bytes content = pattern_bytes(11 * BLOCK_BYTES + 333, 3);
  write_file(path, content);
  const ChunkList list = ChunkList::open_file(path);
  const auto expected = [&](std::size_t i) {
    return ByteView(content).subspan(i * MAX_PAYLOAD,
                                     std::min(MAX_PAYLOAD, content.size() - i * MAX_PAYLOAD));
  };

  std::deque<ChunkView> held;
  for (std::size_t i = 0; i < list.size(); ++i) {
    held.push_back(list[i]);
    if (held.size() > FileWindow::REACH) held.pop_front();
    // A resend of the oldest chunk still held, between the reads of newer ones.
    (void)list[held.front().seq];
    for (const ChunkView& v : {held.front(), held.back()}) {
      const ByteView want = expected(v.seq);
      ASSERT_EQ(v.payload.size(), want.size()) << "chunk " << v.seq << " at " << i;
      ASSERT_TRUE(std::equal(v.payload.begin(), v.payload.end(), want.begin()))
          << "chunk " << v.seq << " at " << i;
    }
  }
}

class SizeChange : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("source.bin");
};

// The size is the one at the opening: the list keeps it and the file's end is checked against it.
TEST_F(SizeChange, CutShortBeforeItsChunksAreReadIsAnError) {
  write_file(path, pattern_bytes(3 * BLOCK_BYTES));
  const ChunkList list = ChunkList::open_file(path);
  ASSERT_EQ(error_reading(list, 0), "");
  resize_file(path, BLOCK_BYTES + 10);

  EXPECT_EQ(list.total_bytes(), 3 * BLOCK_BYTES);
  // The block that still has a few bytes is as short as the one that has none.
  EXPECT_EQ(error_reading(list, FileWindow::CHUNKS_PER_BLOCK), size_changed(path));
  EXPECT_EQ(error_reading(list, 2 * FileWindow::CHUNKS_PER_BLOCK), size_changed(path));
}

TEST_F(SizeChange, GrownByTheEndOfReadingIsAnError) {
  struct Case {
    std::size_t size;
    std::size_t chunks_read_before;  // chunks read before the file grows
  };
  // A file of one block that grows before its only read, and one that grows after its first
  // blocks were sent.
  for (const Case c : {Case{100, 0}, Case{3 * BLOCK_BYTES + 5, 2 * FileWindow::CHUNKS_PER_BLOCK}}) {
    SCOPED_TRACE(c.size);
    write_file(path, pattern_bytes(c.size));
    const ChunkList list = ChunkList::open_file(path);
    for (std::size_t i = 0; i < c.chunks_read_before; ++i) ASSERT_EQ(error_reading(list, i), "");
    resize_file(path, static_cast<off_t>(c.size + 1));
    EXPECT_EQ(error_reading(list, list.size() - 1), size_changed(path));
  }
}

TEST_F(SizeChange, AFileOfTheSameSizeIsSentAsItIsNow) {
  // Rewritten in place without a change of size: nothing to tell, the chunks are the new bytes.
  write_file(path, pattern_bytes(2 * BLOCK_BYTES, 1));
  const ChunkList list = ChunkList::open_file(path);
  write_file(path, pattern_bytes(2 * BLOCK_BYTES, 2));
  const Bytes now = pattern_bytes(2 * BLOCK_BYTES, 2);
  const ByteView last = list[list.size() - 1].payload;
  EXPECT_TRUE(std::equal(last.begin(), last.end(), now.end() - last.size()));
}

// The client's peak memory with a file far larger than any buffer it may hold: a sparse file,
// cheap to read, sent to a real server with each engine.
TEST(ClientMemory, PeakDoesNotGrowWithTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' shadow memory is no measure of the client's own";
#endif
  constexpr off_t FILE_SIZE = off_t{256} << 20;  // 16 times the limit
  constexpr long PEAK_LIMIT_KIB = 16 * 1024;
  TempDir dir;
  const std::string src = dir.file("sparse.bin");
  {
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, FILE_SIZE), 0);
    ::close(fd);
  }
  testing::ServerProcess server;
  const testing::UploadResult r = testing::UploadProcess::run(
      testing::upload_args(server.port(), src, "sparse.bin", "selective_repeat"), 180.0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(server.wait_completed("sparse.bin", 60.0));
  // The server is still running: the largest child reaped so far is the client.
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, PEAK_LIMIT_KIB);
  EXPECT_GT(usage.ru_maxrss, 0);
  RecordProperty("client_peak_kib", static_cast<int>(usage.ru_maxrss));
  ::unlink(server.file("sparse.bin").c_str());
}

}  // namespace
}  // namespace upload
