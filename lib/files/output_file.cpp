#include "files/output_file.hpp"

#include <fcntl.h>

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
  ::sync_file_range(::fileno(file_.get()), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void OutputFile::close() {
  if (!file_) return;
  if (std::fclose(file_.release()) != 0) fail("No se puede escribir");
}

void OutputFile::fail(const char* what) const { throw_file_error(what, path_, errno); }

}  // namespace upload
