// Stop-and-wait: an alternating-bit protocol with one DATA packet in flight.
#pragma once

#include "engines/common_members.hpp"

namespace upload {

class StopAndWait : public CommonMembers {
 public:
  explicit StopAndWait(bool verbose = false);

  // Numbers packets 0, 1, 0, ... by position (by position modulo 65536 when the receiver
  // verifies); each packet waits for its ACK until
  // `_timeout` after its latest transmission, anything else meanwhile being dropped; a wait
  // that reaches that deadline is a failed wait and resends. The 20th failed wait for one
  // packet throws DeliveryError. Then the FIN close.
  void send_file(const std::string& filepath, const std::string& filename,
                 const Endpoint& destination, UdpSocket& sock, const ChunkList* chunks = nullptr,
                 const RecvHook& recvfrom_fn = {}, ProgressObserver* observer = nullptr) override;

  // Appends in-order DATA to the sink and acknowledges to `sender_addr`; ends on a FIN
  // (completed, or rejected when the sink refuses the file), after first_data_wait seconds
  // without a first DATA or RECEIVER_WAIT seconds without a DATA it acknowledges, first or
  // repeated (timed_out), or when the wait fails (failed). With a
  // one-bit sender, an apparent repeat whose payload matches none accepted under its number ends
  // the transfer as rejected: the two ends lost step. A failed write sends the sender an ERROR
  // and throws; a failed ACK send throws.
  ReceiveOutcome receive_into(ReceiveSink& sink, UdpSocket& sock, const Endpoint& sender_addr,
                              const RecvHook& recvfrom_fn = {}) override;

  std::unique_ptr<ReceiveMachine> make_receiver(ReceiveSink& sink, const SocketAddress& sender,
                                                double now) override;
};

}  // namespace upload
