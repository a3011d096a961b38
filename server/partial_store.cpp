#include "partial_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

#include "seal/sha256.hpp"
#include "support/error_text.hpp"
#include "support/errors.hpp"

namespace upload::server {
namespace {

constexpr std::string_view TRAILER_MAGIC = "upload-partial 1\n";
constexpr std::string_view FOOTER_MAGIC = "#partial";
constexpr std::size_t LENGTH_DIGITS = 8;
constexpr std::size_t FOOTER_SIZE = LENGTH_DIGITS + FOOTER_MAGIC.size();
// The longest name in hex and every other field come to well under 1 KB: a footer that points
// further back is not one of ours, and is not followed into a large read.
constexpr std::size_t MAX_TRAILER = 4096;

// What a trailer says.
struct Identity {
  std::string name;
  std::optional<FileClaim> whole;  // none: its client declared nothing
  std::uint64_t held = 0;
  Sha256::State state{};
};

// A partial read back whole, with its hash taken up again.
struct ReadBack {
  Identity id;
  Sha256 hash;
};

// A descriptor closed when it goes out of scope, unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The final name's hash rather than the name: any name fits in a file name of fixed length, and
// every server on the directory finds the same file for it.
std::string partial_file_name(std::string_view name) {
  return std::string(PARTIAL_PREFIX) + hashed_name(name);
}

std::string hex_of(std::string_view bytes) {
  static constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0x0F];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of lower-case hex digits, or nothing.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

std::optional<std::uint64_t> number_of(std::string_view text, int base) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string trailer_text(const Identity& id) {
  const std::string_view state(reinterpret_cast<const char*>(id.state.data()), id.state.size());
  const std::string declared =
      id.whole ? "\nsize " + std::to_string(id.whole->size) + "\ndigest " + to_hex(id.whole->digest)
               : std::string();
  return std::string(TRAILER_MAGIC) + "name " + hex_of(id.name) + declared + "\nheld " +
         std::to_string(id.held) + "\nstate " + hex_of(state) + "\n";
}

std::string footer_text(std::size_t trailer_size) {
  char length[LENGTH_DIGITS + 1];
  std::snprintf(length, sizeof length, "%08zx", trailer_size);
  return std::string(length) + std::string(FOOTER_MAGIC);
}

// The value of the line "{key} {value}\n" that starts at `at`, which then moves past it; nothing
// when the line is not there.
std::optional<std::string_view> field(std::string_view text, std::size_t& at,
                                      std::string_view key) {
  const std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(at, end - at);
  at = end + 1;
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(key.size() + 1);
}

std::optional<Identity> parse_trailer(std::string_view text) {
  if (!text.starts_with(TRAILER_MAGIC)) return std::nullopt;
  std::size_t at = TRAILER_MAGIC.size();
  const auto name = field(text, at, "name");
  if (!name) return std::nullopt;
  // A plain upload's partial goes from its name straight to what it holds.
  std::optional<FileClaim> whole;
  if (text.substr(at).starts_with("size ")) {
    const auto size = field(text, at, "size");
    const auto digest = field(text, at, "digest");
    if (!size || !digest) return std::nullopt;
    const auto size_value = number_of(*size, 10);
    const auto digest_value = digest_from_hex(*digest);
    if (!size_value || !digest_value) return std::nullopt;
    whole = FileClaim{*size_value, *digest_value};
  }
  const auto held = field(text, at, "held");
  const auto state = field(text, at, "state");
  if (!held || !state) return std::nullopt;
  auto name_bytes = bytes_of_hex(*name);
  const auto held_value = number_of(*held, 10);
  const auto state_bytes = bytes_of_hex(*state);
  if (!name_bytes || !held_value || !state_bytes || state_bytes->size() != Sha256::STATE_SIZE) {
    return std::nullopt;
  }
  Identity id{std::move(*name_bytes), whole, *held_value, {}};
  for (std::size_t i = 0; i < id.state.size(); ++i) {
    id.state[i] = static_cast<std::uint8_t>((*state_bytes)[i]);
  }
  // Each value has one way to be written (no leading zeros, no upper case, nothing after the
  // last line), so a trailer that reads back is exactly the one that was written.
  if (trailer_text(id) != text) return std::nullopt;
  return id;
}

bool read_at(int fd, char* to, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, to, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool write_at(int fd, const char* from, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, from, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The partial `file_name`, open as `fd` and `file_size` bytes long, read back and checked in
// every part: nothing when any of them disagrees with the rest.
std::optional<ReadBack> read_back(int fd, std::uint64_t file_size, std::string_view file_name) {
  if (file_size < FOOTER_SIZE) return std::nullopt;
  char footer[FOOTER_SIZE];
  if (!read_at(fd, footer, FOOTER_SIZE, file_size - FOOTER_SIZE)) return std::nullopt;
  const std::string_view footer_view(footer, FOOTER_SIZE);
  const auto length = number_of(footer_view.substr(0, LENGTH_DIGITS), 16);
  if (!length || *length > MAX_TRAILER || *length > file_size - FOOTER_SIZE ||
      footer_text(*length) != footer_view) {
    return std::nullopt;
  }
  std::string trailer(*length, '\0');
  if (!read_at(fd, trailer.data(), trailer.size(), file_size - FOOTER_SIZE - *length)) {
    return std::nullopt;
  }
  auto id = parse_trailer(trailer);
  // Only keep() writes partials, and it never writes an empty one.
  if (!id || id->held != file_size - FOOTER_SIZE - *length || id->held == 0 ||
      (id->whole && id->held > id->whole->size) || partial_file_name(id->name) != file_name) {
    return std::nullopt;
  }
  auto hash = Sha256::restore(id->state, id->held);
  if (!hash) return std::nullopt;
  return ReadBack{std::move(*id), std::move(*hash)};
}

// By the wall clock, as a file's modification time is: the age must hold across restarts.
bool is_expired(const timespec& modified, double keep_seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double age = static_cast<double>(now.tv_sec - modified.tv_sec) +
                     static_cast<double>(now.tv_nsec - modified.tv_nsec) / 1e9;
  return age > keep_seconds;
}

// The file `name` (in the directory `dir_fd`, or a path with AT_FDCWD) open and locked, its
// status in `st`; -1 when it is not there, not a plain file, held by another process (taking it
// right now), or no longer the file that its name leads to.
int open_locked(int dir_fd, const char* name, struct stat& st) {
  const int fd = ::openat(dir_fd, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 ||
      ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_ino != named.st_ino || st.st_dev != named.st_dev) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes `name`, whose file `fd` holds locked, unless the name has come to lead to another file
// (kept anew since it was locked).
bool remove_locked(int dir_fd, const char* name, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev &&
         ::unlinkat(dir_fd, name, 0) == 0;
}

// The bytes that the partials in `dir` other than `own` hold, once those whose time is up are
// removed. Read from the directory each time: other servers may keep partials in it too.
std::uint64_t space_of_others(const std::string& dir, std::string_view own, double keep_seconds) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw_file_error("No se puede leer el directorio", dir, errno);
  std::uint64_t used = 0;
  // readdir is safe on a stream no other thread reads (readdir_r is deprecated).
  while (const dirent* entry = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = entry->d_name;
    if (!name.starts_with(PARTIAL_PREFIX) || name == own) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (is_expired(st.st_mtim, keep_seconds)) {
      const int fd = open_locked(::dirfd(d), entry->d_name, st);
      const bool removed = fd >= 0 && is_expired(st.st_mtim, keep_seconds) &&
                           remove_locked(::dirfd(d), entry->d_name, fd);
      if (fd >= 0) ::close(fd);
      if (removed) continue;
    }
    used += static_cast<std::uint64_t>(st.st_size);
  }
  ::closedir(d);
  return used;
}

// Cuts the file at `path` to its first `held` bytes and writes `tail` after them.
void append_tail(const std::string& path, std::uint64_t held, const std::string& tail) {
  const Descriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw_file_error("No se puede abrir", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_file_error("No se puede examinar", path, errno);
  if (static_cast<std::uint64_t>(st.st_size) < held) {
    throw FileError("'" + path + "' tiene " + std::to_string(st.st_size) +
                    " bytes, menos que los " + std::to_string(held) + " recibidos");
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(held)) != 0 ||
      !write_at(fd.get(), tail.data(), tail.size(), held)) {
    throw_file_error("No se puede escribir", path, errno);
  }
}

}  // namespace

PartialStore::PartialStore(Storage& storage, PartialSettings settings)
    : storage_(storage), settings_(settings) {}

bool PartialStore::enabled() const noexcept {
  return settings_.keep_seconds > 0 && settings_.space > 0;
}

const PartialSettings& PartialStore::settings() const noexcept { return settings_; }

KeepResult PartialStore::keep(StagedFile file, std::string_view name,
                              const std::optional<FileClaim>& whole,
                              const ClaimCheck& check) noexcept {
  KeepResult result;
  result.held = check.size();
  if (!enabled() || check.size() == 0) {
    result.fate = enabled() ? PartialFate::empty : PartialFate::disabled;
    file.discard();
    return result;
  }
  std::string file_name;
  bool renaming = false;
  try {
    if (whole && check.size() > whole->size) {
      result.detail = "se recibieron " + std::to_string(check.size()) + " bytes, más que los " +
                      std::to_string(whole->size) + " declarados";
      file.discard();
      return result;
    }
    file_name = partial_file_name(name);
    const std::string trailer =
        trailer_text(Identity{std::string(name), whole, check.size(), check.save()});
    const std::string tail = trailer + footer_text(trailer.size());
    const std::uint64_t size = check.size() + tail.size();
    const std::uint64_t used = space_of_others(storage_.dir(), file_name, settings_.keep_seconds);
    if (size > settings_.space || used > settings_.space - size) {
      result.fate = PartialFate::over_space;
      result.used = used;
      file.discard();
      return result;
    }
    append_tail(file.path(), check.size(), tail);
    renaming = true;
    file.set_aside(file_name);
    result.fate = PartialFate::kept;
  } catch (const std::exception& e) {
    result.detail = e.what();
    // Renamed but the directory not synced: a partial that a crash could take back, and one the
    // caller is told was not kept.
    if (renaming && file.path().empty()) {
      ::unlink((storage_.dir() + "/" + file_name).c_str());
    }
  }
  return result;
}

Taken PartialStore::take(std::string_view name, const FileClaim& whole) {
  Taken result;
  const std::string file_name = partial_file_name(name);
  const std::string path = storage_.dir() + "/" + file_name;
  struct stat st {};
  Descriptor fd(open_locked(AT_FDCWD, path.c_str(), st));
  if (fd.get() < 0) return result;
  auto read = read_back(fd.get(), static_cast<std::uint64_t>(st.st_size), file_name);
  if (!read || read->id.name != name) {
    result.outcome = TakeOutcome::unreadable;
    result.held = static_cast<std::uint64_t>(st.st_size);
  } else if (is_expired(st.st_mtim, settings_.keep_seconds)) {
    result.outcome = TakeOutcome::expired;
    result.held = read->id.held;
  } else if (read->id.whole ? *read->id.whole != whole : read->id.held > whole.size) {
    result.outcome = TakeOutcome::other_source;
    result.held = read->id.held;
  } else {
    if (!read->id.whole) {
      // Restored again rather than copied: the hash that goes on must not have been finished.
      auto prefix = Sha256::restore(read->id.state, read->id.held);
      if (!prefix) throw FileError("'" + path + "': estado de SHA-256 ilegible");
      result.prefix = prefix->finish();
    }
    // Cut while the name and the lock still keep everyone else off it: a crash before the rename
    // leaves a partial without its trailer, which reads back as unreadable, never as whole.
    if (::ftruncate(fd.get(), static_cast<off_t>(read->id.held)) != 0) {
      throw_file_error("No se puede recortar", path, errno);
    }
    std::optional<StagedFile> staged;
    try {
      staged = storage_.adopt(fd.get(), path);
    } catch (const FileError&) {
      // Without its trailer the partial is of no use to anyone.
      remove_locked(AT_FDCWD, path.c_str(), fd.get());
      throw;
    }
    // Replaced by a partial kept anew since it was locked: that one is someone else's.
    if (!staged) return result;
    fd.release();
    result.outcome = TakeOutcome::taken;
    result.held = read->id.held;
    result.partial.emplace(TakenPartial{std::move(*staged), ClaimCheck(std::move(read->hash))});
    return result;
  }
  remove_locked(AT_FDCWD, path.c_str(), fd.get());
  return result;
}

std::optional<std::uint64_t> PartialStore::remove(std::string_view name) noexcept {
  try {
    const std::string file_name = partial_file_name(name);
    const std::string path = storage_.dir() + "/" + file_name;
    struct stat st {};
    const Descriptor fd(open_locked(AT_FDCWD, path.c_str(), st));
    if (fd.get() < 0) return std::nullopt;
    const auto read = read_back(fd.get(), static_cast<std::uint64_t>(st.st_size), file_name);
    if (!remove_locked(AT_FDCWD, path.c_str(), fd.get())) return std::nullopt;
    return read ? read->id.held : static_cast<std::uint64_t>(st.st_size);
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory for a path: the partial expires in its time
  }
}

std::size_t PartialStore::remove_expired() noexcept {
  DIR* d = ::opendir(storage_.dir().c_str());
  if (d == nullptr) return 0;
  std::size_t removed = 0;
  // readdir is safe on a stream no other thread reads (readdir_r is deprecated).
  while (const dirent* entry = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
    if (!std::string_view(entry->d_name).starts_with(PARTIAL_PREFIX)) continue;
    struct stat st {};
    const Descriptor fd(open_locked(::dirfd(d), entry->d_name, st));
    if (fd.get() < 0) continue;
    bool stale = true;
    try {
      stale = is_expired(st.st_mtim, settings_.keep_seconds) ||
              !read_back(fd.get(), static_cast<std::uint64_t>(st.st_size), entry->d_name);
    } catch (const std::exception&) {
      stale = false;  // out of memory for a few KB: not the partial's fault
    }
    if (stale && remove_locked(::dirfd(d), entry->d_name, fd.get())) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace upload::server
