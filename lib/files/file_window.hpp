// A file's chunks read as the sender reaches them, with only a few blocks of the file in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/packet.hpp"

namespace upload {

// The chunks of one file, numbered by position, all of `chunk_size` bytes but the last. The
// file's size is taken once, when it is opened; the chunk count and the total follow from it.
//
// Chunks are read a block at a time into a small ring of blocks. The view of chunk i stays valid
// while every chunk asked for after it is within REACH chunks of i, which covers a sender that
// moves forward with up to REACH chunks between its oldest unacknowledged chunk and its newest.
//
// Throws FileError when the file cannot be opened or read, and when it is shorter than its size
// at the opening while a chunk is read, or longer once its last chunk has been read.
class FileWindow {
 public:
  static constexpr std::size_t CHUNKS_PER_BLOCK = 64;
  static constexpr std::size_t BLOCKS = 4;
  static constexpr std::size_t REACH = 2 * CHUNKS_PER_BLOCK;

  // The chunks of the file's bytes from `start` on (a continuation sends only the end of a file
  // whose beginning the receiver holds); a `start` past the end throws FileError.
  FileWindow(const std::string& filepath, std::size_t chunk_size, std::uint64_t start = 0);
  ~FileWindow();
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;

  std::size_t size() const noexcept { return count_; }
  // From `start` to the end.
  std::uint64_t total_bytes() const noexcept { return file_size_; }
  // Chunk i, for i < size().
  ByteView chunk(std::size_t i);
  // Copies chunk i into `into` (at least the chunk size) and returns its size, leaving the
  // ring as it is, so that every view handed out stays valid: from the ring when its block is
  // there, else read from the file.
  std::size_t copy_chunk(std::size_t i, std::span<std::byte> into);

 private:
  struct Block {
    std::size_t index = SIZE_MAX;  // which block of the file the bytes hold, if any
    Bytes bytes;
  };
  void load(Block& block, std::size_t index);
  [[noreturn]] void throw_size_changed() const;

  std::string path_;
  std::size_t chunk_size_;
  int fd_ = -1;
  std::uint64_t start_ = 0;      // where chunk 0 begins in the file
  std::uint64_t file_size_ = 0;  // from start_ to the end, as at the opening
  std::size_t count_ = 0;
  std::vector<Block> ring_;
};

}  // namespace upload
