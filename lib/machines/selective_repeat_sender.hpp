// Selective repeat's sending half as a machine: up to WINDOW_SIZE packets in flight, each with
// its own retransmission timer.
#pragma once

#include <array>
#include <optional>

#include "files/chunk_list.hpp"
#include "files/receive_sink.hpp"
#include "machines/send_machine.hpp"
#include "wire/sequence.hpp"

namespace upload {

// Sends packets numbered by position (index mod 65536 on the wire) with up to WINDOW_SIZE
// unacknowledged at once. Each packet in flight whose latest transmission is `timeout` old is
// resent; its 21st expiry ends the machine gave_up, naming its index, and no FIN follows. An
// ACK counts only when its number names an index in flight. Then the FIN close. The machine
// wants waking at the earliest expiry in flight, so that no resend is late. `chunks` must
// outlive the machine; only chunks in the window are asked for.
//
// Each datagram is acted on in full before the next: an accepted ACK slides the window, the
// expiry pass runs, and the window is filled again, every transmission queued (and traced) as
// it is decided. A driver that feeds a burst of ACKs before it polls still sends, and traces,
// in the order a loop that handled one ACK at a time would.
class SelectiveRepeatSender final : public SendMachine {
 public:
  SelectiveRepeatSender(Context& context, const SocketAddress& peer, const ChunkList& chunks,
                        bool verified, ProgressObserver* observer = nullptr,
                        const ClaimTerms& claim_terms = {});

 private:
  using Index = std::uint64_t;

  void data_on_datagram(const PacketView& reply, double now) override;
  void data_on_timer(double now) override;
  void data_on_receive_error(const std::string& what, double now) override;
  double data_deadline() const noexcept override;
  std::size_t data_poll(std::span<Transmit> out, double now) override;

  // The expiry pass: queues the resend of every packet whose timer has expired by `now`.
  void expire(double now);
  // Queues the first transmission of every index the window now admits.
  void fill(double now);
  // Queues slot `i`'s packet for the next poll; false when the queue is full.
  bool queue(Index i);

  // Per slot, valid for the indices from base_ to next_ - 1. Every packet is encoded once,
  // when it enters the window: its header kept in its slot, its payload left where the chunk
  // list holds it.
  // Where a packet in the window stands.
  enum class SlotState {
    queued,     // a transmission of it waits in the queue: it cannot expire meanwhile
    in_flight,  // sent, its timer running
    acked,      // acknowledged: done, whatever else of it is still queued
  };
  struct Slot {
    Header header{};
    ByteView payload;
    double send_time = 0.0;
    int resends = 0;
    SlotState state = SlotState::in_flight;
  };

  // A transmission decided and not yet handed out. A copy, so that the slot may take the next
  // index before it goes out.
  struct Queued {
    Header header{};
    ByteView payload;
    Index index = 0;
  };

  // Every index in flight queued once, and as many again for slots taken over by the next
  // index within one burst: more only when a burst acknowledges packets not yet sent.
  static constexpr std::size_t QUEUE_SIZE = 2 * WINDOW_SIZE;

  std::array<Slot, WINDOW_SIZE> slots_{};
  std::array<Queued, QUEUE_SIZE> queue_{};
  std::size_t queue_head_ = 0;
  std::size_t queue_count_ = 0;
  Index base_ = 0;
  Index next_ = 0;
};

}  // namespace upload
