/*
 * Serves a file's chunks from a ring of blocks, loading a block when one of its chunks is asked
 * for and its slot holds another. The size taken at the opening fixes every later offset and
 * length, so a file found shorter, or longer at its last block, ends in an exception. Single
 * chunks can also be copied out without disturbing the ring.
 */
#include "files/file_window.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/error_text.hpp"
#include "support/errors.hpp"

namespace upload {
namespace {}  // namespace

FileWindow::FileWindow(const std::string& filepath, std::size_t chunk_size, std::uint64_t start)
    : path_(filepath), chunk_size_(chunk_size), start_(start), ring_(BLOCKS) {
  if (chunk_size_ == 0) throw std::invalid_argument("chunk_size must be positive");
  fd_ = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_file_error("No se puede abrir", path_, errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd_);
    throw_file_error("No se puede examinar", path_, err);
  }
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // A start equal to the size passes and gives zero chunks. The descriptor is closed by hand
  // because the destructor does not run when a constructor throws.
  if (start_ > size) {
    ::close(fd_);
    throw_size_changed();
  }
  file_size_ = size - start_;
  // Rounds up, so a short last chunk counts: 3000 bytes in chunks of 1400 give 4399 / 1400 = 3,
  // and an empty range gives 0.
  count_ = static_cast<std::size_t>((file_size_ + chunk_size_ - 1) / chunk_size_);
}

FileWindow::~FileWindow() { ::close(fd_); }

void FileWindow::throw_size_changed() const {
  throw FileError("el archivo cambió de tamaño durante el envío: " + path_);
}

ByteView FileWindow::chunk(std::size_t i) {
  const std::size_t index = i / CHUNKS_PER_BLOCK;
  // Chunk 200 is in block 3, slot 3, at offset 8 * chunk_size_. Block 4 reuses slot 0 and
  // overwrites block 0. Chunks within REACH (128) are at most two blocks away, so they never take
  // the slot of a view still in use.
  Block& block = ring_[index % BLOCKS];
  if (block.index != index) load(block, index);
  const std::size_t offset = (i % CHUNKS_PER_BLOCK) * chunk_size_;
  return ByteView(block.bytes).subspan(offset, std::min(chunk_size_, block.bytes.size() - offset));
}

std::size_t FileWindow::copy_chunk(std::size_t i, std::span<std::byte> into) {
  const std::size_t index = i / CHUNKS_PER_BLOCK;
  const Block& block = ring_[index % BLOCKS];
  if (block.index == index) {
    const std::size_t offset = (i % CHUNKS_PER_BLOCK) * chunk_size_;
    const std::size_t length = std::min(chunk_size_, block.bytes.size() - offset);
    std::copy_n(block.bytes.begin() + static_cast<std::ptrdiff_t>(offset), length, into.begin());
    return length;
  }
  // The block is not loaded here, since that would overwrite bytes that views may point to. Only
  // this chunk is read, straight into the caller's buffer.
  const std::uint64_t start = static_cast<std::uint64_t>(i) * chunk_size_;
  const auto length =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, file_size_ - start));
  if (into.size() < length) throw std::invalid_argument("copy_chunk: buffer too small");
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n = ::pread(fd_, into.data() + filled, length - filled,
                              static_cast<off_t>(start_ + start + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error("No se puede leer", path_, errno);
    }
    if (n == 0) throw_size_changed();
    filled += static_cast<std::size_t>(n);
  }
  return length;
}

void FileWindow::load(Block& block, std::size_t index) {
  // Forgotten first: a read that fails must not leave the old number on half-new bytes.
  block.index = SIZE_MAX;
  const std::uint64_t start = static_cast<std::uint64_t>(index) * CHUNKS_PER_BLOCK * chunk_size_;
  const std::uint64_t block_bytes = static_cast<std::uint64_t>(CHUNKS_PER_BLOCK) * chunk_size_;
  // The last block may be short: with 100000 bytes in chunks of 1000, block 1 starts at 64000 and
  // holds 36000. chunk() relies on this exact size to cut the last chunk.
  const auto length = static_cast<std::size_t>(std::min(block_bytes, file_size_ - start));
  block.bytes.resize(length);
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n = ::pread(fd_, block.bytes.data() + filled, length - filled,
                              static_cast<off_t>(start_ + start + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error("No se puede leer", path_, errno);
    }
    // The end of the file before the size it had at the opening: it was cut short meanwhile.
    if (n == 0) throw_size_changed();
    filled += static_cast<std::size_t>(n);
  }
  // The last block read: a file that has grown since the opening would be sent cut short.
  if (start + length == file_size_) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw_file_error("No se puede examinar", path_, errno);
    // st_size counts from the beginning of the file, so the skipped start_ bytes are added back.
    if (static_cast<std::uint64_t>(st.st_size) != start_ + file_size_) throw_size_changed();
  }
  // Set only once all the bytes are in and the size check has passed, so a failed load is tried
  // again on the next request.
  block.index = index;
}

}  // namespace upload
