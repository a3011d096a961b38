// Stop-and-wait's sending half as a machine: one DATA packet in flight.
#pragma once

#include <optional>

#include "files/chunk_list.hpp"
#include "files/receive_sink.hpp"
#include "machines/send_machine.hpp"

namespace upload {

// Numbers packets 0, 1, 0, ... by position (by position modulo 65536 when the receiver
// verifies). Each packet waits for its ACK until `timeout` after its latest transmission,
// anything else meanwhile being dropped; a wait that reaches that deadline, or fails, resends.
// The 20th failed wait for one packet ends the machine gave_up. Then the FIN close. `chunks`
// must outlive the machine.
class StopAndWaitSender final : public SendMachine {
 public:
  StopAndWaitSender(Context& context, const SocketAddress& peer, const ChunkList& chunks,
                    bool verified, ProgressObserver* observer = nullptr,
                    const ClaimTerms& claim_terms = {});

 private:
  void data_on_datagram(const PacketView& reply, double now) override;
  void data_on_timer(double now) override;
  void data_on_receive_error(const std::string& what, double now) override;
  double data_deadline() const noexcept override;
  std::size_t data_poll(std::span<Transmit> out, double now) override;

  void begin_packet(std::size_t index);
  void failed_wait();

  std::size_t index_ = 0;
  int seq_num_ = 0;
  ByteView payload_;
  Header header_{};
  int retries_ = 0;
  // Where the current packet stands (the machine's end is its outcome).
  enum class State {
    first_send_due,  // the packet has not gone out yet: it does at the next poll
    awaiting_ack,    // it is out: its ACK, the timer or a failed wait comes next
    resend_due,      // its wait ran out: it goes out again at the next poll
  };
  State state_ = State::awaiting_ack;
  double send_time_ = 0.0;
};

}  // namespace upload
