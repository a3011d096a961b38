/*
 * Cuts files of known content into numbered chunks, once through a reader that holds the file open
 * and once into a list that has read it whole, and compares both with the bytes kept in memory.
 * The same directory fixture then serves for the writer that continues a file or hands its pages
 * to the disk, and for the one-pass size and digest. Several tests count the process's open
 * descriptors before and after a step, so nothing else in the process may open or close one in
 * between. Failures are expected as FileError, with no descriptor left behind.
 */
#include "files/chunk_list.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/file_digest.hpp"
#include "files/output_file.hpp"
#include "seal/sha256.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace upload {
namespace {

using testing::open_fd_count;
using testing::pattern_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

int my_open_fds() { return open_fd_count(::getpid()); }

// Takes the reader by value: it is destroyed on return, so a caller gets the chunks and no open
// file. An empty optional from next() ends the loop.
std::vector<Chunk> read_all(ChunkReader reader) {
  std::vector<Chunk> chunks;
  while (auto c = reader.next()) chunks.push_back(std::move(*c));
  return chunks;
}

// A file size and the payload sizes expected of it, in order. The empty file expects no chunk at
// all, not one chunk of zero bytes.
struct SizeCase {
  std::size_t file_size;
  std::vector<std::size_t> chunk_sizes;
};

class ChunkSizes : public ::testing::TestWithParam<SizeCase> {
 protected:
  TempDir dir;
  std::string path = dir.file("source.bin");
  Bytes content;

  // Runs before each parameterized test, so both read a fresh file whose bytes are also in
  // `content`.
  void SetUp() override {
    content = pattern_bytes(GetParam().file_size, 17);
    write_file(path, content);
  }
};

TEST_P(ChunkSizes, ReaderCutsTheFileIntoNumberedChunks) {
  const std::vector<Chunk> chunks = read_all(read_file_chunks(path));
  // Has to stop the test on a mismatch: the loop below uses the same index in both vectors.
  ASSERT_EQ(chunks.size(), GetParam().chunk_sizes.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].seq, i);
    // Asserted before the bytes are compared: std::equal gets no end for `content`, so a payload
    // longer than expected could run past it.
    ASSERT_EQ(chunks[i].payload.size(), GetParam().chunk_sizes[i]) << "chunk " << i;
    EXPECT_TRUE(std::equal(chunks[i].payload.begin(), chunks[i].payload.end(),
                           content.begin() + static_cast<std::ptrdiff_t>(offset)));
    offset += chunks[i].payload.size();
  }
  // Equal chunks could still leave out the tail; the sum rules that out, as in 1400 + 1400 + 1 =
  // 2801.
  EXPECT_EQ(offset, content.size());
}

TEST_P(ChunkSizes, ListAgreesWithReader) {
  const std::vector<Chunk> chunks = read_all(read_file_chunks(path));
  const ChunkList list = ChunkList::read_file(path);
  ASSERT_EQ(list.size(), chunks.size());
  EXPECT_EQ(list.empty(), chunks.empty());
  EXPECT_EQ(list.total_bytes(), content.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(list[i].seq, chunks[i].seq);
    // The list's payload is copied into Bytes so that it can be compared with the one the reader
    // returned.
    EXPECT_EQ(Bytes(list[i].payload.begin(), list[i].payload.end()), chunks[i].payload);
  }
}

// Sizes on both sides of one and two default chunks of 1400 bytes. At 1400 and 2800 the file ends
// exactly with a chunk, and no empty one may follow; at 1401 and 2801 a last chunk of one byte
// must.
INSTANTIATE_TEST_SUITE_P(FileChunks, ChunkSizes,
                         ::testing::Values(SizeCase{0, {}}, SizeCase{1, {1}},
                                           SizeCase{1399, {1399}}, SizeCase{1400, {1400}},
                                           SizeCase{1401, {1400, 1}}, SizeCase{2800, {1400, 1400}},
                                           SizeCase{2801, {1400, 1400, 1}}),
                         [](const auto& info) {
                           // GoogleTest wants unique names of letters, digits and underscores; the
                           // sizes are distinct, so they serve.
                           return "bytes_" + std::to_string(info.param.file_size);
                         });

