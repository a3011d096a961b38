#include "storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "seal/sha256.hpp"
#include "support/error_text.hpp"
#include "support/errors.hpp"
#include "support/printable.hpp"
#include "wire/packet.hpp"

namespace upload::server {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_temp_name(std::string_view name) {
  // A partial is kept on purpose, lock or no lock; only its own store may remove it.
  if (starts_with(name, PARTIAL_PREFIX)) return false;
  return name.size() > TEMP_PREFIX.size() + TEMP_SUFFIX.size() && starts_with(name, TEMP_PREFIX) &&
         ends_with(name, TEMP_SUFFIX);
}

// The errors for which the directory cannot take any new file: a transfer's own file would fail
// the same way.
bool directory_refuses_files(int err) {
  return err == ENOENT || err == ENOTDIR || err == EROFS || err == ENOSPC || err == EDQUOT;
}

// An unnamed file in `dir`, locked, then linked under `path`: no other process can see the file
// before it is locked. -1 with errno set when the file system does not offer unnamed files, or
// when linking fails (EEXIST: the name is taken).
int create_locked_unnamed(const std::string& dir, const std::string& path) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (::flock(fd, LOCK_EX) != 0 ||
      ::linkat(AT_FDCWD, proc_path, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Creates `path` and locks it; a remove_abandoned() of another process may take the lock in the
// moment between the two, so the file is checked to be still the one at `path` afterwards.
int create_locked_named(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat held {};
  struct stat named {};
  int err = 0;
  if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) {
    err = errno;
  } else if (held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    err = ENOENT;
  }
  if (err == 0) return fd;
  ::close(fd);
  errno = err;
  return -1;
}

// Whether an entry of any type is at `path`. One that cannot be examined counts as there: under
// no_replace a file that may be there is never replaced, and under no_create a name that cannot
// be used fails at its rename, with the platform's reason.
bool is_taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Renames `from` to `to` in one step unless `to` is taken. Returns 0, or the errno (EEXIST: `to`
// is taken).
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system or kernel without RENAME_NOREPLACE: link() refuses a taken name as surely, in
  // one step too, and the temporary name goes right after.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // The file is published all the same: a temporary name left linked to it is a leftover like
  // any other, which remove_abandoned() takes once the lock is gone.
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::optional<std::string> overwrite_refusal(OverwritePolicy policy, std::string_view name,
                                             bool taken) {
  if (policy == OverwritePolicy::no_replace && taken) {
    return "El archivo ya existe: " + std::string(name);
  }
  if (policy == OverwritePolicy::no_create && !taken) {
    return "El archivo no existe: " + std::string(name);
  }
  return std::nullopt;
}

std::string hashed_name(std::string_view name) {
  Sha256 hash;
  hash.update(as_bytes(name));
  return to_hex(hash.finish());
}

NameLock::NameLock(NameLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

NameLock& NameLock::operator=(NameLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void NameLock::release() noexcept {
  if (fd_ < 0) return;
  // Removed while still locked: nobody can lock a file that is at the name and then see it go.
  ::unlink(path_.c_str());
  ::close(std::exchange(fd_, -1));
}

std::optional<NameLock> Storage::lock_name(std::string_view name) {
  const std::string path = dir_ + "/" + std::string(LOCK_PREFIX) + hashed_name(name);
  // Each retry follows a holder that let go in the moment between our open and our lock;
  // several in a row mean the name is busy.
  constexpr int ATTEMPTS = 8;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      const int err = errno;
      const std::string text =
          "no se pudo crear el cerrojo de '" + printable(name) + "': " + error_text(err);
      if (directory_refuses_files(err)) throw FileError(text);
      throw NameLockError(text);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::nullopt;
      throw NameLockError("no se pudo tomar el cerrojo de '" + printable(name) +
                          "': " + error_text(err));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      return NameLock(path, fd);
    }
    ::close(fd);
  }
  return std::nullopt;
}

std::optional<std::string> file_name_problem(std::string_view name) {
  if (name.empty()) return "el nombre está vacío";
  if (name == "." || name == "..")
    return "\"" + std::string(name) + "\" no es un nombre de archivo";
  if (name.size() > MAX_NAME_BYTES) {
    return "tiene " + std::to_string(name.size()) + " bytes, el máximo es " +
           std::to_string(MAX_NAME_BYTES);
  }
  if (!is_valid_utf8(name)) return "no es UTF-8 válido";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/') return "contiene \"/\"";
    if (c == '\\') return R"(contiene "\")";
    if (c == 0) return "contiene un byte nulo";
    // A line break or an escape sequence in a name would forge lines of the server's log.
    if (c < 0x20 || c == 0x7F) return "contiene caracteres de control";
  }
  // The rest of what printable() escapes: C1 controls, bidirectional controls, invisible
  // format characters. A stored name shows as itself, in the log and in a directory listing,
  // and cannot pass for another name.
  if (printable(name) != name) return "contiene caracteres de control o invisibles";
  if (starts_with(name, TEMP_PREFIX)) {
    return "el prefijo \"" + std::string(TEMP_PREFIX) + "\" está reservado";
  }
  return std::nullopt;
}

StagedFile::StagedFile(std::string dir, std::string temp_path, int lock_fd) noexcept
    : dir_(std::move(dir)), temp_path_(std::move(temp_path)), lock_fd_(lock_fd) {}

StagedFile::~StagedFile() { discard(); }

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      temp_path_(std::move(other.temp_path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {
  other.temp_path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    temp_path_ = std::move(other.temp_path_);
    other.temp_path_.clear();
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

void StagedFile::release_lock() noexcept {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

std::uint64_t StagedFile::publish(std::string_view name, OverwritePolicy policy, bool* replaced) {
  return move_to(dir_ + "/" + std::string(name), name, policy, replaced);
}

void StagedFile::set_aside(std::string_view private_name) {
  move_to(dir_ + "/" + std::string(private_name), private_name, OverwritePolicy::any, nullptr);
}

std::uint64_t StagedFile::move_to(const std::string& target, std::string_view name,
                                  OverwritePolicy policy, bool* replaced) {
  if (temp_path_.empty()) throw FileError("el archivo temporal ya no existe");
  struct stat st {};
  {
    const int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_file_error("No se puede abrir", temp_path_, errno);
    // fsync reports what the page cache could not write (a full disk, an I/O error) that a
    // buffered write and close may have let pass.
    const bool ok = ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
    const int err = errno;
    // On disk now, every page clean: the server never reads the file again, so the cache lets
    // go of it, as the writes let go of all but its last few megabytes (OutputFile).
    if (ok) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    if (!ok) throw_file_error("No se puede guardar '" + temp_path_ + "' en el disco", "", err);
  }
  bool existed = false;
  if (policy == OverwritePolicy::no_replace) {
    // No look before it: the rename itself tells, so that nothing can appear in between.
    const int err = rename_no_replace(temp_path_, target);
    if (err == EEXIST) throw PublicationRefused(*overwrite_refusal(policy, name, true));
    if (err != 0) throw_file_error("No se puede guardar", target, err);
  } else {
    existed = is_taken(target);
    if (const auto refusal = overwrite_refusal(policy, name, existed)) {
      throw PublicationRefused(*refusal);
    }
    if (::rename(temp_path_.c_str(), target.c_str()) != 0) {
      throw_file_error("No se puede guardar", target, errno);
    }
  }
  temp_path_.clear();
  release_lock();
  // The rename lives in the directory: without this a crash could bring back the old name.
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    const int err = errno;
    if (dir >= 0) ::close(dir);
    throw_file_error("No se puede sincronizar el directorio", dir_, err);
  }
  ::close(dir);
  if (replaced != nullptr) *replaced = existed;
  return static_cast<std::uint64_t>(st.st_size);
}

void StagedFile::discard() noexcept {
  // Unlinked before the lock goes, so that the file is never there unlocked.
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  release_lock();
}

Storage::Storage(std::string dir) : dir_(std::move(dir)), salt_(std::random_device{}()) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) throw FileError("No se puede crear el directorio '" + dir_ + "': " + ec.message());
  if (!std::filesystem::is_directory(dir_, ec)) {
    throw FileError("'" + dir_ + "' no es un directorio");
  }
  // Whether files can be made here is known only by making one.
  stage().discard();
}

std::optional<std::string> Storage::overwrite_refusal(OverwritePolicy policy,
                                                      std::string_view name) const {
  if (policy == OverwritePolicy::any) return std::nullopt;
  return server::overwrite_refusal(policy, name, is_taken(dir_ + "/" + std::string(name)));
}

std::string Storage::next_temp_path() {
  char name[64];
  std::snprintf(name, sizeof name, "%.*s%ld-%08x-%llu%.*s", static_cast<int>(TEMP_PREFIX.size()),
                TEMP_PREFIX.data(), static_cast<long>(::getpid()), salt_,
                static_cast<unsigned long long>(counter_.fetch_add(1)),
                static_cast<int>(TEMP_SUFFIX.size()), TEMP_SUFFIX.data());
  return dir_ + "/" + name;
}

StagedFile Storage::stage() {
  for (int attempt = 0;; ++attempt) {
    std::string path = next_temp_path();
    int fd = -1;
    if (unnamed_files_) {
      fd = create_locked_unnamed(dir_, path);
      // No O_TMPFILE on this file system (or no /proc to link through): named files from now on.
      if (fd < 0 &&
          (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
        unnamed_files_ = false;
        fd = create_locked_named(path);
      }
    } else {
      fd = create_locked_named(path);
    }
    if (fd >= 0) return StagedFile(dir_, std::move(path), fd);
    // A name taken by a file from an earlier run with the same pid (or a file removed under us
    // before we could lock it): the counter moves on.
    if ((errno != EEXIST && errno != ENOENT) || attempt >= 100) {
      throw_file_error("No se puede crear un archivo en", dir_, errno);
    }
  }
}

std::optional<StagedFile> Storage::adopt(int lock_fd, const std::string& path) {
  struct stat held {};
  if (::fstat(lock_fd, &held) != 0) throw_file_error("No se puede examinar", path, errno);
  for (int attempt = 0;; ++attempt) {
    std::string temp_path = next_temp_path();
    // Never over an existing file: the name is fresh, but one left by an earlier run with the
    // same pid and salt would be lost.
    int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, temp_path.c_str(), RENAME_NOREPLACE);
    // EINVAL: a file system without RENAME_NOREPLACE, left with the plain rename.
    if (moved != 0 && errno == EINVAL) moved = ::rename(path.c_str(), temp_path.c_str());
    if (moved != 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw_file_error("No se puede renombrar", path, errno);
    }
    // A rename goes by name: a file renamed over `path` after it was locked would have been
    // moved instead, and belongs where it was.
    struct stat named {};
    if (::lstat(temp_path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      return StagedFile(dir_, std::move(temp_path), lock_fd);
    }
    ::rename(temp_path.c_str(), path.c_str());
    return std::nullopt;
  }
}

std::size_t Storage::remove_abandoned() noexcept {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return 0;
  std::size_t removed = 0;
  // readdir is safe on a stream no other thread reads (readdir_r is deprecated).
  while (const dirent* entry = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
    // The file of a name's lock whose holder died with it: removed as its holder would have.
    const bool lock_file = starts_with(entry->d_name, LOCK_PREFIX);
    if (!lock_file && !is_temp_name(entry->d_name)) continue;
    const int fd =
        ::openat(::dirfd(d), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Held: a live StagedFile, here or in another process. The lock is kept until the name is
    // gone, so that no one can stage under it in between.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat held {};
      struct stat named {};
      // The name still leads to the file we locked (not one staged anew under it since).
      if (::fstat(fd, &held) == 0 &&
          ::fstatat(::dirfd(d), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          held.st_ino == named.st_ino && held.st_dev == named.st_dev && S_ISREG(named.st_mode) &&
          ::unlinkat(::dirfd(d), entry->d_name, 0) == 0 && !lock_file) {
        ++removed;
      }
    }
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

}  // namespace upload::server
