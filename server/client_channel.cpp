#include "client_channel.hpp"

namespace upload::server {

ClientChannel::ClientChannel(const SocketAddress& local, const SocketAddress& client) {
  sock_.set_reuse_port();
  sock_.bind(local);
  sock_.connect(client);
  // Between the bind and the connect the socket was an unconnected member of the port's group,
  // which the system may pick for news of an ICMP message about any peer (an earlier client's
  // closed port): whatever it holds now is not about this client.
  sock_.clear_pending_error();
  // A sender with a window sends bursts, segmented where it can: taken as one buffer each.
  sock_.set_receive_coalescing();
  // A window of thousands of packets at the rate of a fast link: a few milliseconds of it wait
  // in the socket while the loop serves other transfers or is descheduled.
  sock_.set_receive_buffer(TRANSFER_RECEIVE_BUFFER);
}

}  // namespace upload::server
