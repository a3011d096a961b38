#include "client_channel.hpp"

namespace upload::server {

ClientChannel::ClientChannel(const SocketAddress& local, const SocketAddress& client) {
  sock_.set_reuse_port();
  sock_.bind(local);
  sock_.connect(client);
  // A sender with a window sends bursts, segmented where it can: taken as one buffer each.
  sock_.set_receive_coalescing();
  // A window of thousands of packets at the rate of a fast link: a few milliseconds of it wait
  // in the socket while the loop serves other transfers or is descheduled.
  sock_.set_receive_buffer(TRANSFER_RECEIVE_BUFFER);
}

}  // namespace upload::server
