// Where received files go: checks on the names that clients ask for, a temporary file per
// transfer, and its publication under the final name only once the transfer is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/errors.hpp"

namespace upload::server {

// Temporary files are ".upload-{pid}-{unique}.part". Final names may not start with the prefix,
// so that a client can never name, and so replace, another transfer's temporary file. The pid
// only helps to keep names apart: whether a file is in use is told by its lock, since the same
// pid can belong to live servers in different process namespaces.
inline constexpr std::string_view TEMP_PREFIX = ".upload-";
inline constexpr std::string_view TEMP_SUFFIX = ".part";
// Partials (partial_store.hpp) are "{PARTIAL_PREFIX}{hex}": inside the reserved prefix, so that no
// client can name one, and never taken for temporary files, whatever follows the prefix.
inline constexpr std::string_view PARTIAL_PREFIX = ".upload-partial-";
// Name locks (NameLock) are "{LOCK_PREFIX}{hex}", likewise inside the reserved prefix.
inline constexpr std::string_view LOCK_PREFIX = ".upload-lock-";
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// Why `name` cannot be the name of a stored file, or nothing when it can. A name is one plain
// file name inside the storage directory: never empty, ".", "..", nor holding "/", "\\", a NUL
// byte or another control character; at most MAX_NAME_BYTES bytes of valid UTF-8; not in the
// temporary files' namespace; nothing that printable() escapes (C1 controls, bidirectional
// controls, zero-width and other invisible format characters), so that printable(name) == name
// for every accepted name and it can be logged and listed as it is.
std::optional<std::string> file_name_problem(std::string_view name);

// The SHA-256 of `name` in lower-case hex: a file name of fixed length for any final name, the
// same on every server that shares the directory.
std::string hashed_name(std::string_view name);

// Which uploads may be stored, by whether their name is taken in the storage directory: by an
// entry of any type, so that a directory at the name is taken too.
enum class OverwritePolicy {
  any,         // a new name, or a taken one whose file is replaced
  no_replace,  // a new name only: a stored file is never replaced
  no_create,   // a taken name only: a site that makes its names in advance
};

// Why `policy` refuses an upload of `name` (already checked) when the name is `taken` or not, or
// nothing when it allows it. The text is the client's: it names nothing but `name`.
std::optional<std::string> overwrite_refusal(OverwritePolicy policy, std::string_view name,
                                             bool taken);

// A publication that the overwrite policy refused; what() is overwrite_refusal()'s text. Nothing
// in the directory changed: the file stays a temporary one.
class PublicationRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A transfer's temporary file. It exists from construction until publish() renames it to its
// final name (or set_aside() to a private one); on every other way out (discard(), destruction)
// it is removed. For as long as it exists it is held open with an exclusive flock(), which tells
// every Storage::remove_abandoned() on the same directory, in this process or another, that it
// is in use.
class StagedFile {
 public:
  // Takes ownership of `lock_fd` (-1: none), an open descriptor of `temp_path` that holds its
  // lock, closed once the file is published or removed.
  StagedFile(std::string dir, std::string temp_path, int lock_fd = -1) noexcept;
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
  //
  // Under `policy` it throws PublicationRefused instead: under no_replace when the name is
  // taken, which the rename itself tells, so that no file that appeared before it is replaced,
  // however late; under no_create when the name is free just before the rename, which a file
  // removed in the moment between the two escapes (it is made anew).
  std::uint64_t publish(std::string_view name, OverwritePolicy policy = OverwritePolicy::any,
                        bool* replaced = nullptr);

  // Moves the file, as durably as publish() does, to `private_name` in the storage directory: a
  // name inside the reserved prefix (a partial's), so the file is kept without being published.
  // The StagedFile then no longer holds it. Throws FileError as publish() does; the file stays a
  // temporary one when the rename itself failed.
  void set_aside(std::string_view private_name);

  // Removes the temporary file, if it is still there.
  void discard() noexcept;

 private:
  void release_lock() noexcept;
  // `name`: the target's, for a refusal's text.
  std::uint64_t move_to(const std::string& target, std::string_view name, OverwritePolicy policy,
                        bool* replaced);

  std::string dir_;
  std::string temp_path_;  // empty once published or discarded
  int lock_fd_ = -1;
};

// The right to receive one name, held by one transfer of all those of every server on the
// storage directory: an exclusive flock() on "{LOCK_PREFIX}{hashed_name(name)}". The kernel drops
// it with its holder, however that ends, and NFS's lock manager carries it between machines. The
// holder removes the file before it lets go, so that locks leave no files behind; whoever
// opened the file in that moment finds, once locked, that it is no longer at its name, and
// tries again.
class NameLock {
 public:
  // Takes ownership of `fd`, an open descriptor of `path` that holds its lock.
  NameLock(std::string path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  ~NameLock() { release(); }
  NameLock(NameLock&& other) noexcept;
  NameLock& operator=(NameLock&& other) noexcept;
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

  void release() noexcept;

 private:
  std::string path_;
  int fd_ = -1;
};

// A name's lock that cannot be taken although the directory may well take files: the lock's file
// is another user's, or not a file, or the process is out of descriptors.
class NameLockError : public FileError {
 public:
  using FileError::FileError;
};

// The storage directory.
class Storage {
 public:
  // Creates `dir` when missing and checks that a file can be created in it. Throws FileError.
  explicit Storage(std::string dir);

  const std::string& dir() const noexcept { return dir_; }

  // overwrite_refusal() for `name` (already checked) as the directory stands now; the directory
  // is not looked at under OverwritePolicy::any. A name that cannot be examined counts as taken.
  std::optional<std::string> overwrite_refusal(OverwritePolicy policy, std::string_view name) const;

  // Creates a fresh, empty temporary file (it never reuses an existing one), locked from before
  // its name appears in the directory where the file system allows it (O_TMPFILE), else from
  // right after its creation. Throws FileError.
  StagedFile stage();

  // The file at `path` in the storage directory, open and locked through `lock_fd`, moved to a
  // fresh temporary name and handed back as a StagedFile that owns `lock_fd`: a file taken over
  // from elsewhere becomes a transfer's temporary file like any other. Nothing when `path` no
  // longer led to the locked file by the time of the rename (another process had replaced it):
  // what was moved is put back. Without a StagedFile, `lock_fd` stays the caller's. Throws
  // FileError when the rename fails; the file then stays at `path`.
  std::optional<StagedFile> adopt(int lock_fd, const std::string& path);

  // The lock on `name` (already checked), or nothing when a transfer of this or another server
  // holds it. Never waits. Throws FileError when the directory cannot take the lock's file (it
  // is gone, read-only or full), NameLockError when the lock cannot be taken for another reason.
  std::optional<NameLock> lock_name(std::string_view name);

  // Removes the temporary files ("{TEMP_PREFIX}*{TEMP_SUFFIX}") that no StagedFile holds: those
  // on which an exclusive flock() can be taken without waiting, whatever pid their name holds.
  // They were left behind by a server that was killed before it could clean up. Files staged by
  // this or any other live server on the same directory are kept, and so are partials, which are
  // no temporary files. The files of name locks that no one holds go too, uncounted. Returns how
  // many temporary files were removed.
  std::size_t remove_abandoned() noexcept;

 private:
  std::string next_temp_path();

  std::string dir_;
  std::uint32_t salt_;
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<bool> unnamed_files_{true};  // false once the file system has refused O_TMPFILE
};

}  // namespace upload::server
