// Selective repeat's receiving half as a machine.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "machines/receive_machine.hpp"
#include "wire/sequence.hpp"

namespace upload {

// Acknowledges every DATA packet in the window or the one below it, holds up to
// window - 1 packets ahead of a gap (beyond WINDOW_SIZE, as many as the settings' budget lets
// it; one it has no room for is dropped unacknowledged), and writes the file in order. Two packets
// marked as able to wait (may_wait_for_ack) that arrive one after the other, each following the
// packet before it, get one ranged ACK; one left alone is acknowledged after MAX_ACK_DELAY, or at
// once when anything else arrives first. A packet that opens or fills a gap, and a copy, are
// acknowledged at once. The window is WINDOW_SIZE, or the settings' window for a sender that marks
// its DATA as verified (it was offered that window). Ends delivered after a FIN, timed_out after
// the first-data wait without a first DATA or RECEIVER_WAIT without a DATA it acknowledges, failed
// when a wait fails, refused or file_error when the sink refuses or fails (the sender told why).
class SelectiveRepeatReceiver final : public ReceiveMachine {
 public:
  SelectiveRepeatReceiver(Context& context, const SocketAddress& sender, ReceiveSink& sink,
                          const ReceiveSettings& settings, double now);
  SelectiveRepeatReceiver(const SelectiveRepeatReceiver&) = delete;
  SelectiveRepeatReceiver& operator=(const SelectiveRepeatReceiver&) = delete;
  ~SelectiveRepeatReceiver() override;

  void on_receive_error(const std::string& what, double now) override;
  void on_timer(double now) override;
  // The wait for the sender, or the engine's timeout after the last event when that is
  // sooner: this half looks up at least that often, as its waits always have.
  double next_deadline() const noexcept override;
  bool sender_verifies() const noexcept override { return sender_verifies_; }

 private:
  void heard(double now) override;
  void trace_corrupt() const override;
  void on_fin(const PacketView& fin) override;
  void on_data(const PacketView& data, double now) override;
  void trace_silence() const override;
  bool deliver(ByteView payload);
  void trace_end() const;
  // The ACK of in-order packet `seq`, which may wait: sent with the one before it, when that one
  // waits, or kept until the next.
  void acknowledge_later(std::uint16_t seq, double now);
  // The ACK kept waiting, if any, goes now: something else arrived, or its time is up.
  void flush_waiting_ack(double now);

  // Payloads that arrived ahead of a gap, by slot: the packet's position in the file modulo the
  // number of slots (positions are consecutive where wire numbers wrap). Made at the first such
  // packet, and never touched where the network keeps the order. A received payload is at most
  // MAX_PAYLOAD bytes, because a receive reads at most MAX_PACKET_SIZE.
  struct Held {
    explicit Held(std::size_t window)
        : payload(std::make_unique_for_overwrite<std::byte[]>(window * MAX_PAYLOAD)),
          size(window),
          present(window) {}
    std::unique_ptr<std::byte[]> payload;
    std::vector<std::uint16_t> size;
    std::vector<bool> present;
  };
  std::size_t slot(std::uint16_t seq) const noexcept;
  // Makes held_ large enough for a packet `ahead` positions above the expected one: it starts
  // at FIRST_HELD slots (or the window, when smaller) and doubles as gaps widen, up to the
  // window, so that its memory follows the gaps the network opens rather than the window.
  // False when the settings' budget has no room for that many (the packet is not held).
  bool make_room(std::size_t ahead);
  // Takes from the settings' budget what `capacity` slots cost beyond WINDOW_SIZE and beyond
  // what was taken already.
  bool charge(std::size_t capacity);
  static constexpr std::size_t FIRST_HELD = 256;

  std::unique_ptr<Held> held_;
  std::size_t charged_ = 0;  // packets taken from the settings' budget, given back at the end
  std::uint16_t expected_base_ = 0;
  std::uint64_t expected_position_ = 0;        // of expected_base_ in the file
  std::size_t window_ = 0;                     // set by the first DATA
  std::optional<std::uint16_t> last_arrival_;  // the latest DATA in the window
  bool sender_verifies_ = false;
  double wake_;
  double heard_at_ = 0.0;  // the latest datagram from the sender
  // The packet whose ACK waits for the next one, and until when.
  std::optional<std::uint16_t> waiting_ack_;
  double ack_due_ = 0.0;
};

}  // namespace upload
