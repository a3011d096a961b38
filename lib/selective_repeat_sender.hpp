// Selective repeat's sending half as a machine: up to WINDOW_SIZE packets in flight, each with
// its own retransmission timer.
#pragma once

#include <array>
#include <optional>

#include "file_chunks.hpp"
#include "receive_sink.hpp"
#include "send_machine.hpp"

namespace upload {

inline constexpr std::size_t WINDOW_SIZE = 16;

// Sends packets numbered by position (index mod 65536 on the wire) with up to WINDOW_SIZE
// unacknowledged at once. Each packet in flight whose latest transmission is `timeout` old is
// resent; its 21st expiry ends the machine gave_up, naming its index, and no FIN follows. An
// ACK counts only when its number names an index in flight. Then the FIN close. The machine
// wants waking at the earliest expiry in flight, so that no resend is late. `chunks` must
// outlive the machine; only chunks in the window are asked for.
class SelectiveRepeatSender final : public SendMachine {
 public:
  SelectiveRepeatSender(EngineCore& core, const SocketAddress& peer, const ChunkList& chunks,
                        bool verified, ProgressObserver* observer = nullptr);

 private:
  using Index = std::uint64_t;

  void data_on_datagram(const PacketView& reply, double now) override;
  void data_on_timer(double now) override;
  void data_on_receive_error(const std::string& what, double now) override;
  double data_deadline() const noexcept override;
  std::size_t data_poll(std::span<Transmit> out, double now) override;

  // Marks for resending every packet whose timer has expired by `now`.
  void expire(double now);

  // Per slot, valid for the indices from base_ to next_ - 1. Every packet is encoded once,
  // when it enters the window: its header kept in its slot, its payload left where the chunk
  // list holds it.
  struct Slot {
    Header header{};
    ByteView payload;
    double send_time = 0.0;
    int resends = 0;
    bool acked = false;
    bool due = false;  // expired: resent at the next poll
  };

  std::array<Slot, WINDOW_SIZE> slots_{};
  Index base_ = 0;
  Index next_ = 0;
  std::size_t due_count_ = 0;
};

}  // namespace upload
