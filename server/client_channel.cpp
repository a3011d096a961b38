#include "client_channel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "error_text.hpp"
#include "errors.hpp"

namespace upload::server {

ClientChannel::ClientChannel(const SocketAddress& local, const SocketAddress& client) {
  sock_.set_reuse_port();
  sock_.bind(local);
  sock_.connect(client);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw SocketError(std::string("eventfd: ") + error_text(errno));
}

ClientChannel::~ClientChannel() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

Datagram ClientChannel::receive(double timeout) {
  if (stopped_.load(std::memory_order_relaxed)) throw Interrupted();
  Datagram d;
  sock_.receive_into(d, timeout, stop_fd_);
  return d;
}

void ClientChannel::stop() noexcept {
  stopped_.store(true, std::memory_order_relaxed);
  const std::uint64_t one = 1;
  // Only readability matters: a failed write means the counter is far from zero already.
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace upload::server
