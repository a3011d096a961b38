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

#include "files/file_window.hpp"
#include "files/stream_window.hpp"
#include "support/errors.hpp"
#include "wire/packet.hpp"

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

// A chunk seen through a ChunkList: its number and its bytes inside the list's buffer, or inside
// the window of the file it reads.
struct ChunkView {
  std::uint64_t seq = 0;
  ByteView payload;
};

// An ordered list of chunks, in one of two forms:
// - held in one buffer whose slices are the chunks, so the list is in memory once: a whole file
//   read by read_file(), or chunks whose numbers and sizes are the caller's (from_chunks(),
//   push_back()); every view stays valid until the list changes;
// - a file opened by open_file(), read as its chunks are asked for, with only a FileWindow of it
//   in memory whatever its size; the view of chunk i stays valid while the chunks asked for
//   after it are within FileWindow::REACH of i (see FileWindow), and operator[] throws FileError
//   when the file cannot be read or has changed size since the opening.
// - a stream opened by open_stream(), read once as its chunks are asked for, through a
//   StreamWindow: its size is known only at its end (size_known()), and a sender must keep the
//   chunks it uses within max_span() (see StreamWindow).
// The senders number their packets by position and ignore `seq`; a file's chunks are numbered by
// position. A sender asks contains(i) rather than compare with size(), which serves every form.
class ChunkList {
 public:
  // The chunks of a stream held at most, by default: a window of selective repeat under
  // congestion control is cut to fit (about 2.8 MB of chunks of MAX_PAYLOAD bytes).
  static constexpr std::size_t STREAM_CAPACITY = 2049;

  ChunkList() = default;
  // Reads the whole file; throws FileError.
  static ChunkList read_file(const std::string& filepath, std::size_t chunk_size = MAX_PAYLOAD);
  // Opens the file and takes its size; throws FileError. With `start`, the chunks are those of
  // the file's bytes from there on, numbered from 0.
  static ChunkList open_file(const std::string& filepath, std::size_t chunk_size = MAX_PAYLOAD,
                             std::uint64_t start = 0);
  static ChunkList from_chunks(std::span<const Chunk> chunks);
  // Reads the stream on `fd` (not closed) as its chunks are asked for; `label` names it in
  // messages ("la entrada estándar"). Reads its first chunk at once; throws FileError, and
  // Interrupted when an armed interrupt ends a wait for the stream.
  static ChunkList open_stream(int fd, std::string label, std::size_t chunk_size = MAX_PAYLOAD,
                               std::size_t capacity = STREAM_CAPACITY);

  // Not on a list from open_file(): throws std::logic_error.
  void push_back(std::uint64_t seq, ByteView payload);
  // For a stream, the chunks read so far: final once size_known().
  std::size_t size() const noexcept {
    if (window_) return window_->size();
    if (stream_) return stream_->count();
    return uniform_ > 0 ? uniform_count_ : slices_.size();
  }
  bool empty() const noexcept { return size() == 0; }
  // For a stream, the bytes read so far: final once size_known().
  std::uint64_t total_bytes() const noexcept {
    if (stream_) return stream_->total_bytes();
    return window_ ? window_->total_bytes() : bytes_.size();
  }
  bool size_known() const noexcept { return !stream_ || stream_->ended(); }
  // Whether the list has a chunk i; for a stream, answered for i up to one past the newest
  // chunk asked for (see StreamWindow).
  bool contains(std::size_t i) const noexcept {
    return stream_ ? stream_->contains(i) : i < size();
  }
  // How many consecutive chunks a sender may keep in use at once: unbounded but for a stream.
  std::size_t max_span() const noexcept { return stream_ ? stream_->max_span() : SIZE_MAX; }
  // Copies chunk i's payload into `into` (room for at least the chunk size) and returns its
  // size. Unlike operator[] it invalidates no view: for a sender that resends far behind what
  // it sends first. Throws FileError as operator[] does.
  std::size_t copy_payload(std::size_t i, std::span<std::byte> into) const {
    if (window_) return window_->copy_chunk(i, into);
    if (stream_) return stream_->copy_chunk(i, into);
    const ByteView payload = (*this)[i].payload;
    if (into.size() < payload.size()) throw std::invalid_argument("copy_payload: buffer too small");
    std::copy(payload.begin(), payload.end(), into.begin());
    return payload.size();
  }
  // Chunk i, for i < size().
  ChunkView operator[](std::size_t i) const {
    // Const for the senders that only look at the list; the window it moves is a cache.
    if (window_) return {i, window_->chunk(i)};
    if (stream_) return {i, stream_->chunk(i)};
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
  std::vector<Slice> slices_;           // the chunks of any other list
  std::unique_ptr<FileWindow> window_;  // the file of a list from open_file(), instead of all above
  std::unique_ptr<StreamWindow> stream_;  // the stream of a list from open_stream(), likewise
};

}  // namespace upload
