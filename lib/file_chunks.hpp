// Cutting a file into the numbered chunks that the senders carry in DATA packets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.hpp"
#include "packet.hpp"

namespace upload {

// One chunk that owns its bytes. `seq` counts from 0 and is not reduced to 16 bits.
struct Chunk {
  std::uint64_t seq = 0;
  Bytes payload;
};

// The lazy chunk sequence: each next() reads one chunk. The file is opened by the constructor
// and closed when the sequence ends, when a read fails, or when the reader is destroyed.
// Throws FileError when the file cannot be opened or read.
class ChunkReader {
 public:
  explicit ChunkReader(const std::string& filepath, std::size_t chunk_size = MAX_PAYLOAD);
  // The next chunk, or nothing once the file is exhausted (the file is then closed).
  std::optional<Chunk> next();

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  std::string path_;
  std::size_t chunk_size_;
  std::uint64_t seq_ = 0;
  std::unique_ptr<std::FILE, FileCloser> file_;
};

// The lazy sequence of `filepath`'s chunks, as the packet layer's callers name it.
inline ChunkReader read_file_chunks(const std::string& filepath,
                                    std::size_t chunk_size = MAX_PAYLOAD) {
  return ChunkReader(filepath, chunk_size);
}

// A chunk seen through a ChunkList: its number and its bytes inside the list's buffer.
struct ChunkView {
  std::uint64_t seq = 0;
  ByteView payload;
};

// A whole file as an ordered list of chunks, held in one buffer whose slices are the chunks,
// so the file is in memory once. Built from a file, or from chunks whose numbers and sizes are
// the caller's (the senders number their packets by position and ignore `seq`).
class ChunkList {
 public:
  ChunkList() = default;
  // Reads the whole file; throws FileError.
  static ChunkList read_file(const std::string& filepath, std::size_t chunk_size = MAX_PAYLOAD);
  static ChunkList from_chunks(std::span<const Chunk> chunks);

  void push_back(std::uint64_t seq, ByteView payload);
  std::size_t size() const noexcept { return uniform_ > 0 ? uniform_count_ : slices_.size(); }
  bool empty() const noexcept { return size() == 0; }
  std::uint64_t total_bytes() const noexcept { return bytes_.size(); }
  ChunkView operator[](std::size_t i) const noexcept {
    if (uniform_ > 0) {
      const std::size_t offset = i * uniform_;
      return {i, ByteView(bytes_.data() + offset, std::min(uniform_, bytes_.size() - offset))};
    }
    const Slice& s = slices_[i];
    return {s.seq, ByteView(bytes_.data() + s.offset, s.size)};
  }

 private:
  struct Slice {
    std::uint64_t seq;
    std::size_t offset;
    std::size_t size;
  };
  void make_slices();

  Bytes bytes_;
  // A file's chunks are numbered from 0 and all of one size but the last: such a list keeps
  // that size in `uniform_` and no table, which would cost 24 bytes per chunk (about 18 MB for a
  // file of 1 GB) beside the file itself.
  std::size_t uniform_ = 0;
  std::size_t uniform_count_ = 0;
  std::vector<Slice> slices_;  // the chunks of any other list
};

}  // namespace upload
