/*
 * Hashes a file in one forward pass, with both public functions sharing a single read loop. The
 * loop stops at the end of the file or at a byte limit and returns the count actually hashed with
 * the digest. Hashing a whole file sets a limit that is never the reason to stop, while the prefix
 * form compares the returned count with the size asked for.
 */
#include "files/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "seal/sha256.hpp"
#include "support/error_text.hpp"
#include "support/errors.hpp"

namespace upload {
namespace {

constexpr std::size_t READ_SIZE = std::size_t{1} << 20;

// Closes the descriptor on every way out, including an exception from a failed read or from the
// callback.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

namespace {

// The size and SHA-256 of `path` up to its end or `limit` bytes, whichever comes first.
FileClaim digest_up_to(const std::string& path, std::uint64_t limit,
                       const std::function<void(std::uint64_t)>& between_reads) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_file_error("No se puede abrir", path, errno);
  const Descriptor closer{fd};
  // Read ahead by the system: the whole file goes through once, in order.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  std::vector<std::byte> buffer(READ_SIZE);
  std::uint64_t total = 0;
  while (total < limit) {
    // The last read is cut so that no byte past the limit enters the hash: with a limit of 1.5
    // MiB, the second read asks for 512 KiB.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error("No se puede leer", path, errno);
    }
    if (n == 0) break;
    hash.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
    if (between_reads) between_reads(total);
  }
  return {total, hash.finish()};
}

}  // namespace

FileClaim digest_file(const std::string& path,
                      const std::function<void(std::uint64_t)>& between_reads) {
  return digest_up_to(path, std::numeric_limits<std::uint64_t>::max(), between_reads);
}

std::optional<Sha256Digest> digest_file_prefix(
    const std::string& path, std::uint64_t size,
    const std::function<void(std::uint64_t)>& between_reads) {
  const FileClaim prefix = digest_up_to(path, size, between_reads);
  // A smaller count means the file ended first, so the digest covers too few bytes to compare.
  if (prefix.size != size) return std::nullopt;
  return prefix.digest;
}

}  // namespace upload