class FileChunks : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FileChunks, MissingFileThrowsFileError) {
  const std::string missing = dir.file("missing.bin");
  // The reader is never asked for a chunk here, so the error has to come from opening the file.
  EXPECT_THROW(read_file_chunks(missing), FileError);
  EXPECT_THROW(ChunkList::read_file(missing), FileError);
}

TEST_F(FileChunks, FailedReadThrowsFileErrorAndClosesTheFile) {
  // A directory opens for reading but every read of it fails; refusing it at open is as good.
  const int before = my_open_fds();
  // Optional because the constructor may throw, and because reset() can then destroy the reader at
  // a chosen point between two counts.
  std::optional<ChunkReader> reader;
  try {
    reader.emplace(dir.path());
  } catch (const FileError&) {
  }
  if (reader) {
    EXPECT_THROW(reader->next(), FileError);
    // The failed read itself must close the file, without waiting for the destructor.
    EXPECT_EQ(my_open_fds(), before) << "still open while the reader lives";
    reader.reset();
  }
  // Reached on both paths: after a refusal at open, and after a failed read and the reader's
  // destruction.
  EXPECT_EQ(my_open_fds(), before);
  EXPECT_THROW(ChunkList::read_file(dir.path()), FileError);
  EXPECT_EQ(my_open_fds(), before);
}

TEST_F(FileChunks, FileIsClosedAtTheEnd) {
  const std::string path = dir.file("f.bin");
  write_file(path, pattern_bytes(3000));
  const int before = my_open_fds();
  ChunkReader reader = read_file_chunks(path);
  EXPECT_EQ(my_open_fds(), before + 1);
  while (reader.next()) {
  }
  // The reader is still in scope, so it was reaching the end that closed the file.
  EXPECT_EQ(my_open_fds(), before);
  // Asking again after the end gives nothing once more, though the file is closed by now.
  EXPECT_FALSE(reader.next().has_value());
}

TEST_F(FileChunks, FileIsClosedWhenTheReaderIsDroppedEarly) {
  const std::string path = dir.file("f.bin");
  write_file(path, pattern_bytes(3000));
  const int before = my_open_fds();
  {
    ChunkReader reader = read_file_chunks(path);
    ASSERT_TRUE(reader.next().has_value());
    // One chunk of three has been taken (1400, 1400 and 200 bytes), so the file is still open and
    // the end of the scope has to close it.
    EXPECT_EQ(my_open_fds(), before + 1);
  }
  EXPECT_EQ(my_open_fds(), before);
}

TEST_F(FileChunks, ListLeavesNoFileOpen) {
  const std::string path = dir.file("f.bin");
  write_file(path, pattern_bytes(3000));
  const int before = my_open_fds();
  EXPECT_EQ(ChunkList::read_file(path).size(), 3u);
  EXPECT_EQ(my_open_fds(), before);
}

TEST_F(FileChunks, ChunkNumbersGoOnPast65535) {
  constexpr std::size_t size = 70000;
  const std::string path = dir.file("long.bin");
  const Bytes content = pattern_bytes(size, 3);
  write_file(path, content);

  // With chunks of one byte, a chunk's number is also its offset in the file, and 70000 of them
  // pass the 16-bit range: a number cut to 16 bits would turn 65536 into 0.
  const std::vector<Chunk> chunks = read_all(read_file_chunks(path, 1));
  ASSERT_EQ(chunks.size(), size);
  const ChunkList list = ChunkList::read_file(path, 1);
  ASSERT_EQ(list.size(), size);
  for (std::size_t i : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, size - 1}) {
    EXPECT_EQ(chunks[i].seq, i);
    EXPECT_EQ(list[i].seq, i);
    ASSERT_EQ(chunks[i].payload.size(), 1u);
    EXPECT_EQ(chunks[i].payload[0], content[i]);
    EXPECT_EQ(list[i].payload[0], content[i]);
  }
}

