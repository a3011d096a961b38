/*
 * Puts the port number in place in one step: the text is written and closed under a temporary
 * name, then renamed, and a failure on the way unlinks that file and throws.
 */
#include "port_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/error_text.hpp"
#include "support/errors.hpp"

namespace upload::server {

void write_port_file(const std::string& path, std::uint16_t port) {
  // The process id keeps two servers given the same path from writing to one temporary file.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const auto fail = [&](const std::string& what, int err) {
    ::unlink(temp.c_str());
    throw_file_error(what, path, err);
  };
  char text[8];
  const int n = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(port));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("No se puede crear el archivo de puerto", errno);
  const ssize_t written = ::write(fd, text, static_cast<std::size_t>(n));
  // Saved because close() may change errno; a short write sets none, so it is reported as EIO.
  const int write_errno = errno;
  if (::close(fd) != 0 || written != n) {
    fail("No se puede escribir el archivo de puerto", written < 0 ? write_errno : EIO);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    fail("No se puede escribir el archivo de puerto", errno);
  }
}

}  // namespace upload::server
