#include "storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() is POSIX, not <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "error_text.hpp"
#include "file_chunks.hpp"
#include "packet.hpp"

namespace upload::server {
namespace {

[[noreturn]] void throw_file_error(const std::string& what, int err) {
  throw FileError(what + ": " + error_text(err));
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The pid in a temporary file's name, or 0 when the name is not one of ours.
pid_t temp_owner(std::string_view name) {
  if (!starts_with(name, TEMP_PREFIX) || !ends_with(name, TEMP_SUFFIX)) return 0;
  name.remove_prefix(TEMP_PREFIX.size());
  long pid = 0;
  std::size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 100000000; ++i) {
    pid = pid * 10 + (name[i] - '0');
  }
  if (i == 0 || i >= name.size() || name[i] != '-') return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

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
  if (starts_with(name, TEMP_PREFIX)) {
    return "el prefijo \"" + std::string(TEMP_PREFIX) + "\" está reservado";
  }
  return std::nullopt;
}

StagedFile::StagedFile(std::string dir, std::string temp_path) noexcept
    : dir_(std::move(dir)), temp_path_(std::move(temp_path)) {}

StagedFile::~StagedFile() { discard(); }

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::move(other.dir_)), temp_path_(std::move(other.temp_path_)) {
  other.temp_path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    temp_path_ = std::move(other.temp_path_);
    other.temp_path_.clear();
  }
  return *this;
}

std::uint64_t StagedFile::publish(std::string_view name) {
  if (temp_path_.empty()) throw FileError("el archivo temporal ya no existe");
  struct stat st {};
  if (::stat(temp_path_.c_str(), &st) != 0) {
    throw_file_error("No se puede examinar '" + temp_path_ + "'", errno);
  }
  const std::string final_path = dir_ + "/" + std::string(name);
  // rename() replaces the final name in one step: a reader sees the old file or the new one,
  // never a part, and of two uploads of one name the last to complete wins.
  if (::rename(temp_path_.c_str(), final_path.c_str()) != 0) {
    throw_file_error("No se puede guardar '" + final_path + "'", errno);
  }
  temp_path_.clear();
  return static_cast<std::uint64_t>(st.st_size);
}

void StagedFile::discard() noexcept {
  if (temp_path_.empty()) return;
  ::unlink(temp_path_.c_str());
  temp_path_.clear();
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

StagedFile Storage::stage() {
  for (int attempt = 0;; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "%.*s%ld-%08x-%llu%.*s", static_cast<int>(TEMP_PREFIX.size()),
                  TEMP_PREFIX.data(), static_cast<long>(::getpid()), salt_,
                  static_cast<unsigned long long>(counter_.fetch_add(1)),
                  static_cast<int>(TEMP_SUFFIX.size()), TEMP_SUFFIX.data());
    std::string path = dir_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return StagedFile(dir_, std::move(path));
    }
    // A name taken by a file from an earlier run with the same pid: the counter moves on.
    if (errno != EEXIST || attempt >= 100) {
      throw_file_error("No se puede crear un archivo en '" + dir_ + "'", errno);
    }
  }
}

std::size_t Storage::remove_abandoned() noexcept {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return 0;
  std::size_t removed = 0;
  const pid_t self = ::getpid();
  // readdir is safe on a stream no other thread reads (readdir_r is deprecated).
  while (const dirent* entry = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
    const pid_t owner = temp_owner(entry->d_name);
    if (owner <= 0) continue;
    // A live owner is another server sharing the directory; its files are in use. Our own pid
    // here can only be an earlier process's (a restarted container), since nothing is staged yet.
    const bool alive = owner != self && (::kill(owner, 0) == 0 || errno == EPERM);
    if (alive) continue;
    if (::unlinkat(::dirfd(d), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace upload::server