TEST_F(FileChunks, SmallChunkSizeAndFileOfExactMultiple) {
  const std::string path = dir.file("f.bin");
  write_file(path, pattern_bytes(12));
  const std::vector<Chunk> chunks = read_all(read_file_chunks(path, 4));
  ASSERT_EQ(chunks.size(), 3u);
  for (const Chunk& c : chunks) EXPECT_EQ(c.payload.size(), 4u);
  EXPECT_EQ(ChunkList::read_file(path, 4).size(), 3u);
  // 12 bytes in chunks of 5 make 5, 5 and 2: three again, this time with a short last one.
  EXPECT_EQ(ChunkList::read_file(path, 5).size(), 3u);
}

TEST_F(FileChunks, ContentIsReadAsRawBytes) {
  const std::string path = dir.file("crlf.txt");
  // Bytes that text handling could alter or stop at: a CR LF pair, a NUL, 0x1A, and 0xFF, which as
  // a signed char equals EOF.
  const Bytes content = {std::byte{'a'},  std::byte{'\r'}, std::byte{'\n'}, std::byte{0},
                         std::byte{0x1A}, std::byte{0xFF}, std::byte{'\n'}};
  write_file(path, content);
  const std::vector<Chunk> chunks = read_all(read_file_chunks(path));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payload, content);
}

// ---------------------------------------------------------------------------------------------
// The other whole-file passes of lib/files: a file continued after its end, and the size and
// digest of a file read once

