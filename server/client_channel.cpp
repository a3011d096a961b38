#include "client_channel.hpp"

namespace upload::server {

ClientChannel::ClientChannel(const SocketAddress& local, const SocketAddress& client) {
  sock_.set_reuse_port();
  sock_.bind(local);
  sock_.connect(client);
}

}  // namespace upload::server
