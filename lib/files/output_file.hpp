// The output file of a receiving half: created or truncated when opened (or continued), written
// through a large buffer, and closed on every way out.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "wire/packet.hpp"

namespace upload {

class OutputFile {
 public:
  enum class Mode { truncate, append };
  static constexpr std::size_t DEFAULT_BUFFER = std::size_t{1} << 20;
  // Creates or truncates `path` (append: opens it, which must exist, to write after its end);
  // throws FileError.
  explicit OutputFile(const std::string& path, std::size_t buffer_size = DEFAULT_BUFFER,
                      Mode mode = Mode::truncate);

  // Appends `bytes`; throws FileError.
  void write(ByteView bytes);

  // Asks the system to start writing to disk what this file has handed it so far, without
  // waiting; a later fsync then has less to wait for. Best effort: failures are ignored here and
  // reported by the fsync.
  void start_writeback() noexcept;

  // Flushes what the buffer still holds and closes the file; a failure there is a failed write
  // (FileError). Does nothing once closed. Without it, the destructor closes the file and any
  // error is lost, which is right only for a transfer that already failed.
  void close();

 private:
  struct Closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  [[noreturn]] void fail(const char* what) const;

  std::string path_;
  std::vector<char> buffer_;  // declared before the stream, so it outlives it
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace upload
