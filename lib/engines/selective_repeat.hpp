// Selective repeat: up to WINDOW_SIZE packets in flight, each with its own retransmission
// timer, acknowledged one by one.
#pragma once

#include <cstdint>

#include "engines/common_members.hpp"
#include "machines/selective_repeat_sender.hpp"

namespace upload {

class SelectiveRepeat : public CommonMembers {
 public:
  explicit SelectiveRepeat(bool verbose = false);

  // True when (seq - base) mod 65536 < size: `seq` is one of the `size` numbers from `base`
  // upward, across the wrap.
  static bool _in_window(std::uint64_t seq, std::uint64_t base, std::uint64_t size) noexcept;
  // True when (base - seq) mod 65536 <= size: `seq` is `base` or one of the `size` below it.
  static bool _is_previous_window(std::uint64_t seq, std::uint64_t base,
                                  std::uint64_t size) noexcept;

  // Sends packets numbered by position (index mod 65536 on the wire; chunk numbers ignored)
  // with up to WINDOW_SIZE unacknowledged at once. After every wait of `_timeout` for one ACK
  // from `destination`, each packet in flight whose latest transmission is `_timeout` old is
  // resent; its 21st expiry throws DeliveryError naming its index, and no FIN follows. An ACK
  // counts only when its number names an index in flight. Then the FIN close.
  void send_file(const std::string& filepath, const std::string& filename,
                 const Endpoint& destination, UdpSocket& sock, const ChunkList* chunks = nullptr,
                 const RecvHook& recvfrom_fn = {}, const SendSettings& settings = {}) override;

  // Acknowledges every DATA packet in the window or the one below it, holds up to
  // WINDOW_SIZE - 1 packets ahead of a gap, and writes the file in order. Returns completed
  // after a FIN, timed_out after settings.first_data_wait seconds without a first DATA or
  // RECEIVER_WAIT seconds without a DATA it acknowledges, failed when the socket, the hook or
  // the output file fails (traced when verbose). Throws
  // FileError when the file cannot be created; Interrupted passes, the file closed.
  ReceiveOutcome receive_file(const std::string& filepath, UdpSocket& sock,
                              const Endpoint& sender_addr,
                              const RecvHook& recvfrom_fn = {}) override;
  // As receive_file, into `sink`. A FileError from the sink, or its refusal at the FIN, sends
  // the sender an ERROR with the reason; the outcome is then failed, or rejected.
  ReceiveOutcome receive_into(ReceiveSink& sink, UdpSocket& sock, const Endpoint& sender_addr,
                              const RecvHook& recvfrom_fn = {},
                              const ReceiveSettings& settings = {}) override;

  // A context of this engine's own, logger and timer trace included, for a host that runs
  // the engine's machines itself (a server's loop), one per transfer.
  static std::unique_ptr<Context> make_context(bool verbose);
};

}  // namespace upload