TEST_F(FileChunks, AppendWritesAfterTheBytesAlreadyThere) {
  struct Case {
    const char* what;
    std::size_t existing;
    std::size_t buffer;
  };
  // A buffer smaller than the writes, so that they reach the file before the close too.
  const Case cases[] = {{"empty file", 0, OutputFile::DEFAULT_BUFFER},
                        {"some bytes", 3001, OutputFile::DEFAULT_BUFFER},
                        {"small buffer", 3001, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The path is the same in each round, so write_file has to replace what the round before left.
    const std::string path = dir.file("partial.bin");
    const Bytes before = pattern_bytes(c.existing, 1);
    const Bytes first = pattern_bytes(1400, 2);
    const Bytes second = pattern_bytes(5, 3);
    write_file(path, before);
    OutputFile out(path, c.buffer, OutputFile::Mode::append);
    out.write(first);
    out.write(second);
    out.close();
    Bytes want = before;
    want.insert(want.end(), first.begin(), first.end());
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(read_file(path), want);
  }
}

// The writeback that a server starts every few megabytes lets the cache go of what the call
// before it handed over: the file still holds every byte, in order, whether the stream's buffer
// was full, empty or in between at each call, and a file continued after such writes too.
TEST_F(FileChunks, WritebackKeepsEveryByteInOrder) {
  struct Case {
    const char* what;
    std::size_t existing;  // bytes there before; appended to when any
    std::size_t buffer;
    std::size_t every;  // payloads between two writebacks
  };
  // The continued file starts at 12293 bytes, five past a page boundary, so its first new byte
  // falls inside a page that already holds data.
  const Case cases[] = {
      {"new file, payloads held in the buffer", 0, OutputFile::DEFAULT_BUFFER, 700},
      {"new file, unbuffered", 0, 16, 300},
      {"new file, a writeback after each payload", 0, 16, 1},
      {"continued file", 3 * 4096 + 5, 64 * 1024, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("written.bin");
    const Bytes before = pattern_bytes(c.existing, 7);
    // A new-file case skips this and may find the previous round's file, which truncate mode
    // empties.
    if (c.existing > 0) write_file(path, before);
    Bytes want = before;
    {
      OutputFile out(path, c.buffer,
                     c.existing > 0 ? OutputFile::Mode::append : OutputFile::Mode::truncate);
      // 4000 payloads of 1400 bytes (about 5.3 MB) and a short last one.
      for (std::uint32_t k = 0; k <= 4000; ++k) {
        const Bytes payload = pattern_bytes(k < 4000 ? 1400 : 77, k + 11);
        out.write(payload);
        want.insert(want.end(), payload.begin(), payload.end());
        // With 700, the calls follow payloads 700, 1400 and so on to 3500, leaving the rest to
        // close(). With 1, even the short last payload is followed by a call.
        if ((k + 1) % c.every == 0) out.start_writeback();
      }
      out.close();
    }
    EXPECT_EQ(read_file(path), want);
  }
}

// What the call before the last handed over is on disk once synced, and the last call lets the
// cache go of it (a file system without a page cache of its own, such as tmpfs, keeps it).
TEST_F(FileChunks, WritebackLetsTheCacheGoOfWhatTheCallBeforeHandedOver) {
  const std::string path = dir.file("released.bin");
  constexpr std::size_t PAGE = 4096;
  // 256 pages of 4096 bytes, 1 MiB. The 16-byte buffer below makes the stream pass such a write on
  // to the file instead of holding it.
  constexpr std::size_t FIRST = 256 * PAGE;
  OutputFile out(path, 16);
  out.write(pattern_bytes(FIRST, 3));
  out.start_writeback();
  out.write(pattern_bytes(FIRST, 4));
  {
    // Whatever the first call started is on disk once this returns.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Syncing through another descriptor works because dirty pages belong to the file. It has to
    // come before the second call, since the kernel drops clean pages from its cache and keeps
    // dirty ones.
    EXPECT_EQ(::fdatasync(fd), 0);
    ::close(fd);
  }
  out.start_writeback();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct statfs fs {};
  ASSERT_EQ(::fstatfs(fd, &fs), 0);
  // Mapping the file loads none of its pages, and nothing reads through the map, so mincore sees
  // the cache as the writer left it. The map outlives the descriptor closed next.
  void* map = ::mmap(nullptr, 2 * FIRST, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  std::vector<unsigned char> resident(2 * FIRST / PAGE);
  ASSERT_EQ(::mincore(map, 2 * FIRST, resident.data()), 0);
  ::munmap(map, 2 * FIRST);
  // The low bit of an entry says that its page is resident. The first 256 of the 512 entries are
  // counted; the second half was handed over just now and may still be cached.
  const auto cached =
      static_cast<std::size_t>(std::count_if(resident.begin(), resident.begin() + FIRST / PAGE,
                                             [](unsigned char r) { return (r & 1) != 0; }));
  out.close();
  // Reading the file brings its pages back into the cache, so this must follow the count. It also
  // precedes the skip, so the size is checked on tmpfs too.
  EXPECT_EQ(read_file(path).size(), 2 * FIRST);
  if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "tmpfs keeps its pages";
  EXPECT_EQ(cached, 0u) << "pages of the first call's range still cached";
}

TEST_F(FileChunks, AppendNeverCreatesTheFile) {
  const std::string missing = dir.file("missing.bin");
  EXPECT_THROW(OutputFile(missing, OutputFile::DEFAULT_BUFFER, OutputFile::Mode::append),
               FileError);
  // An append that created the file before failing would pass the check above and be caught here.
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_THROW(OutputFile(dir.path(), OutputFile::DEFAULT_BUFFER, OutputFile::Mode::append),
               FileError);
}

TEST_F(FileChunks, DigestIsTheSizeAndSha256OfTheWholeFile) {
  // Empty, one byte, and around the size of one read.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20,
                                 (std::size_t{1} << 20) + 1, (std::size_t{3} << 20) + 17}) {
    SCOPED_TRACE(size);
    const std::string path = dir.file("whole.bin");
    const Bytes content = pattern_bytes(size, 4);
    write_file(path, content);
    // The expected digest comes from one update over the content in memory, so it does not depend
    // on how digest_file divides its reads.
    Sha256 hash;
    hash.update(content);
    std::vector<std::uint64_t> heard;
    const FileClaim claim = digest_file(path, [&](std::uint64_t read) { heard.push_back(read); });
    EXPECT_EQ(claim, (FileClaim{size, hash.finish()}));
    // Told of every read, in order, and of the last at the file's end.
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    // The callback gets the running total, not the size of a read. For an empty file it may stay
    // uncalled, which counts as 0.
    EXPECT_EQ(heard.empty() ? 0 : heard.back(), size);
    EXPECT_EQ(digest_file(path), claim) << "with no one to tell";
  }
}

TEST_F(FileChunks, DigestOfWhatCannotBeReadIsAFileError) {
  const int before = my_open_fds();
  EXPECT_THROW(digest_file(dir.file("missing.bin")), FileError);
  // A directory may open and then fail at its first read, so the count below also covers a
  // descriptor already held at the failure.
  EXPECT_THROW(digest_file(dir.path()), FileError);
  EXPECT_EQ(my_open_fds(), before);
}

TEST_F(FileChunks, DigestStopsWhenTheCallerThrowsBetweenReads) {
  // A type of the test's own: the callback's exception must come out as it was thrown, not turned
  // into a FileError.
  struct Stop {};
  const std::string path = dir.file("big.bin");
  write_file(path, pattern_bytes((std::size_t{3} << 20) + 17));
  const int before = my_open_fds();
  int reads = 0;
  EXPECT_THROW(digest_file(path,
                           [&](std::uint64_t) {
                             ++reads;
                             throw Stop{};
                           }),
               Stop);
  // The file is larger than 3 MiB and takes several reads, so a count of one shows that the first
  // throw ended the pass.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(my_open_fds(), before);
}

TEST(ChunkList, FromChunksKeepsGivenNumbersAndOrder) {
  // Numbers out of order, repeated and above 65535, and an empty payload: the list must neither
  // sort, merge, renumber nor skip. The payloads add up to 2 + 0 + 1 + 3 = 6 bytes.
  const std::vector<Chunk> given = {
      {7, {std::byte{1}, std::byte{2}}},
      {3, {}},
      {70000, {std::byte{9}}},
      {7, {std::byte{4}, std::byte{5}, std::byte{6}}},
  };
  const ChunkList list = ChunkList::from_chunks(given);
  ASSERT_EQ(list.size(), given.size());
  EXPECT_EQ(list.total_bytes(), 6u);
  for (std::size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(list[i].seq, given[i].seq);
    EXPECT_EQ(Bytes(list[i].payload.begin(), list[i].payload.end()), given[i].payload);
  }
  EXPECT_TRUE(ChunkList::from_chunks({}).empty());
}

TEST(ChunkList, PushBackKeepsEarlierChunksIntact) {
  // The buffer grows as chunks are added; earlier views must still show their own bytes.
  ChunkList list;
  std::vector<Bytes> added;
  for (std::uint64_t i = 0; i < 200; ++i) {
    // Payloads grow from 100 to 299 bytes, 39900 in all, and the numbers go up by two, so neither
    // an offset nor a number can be derived from the index by a fixed size or by itself.
    added.push_back(pattern_bytes(100 + i, static_cast<std::uint32_t>(i)));
    list.push_back(i * 2, added.back());
  }
  // Compared after the last push_back, when the buffer has done all its growing; a check inside
  // the loop above would miss views broken by later additions.
  for (std::size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(list[i].seq, i * 2);
    EXPECT_EQ(Bytes(list[i].payload.begin(), list[i].payload.end()), added[i]);
  }
}

}  // namespace
}  // namespace upload
