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
                 const RecvHook& recvfrom_fn = {}, const SendSettings& settings = {}) override;

  // Appends in-order DATA to the sink and acknowledges to `sender_addr`; ends on a FIN
  // (completed, or rejected when the sink refuses the file), after settings.first_data_wait seconds
  // without a first DATA or RECEIVER_WAIT seconds without a DATA it acknowledges, first or
  // repeated (timed_out), or when the wait fails (failed). With a
  // one-bit sender, an apparent repeat whose payload matches none accepted under its number ends
  // the transfer as rejected: the two ends lost step. A failed write sends the sender an ERROR
  // and throws; a failed ACK send throws.
  ReceiveOutcome receive_into(ReceiveSink& sink, UdpSocket& sock, const Endpoint& sender_addr,
                              const RecvHook& recvfrom_fn = {},
                              const ReceiveSettings& settings = {}) override;

  // A context of this engine's own, logger and timer trace included, for a host that runs
  // the engine's machines itself (a server's loop), one per transfer.
  static std::unique_ptr<Context> make_context(bool verbose);
};

}  // namespace upload
