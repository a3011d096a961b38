// Where received files go: checks on the names that clients ask for, a temporary file per
// transfer, and its publication under the final name only once the transfer is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upload::server {

// Temporary files are ".upload-{pid}-{unique}.part". Final names may not start with the prefix,
// so that a client can never name, and so replace, another transfer's temporary file.
inline constexpr std::string_view TEMP_PREFIX = ".upload-";
inline constexpr std::string_view TEMP_SUFFIX = ".part";
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// Why `name` cannot be the name of a stored file, or nothing when it can. A name is one plain
// file name inside the storage directory: never empty, ".", "..", nor holding "/", "\\", a NUL
// byte or another control character; at most MAX_NAME_BYTES bytes of valid UTF-8; not in the
// temporary files' namespace.
std::optional<std::string> file_name_problem(std::string_view name);

// A transfer's temporary file. It exists from construction until publish() renames it to its
// final name; on every other way out (discard(), destruction) it is removed.
class StagedFile {
 public:
  StagedFile(std::string dir, std::string temp_path) noexcept;
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::string& path() const noexcept { return temp_path_; }

  // Makes the file durable under `name` (already checked) in the storage directory: its data
  // synced to disk, then renamed over any file of that name in one step (a reader sees the old
  // content or the new, never a part), then the directory synced so that the rename itself
  // survives a crash. Returns the size in bytes; `replaced`, when given, tells whether a file of
  // that name existed. Throws FileError (the target is a directory, the directory is gone, the
  // disk is full...); the temporary file then stays until discard() or destruction.
  std::uint64_t publish(std::string_view name, bool* replaced = nullptr);

  // Removes the temporary file, if it is still there.
  void discard() noexcept;

 private:
  std::string dir_;
  std::string temp_path_;  // empty once published or discarded
};

// The storage directory.
class Storage {
 public:
  // Creates `dir` when missing and checks that a file can be created in it. Throws FileError.
  explicit Storage(std::string dir);

  const std::string& dir() const noexcept { return dir_; }

  // Creates a fresh, empty temporary file (O_EXCL: it never reuses an existing one).
  // Throws FileError.
  StagedFile stage();

  // Removes temporary files left behind by a server of this directory that no longer runs
  // (one killed before it could clean up). Returns how many were removed. To be called before
  // this process stages its first transfer: files named with its own pid are taken as left over.
  std::size_t remove_abandoned() noexcept;

 private:
  std::string dir_;
  std::uint32_t salt_;
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace upload::server
