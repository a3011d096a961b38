// The output file of a receiving half: created or truncated when opened (or continued), written
// through a large buffer, and closed on every way out.
#pragma once

#include <cstdint>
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
  // waiting; a later fsync then has less to wait for. Then lets go of the page cache's copy of
  // what the previous call had handed over, which that call's writeback has mostly put on disk
  // by now: a page still dirty or being written stays, and nothing else changes for the file.
  // Its bytes are never read back through this object, and a file written so, called every few
  // megabytes, holds a few megabytes of cache instead of all of itself; memory the system takes
  // back at once is memory it hands out warm again to the next pages written (on a virtual
  // machine whose freed memory returns to its host, a page it has to fetch anew costs the
  // writer several times the copy of its bytes). Best effort: failures are ignored here and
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
  // What start_writeback() has let go of, and where the system's offset stood at its last call.
  std::int64_t released_to_ = 0;
  std::int64_t written_back_to_ = 0;
};

}  // namespace upload
