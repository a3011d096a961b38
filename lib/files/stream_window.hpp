// The chunks of a stream (a pipe, standard input) read as the sender reaches them: the stream
// can be read only once and its size is known only at its end, so the chunks a sender may still
// resend are kept here, a bounded number of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/packet.hpp"

namespace upload {

// The chunks of the stream on `fd`, numbered by position, all of `chunk_size` bytes but the
// last (a read that returns less is continued until the chunk is full or the stream ends).
//
// The newest `capacity` chunks read are held in a ring, each slot allocated when first used, so
// memory stays at most `capacity` chunks whatever the stream's length. Asking for chunk i reads
// the stream up to chunk i + 1: whether i is the last chunk is then known (contains(i + 1)).
// A sender may therefore keep chunks in use (views, resends) over a span of at most
// max_span() = capacity - 1 consecutive chunks ending at the newest it asked for.
//
// A read waits for the stream without a time limit, but an armed interrupt
// (support/interrupt.hpp) ends the wait with Interrupted. Throws FileError when the stream
// cannot be read, and when a chunk that is no longer held is asked for. The descriptor is not
// closed.
class StreamWindow {
 public:
  // Bytes asked of the stream at once: a wait and a read for every chunk would cost more than
  // the sending.
  static constexpr std::size_t READ_SIZE = std::size_t{1} << 16;

  StreamWindow(int fd, std::string label, std::size_t chunk_size, std::size_t capacity);

  // Whether the stream has a chunk i. Known without a read for every i up to one past the
  // newest chunk asked for (and for i = 0, which the constructor reads).
  bool contains(std::size_t i) const noexcept { return i < count_; }
  // True once the stream's end has been read: count() and total_bytes() are then final.
  bool ended() const noexcept { return ended_; }
  // The chunks and bytes read so far.
  std::size_t count() const noexcept { return count_; }
  std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  std::size_t max_span() const noexcept { return ring_.size() - 1; }

  // Chunk i, for contains(i); the view stays valid until chunk i + capacity is read.
  ByteView chunk(std::size_t i);
  // Copies chunk i into `into` (at least the chunk size) and returns its size.
  std::size_t copy_chunk(std::size_t i, std::span<std::byte> into);

 private:
  // Reads until chunk `i` is read or the stream has ended.
  void read_through(std::size_t i);
  // Reads the next chunk into its slot; false at the end of the stream.
  bool read_next();
  // Fills `into` from the stream; returns the bytes read, fewer only at its end.
  std::size_t fill(std::span<std::byte> into);
  // Reads what the stream has, up to READ_SIZE, into pending_; false at its end.
  bool read_pending();
  // The held chunk i; throws FileError when it has been overwritten.
  ByteView held(std::size_t i) const;

  int fd_;
  std::string label_;
  std::size_t chunk_size_;
  std::vector<Bytes> ring_;  // chunk i in slot i % capacity, each sized as its chunk
  Bytes pending_;            // read from the stream, not yet in a chunk: from pending_at_ on
  std::size_t pending_at_ = 0;
  std::size_t count_ = 0;
  std::uint64_t total_bytes_ = 0;
  bool ended_ = false;
};

}  // namespace upload
