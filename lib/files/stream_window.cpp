#include "files/stream_window.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/error_text.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"

namespace upload {

StreamWindow::StreamWindow(int fd, std::string label, std::size_t chunk_size, std::size_t capacity)
    : fd_(fd), label_(std::move(label)), chunk_size_(chunk_size) {
  if (chunk_size_ == 0) throw std::invalid_argument("chunk_size must be positive");
  // One slot beyond the span in use, for the chunk read ahead to learn where the stream ends.
  if (capacity < 2) throw std::invalid_argument("a stream window holds at least two chunks");
  ring_.resize(capacity);
  // Chunk 0, so that an empty stream is known to be empty before anything is sent.
  read_through(0);
}

ByteView StreamWindow::chunk(std::size_t i) {
  read_through(i + 1);
  return held(i);
}

std::size_t StreamWindow::copy_chunk(std::size_t i, std::span<std::byte> into) {
  const ByteView bytes = held(i);
  if (into.size() < bytes.size()) throw std::invalid_argument("copy_chunk: buffer too small");
  std::copy(bytes.begin(), bytes.end(), into.begin());
  return bytes.size();
}

ByteView StreamWindow::held(std::size_t i) const {
  // A sender that keeps its span within max_span() never gets here: the stream cannot be read
  // again, so sending anything else would be sending wrong data.
  if (i >= count_ || i + ring_.size() < count_) {
    throw FileError("el fragmento " + std::to_string(i) + " de " + label_ +
                    " ya no está en memoria y no se puede volver a leer");
  }
  return ring_[i % ring_.size()];
}

void StreamWindow::read_through(std::size_t i) {
  while (!ended_ && count_ <= i) {
    if (!read_next()) ended_ = true;
  }
}

bool StreamWindow::read_next() {
  Bytes& slot = ring_[count_ % ring_.size()];
  slot.resize(chunk_size_);
  const std::size_t got = fill(slot);
  slot.resize(got);
  if (got == 0) return false;
  ++count_;
  total_bytes_ += got;
  return got == chunk_size_;
}

std::size_t StreamWindow::fill(std::span<std::byte> into) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    if (pending_at_ == pending_.size() && !read_pending()) break;
    const std::size_t n = std::min(into.size() - filled, pending_.size() - pending_at_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_), n,
                into.begin() + static_cast<std::ptrdiff_t>(filled));
    pending_at_ += n;
    filled += n;
  }
  return filled;
}

bool StreamWindow::read_pending() {
  pending_.resize(READ_SIZE);
  pending_at_ = 0;
  // Nothing armed, or a wake-up without a record: the stream alone is waited for.
  int wake = interrupt::wake_fd();
  for (;;) {
    // The producer may take its time: the wait is the user's to end, with the interrupt.
    interrupt::throw_if_raised();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw_file_error("No se puede leer " + label_, "", errno);
    }
    if (fds[1].revents != 0) {
      interrupt::throw_if_raised();
      wake = -1;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, pending_.data(), pending_.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      pending_.clear();
      throw_file_error("No se puede leer " + label_, "", errno);
    }
    pending_.resize(static_cast<std::size_t>(n));
    return n > 0;
  }
}

}  // namespace upload
