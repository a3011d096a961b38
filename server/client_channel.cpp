#include "client_channel.hpp"

namespace upload::server {

ClientChannel::ClientChannel(const SocketAddress& local, const SocketAddress& client) {
  sock_.set_reuse_port();
  sock_.bind(local);
  sock_.connect(client);
  // A sender with a window sends bursts, segmented where it can: taken as one buffer each.
  sock_.set_receive_coalescing();
}

}  // namespace upload::server
