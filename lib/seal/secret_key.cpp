/*
 * Loads a secret from a file into a move-only owner that wipes it on destruction. load() checks
 * the open file's type, permissions and size before reading, then hands the buffer to a SecretKey
 * and trims it there. Moves leave the source empty, so one object holds the bytes at a time.
 */
#include "seal/secret_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "seal/secret.hpp"
#include "support/error_text.hpp"

namespace upload {
namespace {

// Closes the file on every way out of load(), exceptions included.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

SecretKey SecretKey::load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw KeyFileError("no se puede leer el archivo de clave '" + path + "': " + error_text(errno));
  }
  const Descriptor closer{fd};
  struct stat st {};
  // Asks about the descriptor, not the path, so the checks apply to the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    throw KeyFileError("no se puede examinar el archivo de clave '" + path +
                       "': " + error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw KeyFileError("el archivo de clave '" + path + "' no es un archivo regular");
  }
  // As ssh does with its private keys: a secret that others can read is no longer one.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw KeyFileError("el archivo de clave '" + path +
                       "' es accesible para otros usuarios (sus permisos deben ser 600 o 400)");
  }
  if (st.st_size > static_cast<off_t>(MAX_SIZE)) {
    throw KeyFileError("el archivo de clave '" + path + "' ocupa más de " +
                       std::to_string(MAX_SIZE) + " bytes");
  }
  // The spare byte reveals a file that grew after fstat(): filling all 4097 means it is over the
  // limit.
  Bytes bytes(MAX_SIZE + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // No SecretKey owns the buffer yet, so it must be wiped by hand.
      seal::wipe(bytes);
      throw KeyFileError("no se puede leer el archivo de clave '" + path +
                         "': " + error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // From here the destructor wipes the bytes if a check below throws.
  SecretKey key(std::move(bytes));
  if (filled > MAX_SIZE) {
    throw KeyFileError("el archivo de clave '" + path + "' ocupa más de " +
                       std::to_string(MAX_SIZE) + " bytes");
  }
  // "abc\r\n" goes from 5 bytes to 4, then 3; "abc\n\n" loses only its last newline.
  if (filled > 0 && key.bytes_[filled - 1] == std::byte{'\n'}) --filled;
  if (filled > 0 && key.bytes_[filled - 1] == std::byte{'\r'}) --filled;
  // Shrunk in place: no copy of the secret is left behind in freed memory.
  seal::wipe(std::span(key.bytes_).subspan(filled));
  key.bytes_.resize(filled);
  if (key.bytes_.empty()) throw KeyFileError("el archivo de clave '" + path + "' está vacío");
  return key;
}

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

void SecretKey::wipe() noexcept {
  // Must precede clear(), after which the view would be empty and nothing would be wiped.
  seal::wipe(bytes_);
  bytes_.clear();
}

}  // namespace upload
