/*
 * Supplies a file's bytes as numbered chunks, either one per call through ChunkReader or as an
 * indexed ChunkList. A list built by read_file() keeps one buffer and a chunk size, one built from
 * chunks keeps a table of slices, and open_file() and open_stream() leave the reading to a window
 * object. Appending to a list of the first form converts it to the second; a windowed list
 * refuses.
 */
#include "files/chunk_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/error_text.hpp"

namespace upload {
namespace {

// Closes a descriptor on every way out of the read.
struct FdGuard {
  int fd;
  ~FdGuard() {
    // The guard takes the result of open() before it is checked, so it may hold -1.
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ChunkReader::ChunkReader(const std::string& filepath, std::size_t chunk_size)
    : path_(filepath), chunk_size_(chunk_size) {
  if (chunk_size_ == 0) throw std::invalid_argument("chunk_size must be positive");
  // "e": a program that this process starts does not inherit the open file.
  file_.reset(std::fopen(filepath.c_str(), "rbe"));
  if (!file_) throw_file_error("No se puede abrir", path_, errno);
}

std::optional<Chunk> ChunkReader::next() {
  // A null file_ marks the end, so calls after exhaustion or a failed read return nothing.
  if (!file_) return std::nullopt;
  Chunk chunk{seq_, Bytes(chunk_size_)};
  const std::size_t got = std::fread(chunk.payload.data(), 1, chunk_size_, file_.get());
  if (got < chunk_size_ && std::ferror(file_.get())) {
    // Saved first because closing the file may overwrite errno.
    const int err = errno;
    file_.reset();
    throw_file_error("No se puede leer", path_, err);
  }
  // With chunks of 1000, a file of 2500 bytes gives 1000, 1000 and 500; one of 2000 gives two full
  // chunks and ends here, and an empty file gives none.
  if (got == 0) {
    file_.reset();
    return std::nullopt;
  }
  chunk.payload.resize(got);
  ++seq_;
  return chunk;
}

ChunkList ChunkList::read_file(const std::string& filepath, std::size_t chunk_size) {
  if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
  FdGuard guard{::open(filepath.c_str(), O_RDONLY | O_CLOEXEC)};
  if (guard.fd < 0) throw_file_error("No se puede abrir", filepath, errno);
  struct stat st {};
  if (::fstat(guard.fd, &st) != 0) throw_file_error("No se puede examinar", filepath, errno);

  ChunkList list;
  // The size is a hint: a file that grows or shrinks while it is read is taken as read.
  list.bytes_.resize(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
  std::size_t filled = 0;
  std::byte probe[1 << 16];
  for (;;) {
    // Fill the buffer sized from fstat first; only a file that grew meanwhile reaches the
    // probe, so the common case never reallocates the whole file.
    const bool full = filled == list.bytes_.size();
    // The end shows only as a read of 0 bytes, so even an unchanged file takes one last read into
    // the probe. A file whose reported size is 0 is read through it entirely.
    std::byte* dst = full ? probe : list.bytes_.data() + filled;
    const std::size_t room = full ? sizeof probe : list.bytes_.size() - filled;
    const ssize_t n = ::read(guard.fd, dst, room);
    if (n < 0) {
      // A signal cut the call short before any byte was read, so the same read is repeated.
      if (errno == EINTR) continue;
      throw_file_error("No se puede leer", filepath, errno);
    }
    if (n == 0) break;
    // Grows the buffer by exactly n, so it equals `filled` again and the next round uses the probe
    // too.
    if (full) list.bytes_.insert(list.bytes_.end(), probe, probe + n);
    filled += static_cast<std::size_t>(n);
  }
  // Drops the zeroed rest when the file turned out shorter than fstat said.
  list.bytes_.resize(filled);
  list.uniform_ = chunk_size;
  // Rounds up: 2500 bytes in chunks of 1000 make 3, 2000 make 2, and 0 make none.
  list.uniform_count_ = (filled + chunk_size - 1) / chunk_size;
  return list;
}

ChunkList ChunkList::open_file(const std::string& filepath, std::size_t chunk_size,
                               std::uint64_t start) {
  ChunkList list;
  list.window_ = std::make_unique<FileWindow>(filepath, chunk_size, start);
  return list;
}

ChunkList ChunkList::open_stream(int fd, std::string label, std::size_t chunk_size,
                                 std::size_t capacity) {
  ChunkList list;
  list.stream_ = std::make_unique<StreamWindow>(fd, std::move(label), chunk_size, capacity);
  return list;
}

ChunkList ChunkList::from_chunks(std::span<const Chunk> chunks) {
  ChunkList list;
  std::size_t total = 0;
  for (const Chunk& c : chunks) total += c.payload.size();
  // Both reservations are exact, so the appends below do not move what is already stored.
  list.bytes_.reserve(total);
  list.slices_.reserve(chunks.size());
  for (const Chunk& c : chunks) list.push_back(c.seq, c.payload);
  return list;
}

void ChunkList::make_slices() {
  // One extra place for the chunk that push_back() is about to add.
  slices_.reserve(uniform_count_ + 1);
  for (std::size_t i = 0; i < uniform_count_; ++i) {
    const ChunkView c = (*this)[i];
    slices_.push_back({c.seq, i * uniform_, c.payload.size()});
  }
  // Cleared only after the loop: operator[] looks at uniform_ to choose its form, and would
  // otherwise read the table still being filled.
  uniform_ = 0;
  uniform_count_ = 0;
}

void ChunkList::push_back(std::uint64_t seq, ByteView payload) {
  if (window_ || stream_) throw std::logic_error("push_back on a list that reads a file");
  if (uniform_ > 0) make_slices();
  // The offset is the buffer's size before the append, so the slice must be recorded first.
  // `payload` must not point into this list's own buffer, which the insertion may move.
  slices_.push_back({seq, bytes_.size(), payload.size()});
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
}

}  // namespace upload
