// A file's chunks read through a window as the sender reaches them: the same chunks as the whole
// file read at once, the chunks of its end from a start, views that last while the sender may
// resend them, a file that changes size while it is sent, and a client whose memory does not
// grow with the file it sends.
#include "files/file_window.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "files/chunk_list.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/server_process.hpp"
#include "support/subprocess.hpp"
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

// ---------------------------------------------------------------------------------------------
// From a start: the end of a file whose beginning the receiver already holds

struct StartCase {
  const char* what;
  std::size_t size;
  std::uint64_t start;
  std::size_t chunk_size = MAX_PAYLOAD;
};

TEST(FileWindowStart, GivesTheChunksOfTheBytesFromTheStartNumberedFromZero) {
  const StartCase cases[] = {
      {"from the beginning", 3 * MAX_PAYLOAD + 5, 0},
      {"a whole number of chunks in", 3 * MAX_PAYLOAD + 5, 2 * MAX_PAYLOAD},
      {"off a chunk's edge", 3 * MAX_PAYLOAD + 5, MAX_PAYLOAD + 1},
      {"blocks in, off their edge", 3 * BLOCK_BYTES + 7, BLOCK_BYTES + 3 * MAX_PAYLOAD + 9},
      {"one byte short of the end", 3 * MAX_PAYLOAD + 5, 3 * MAX_PAYLOAD + 4},
      {"small chunks", 12, 3, 5},
      {"the end: nothing left", 3 * MAX_PAYLOAD + 5, 3 * MAX_PAYLOAD + 5},
      {"an empty file", 0, 0},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("source.bin");
    const Bytes content = pattern_bytes(c.size, 9);
    write_file(path, content);
    const auto want = [&](std::size_t i) {
      const std::size_t from = static_cast<std::size_t>(c.start) + i * c.chunk_size;
      return ByteView(content).subspan(from, std::min(c.chunk_size, content.size() - from));
    };
    const std::size_t left = c.size - static_cast<std::size_t>(c.start);
    const std::size_t count = (left + c.chunk_size - 1) / c.chunk_size;

    const ChunkList list = ChunkList::open_file(path, c.chunk_size, c.start);
    ASSERT_EQ(list.size(), count);
    EXPECT_EQ(list.empty(), count == 0);
    EXPECT_EQ(list.total_bytes(), left);
    // A second list whose copies never find their block in the ring: each is read from the
    // file itself.
    const ChunkList copied = ChunkList::open_file(path, c.chunk_size, c.start);
    Bytes room(c.chunk_size);
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const ByteView expected = want(i);
      const ChunkView got = list[i];
      EXPECT_EQ(got.seq, i);
      ASSERT_TRUE(
          std::equal(got.payload.begin(), got.payload.end(), expected.begin(), expected.end()));
      for (const ChunkList* from : {&list, &copied}) {
        const std::size_t n = from->copy_payload(i, room);
        ASSERT_TRUE(std::equal(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n),
                               expected.begin(), expected.end()));
      }
    }
  }
}

TEST(FileWindowStart, PastTheEndIsAFileErrorThatLeavesNothingOpen) {
  TempDir dir;
  const std::string path = dir.file("source.bin");
  const int before = testing::open_fd_count(::getpid());
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 3 * MAX_PAYLOAD}) {
    SCOPED_TRACE(size);
    write_file(path, pattern_bytes(size));
    for (const std::uint64_t start : {std::uint64_t{size} + 1, std::uint64_t{UINT64_MAX}}) {
      EXPECT_THROW(ChunkList::open_file(path, MAX_PAYLOAD, start), FileError) << start;
      EXPECT_THROW((FileWindow{path, MAX_PAYLOAD, start}), FileError) << start;
    }
  }
  EXPECT_EQ(testing::open_fd_count(::getpid()), before);
  EXPECT_THROW(ChunkList::open_file(dir.file("missing.bin"), MAX_PAYLOAD, 0), FileError);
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

// A list from a start takes the size of the whole file at the opening just the same: a file
// cut short, even before the start, or grown, is told apart from the end of its chunks.
TEST_F(SizeChange, FromAStartTheWholeFilesSizeIsChecked) {
  constexpr std::uint64_t START = BLOCK_BYTES + 100;
  constexpr std::size_t SIZE = 3 * BLOCK_BYTES + 5;
  struct Case {
    const char* what;
    off_t new_size;
    std::size_t chunk;  // the chunk read after the change; LAST for the list's last
    bool copied;        // through copy_payload rather than the window
  };
  constexpr std::size_t LAST = SIZE_MAX;
  const Case cases[] = {
      {"cut within its second block", static_cast<off_t>(START + BLOCK_BYTES + 10),
       FileWindow::CHUNKS_PER_BLOCK, false},
      {"cut before the start", static_cast<off_t>(START - 1), FileWindow::CHUNKS_PER_BLOCK, false},
      {"cut short, its last chunk copied", static_cast<off_t>(SIZE - 1), LAST, true},
      // Growth shows when the last block is read.
      {"grown by a byte", static_cast<off_t>(SIZE + 1), LAST, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, pattern_bytes(SIZE));
    const ChunkList list = ChunkList::open_file(path, MAX_PAYLOAD, START);
    ASSERT_EQ(error_reading(list, 0), "");
    resize_file(path, c.new_size);
    const std::size_t chunk = c.chunk == LAST ? list.size() - 1 : c.chunk;
    std::string error;
    if (c.copied) {
      Bytes room(MAX_PAYLOAD);
      try {
        (void)list.copy_payload(chunk, room);
      } catch (const FileError& e) {
        error = e.what();
      }
    } else {
      error = error_reading(list, chunk);
    }
    EXPECT_EQ(error, size_changed(path));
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
  constexpr long PEAK_LIMIT_KIB = 16L * 1024;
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
