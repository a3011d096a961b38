#include "files/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/error_text.hpp"
#include "support/errors.hpp"

namespace upload {

OutputFile::OutputFile(const std::string& path, std::size_t buffer_size, Mode mode)
    : path_(path), buffer_(buffer_size) {
  if (mode == Mode::append) {
    // "r+" rather than "a": the file must already be there, and is never created here.
    file_.reset(std::fopen(path.c_str(), "r+be"));
    if (!file_) fail("No se puede abrir");
    if (std::fseek(file_.get(), 0, SEEK_END) != 0) fail("No se puede abrir");
  } else {
    file_.reset(std::fopen(path.c_str(), "wbe"));
    if (!file_) fail("No se puede crear");
  }
  // A transfer delivers payloads of at most 1400 bytes; a system call for each would dominate
  // the receive path.
  std::setvbuf(file_.get(), buffer_.data(), _IOFBF, buffer_.size());
}

void OutputFile::write(ByteView bytes) {
  if (bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
    fail("No se puede escribir");
  }
}

void OutputFile::start_writeback() noexcept {
  if (!file_) return;
  const int fd = ::fileno(file_.get());
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // The system's offset is the end of what it was handed: what the stream still buffers waits
  // for a later call.
  const off_t handed = ::lseek(fd, 0, SEEK_CUR);
  if (handed < 0) return;
  if (written_back_to_ > released_to_) {
    ::posix_fadvise(fd, released_to_, written_back_to_ - released_to_, POSIX_FADV_DONTNEED);
    released_to_ = written_back_to_;
  }
  written_back_to_ = handed;
}

void OutputFile::close() {
  if (!file_) return;
  if (std::fclose(file_.release()) != 0) fail("No se puede escribir");
}

void OutputFile::fail(const char* what) const { throw_file_error(what, path_, errno); }

}  // namespace upload
