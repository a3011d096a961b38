// Selective repeat's receiving half as a machine.
#pragma once

#include <array>
#include <memory>

#include "machines/receive_machine.hpp"
#include "wire/sequence.hpp"

namespace upload {

// Acknowledges every DATA packet in the window or the one below it, holds up to
// WINDOW_SIZE - 1 packets ahead of a gap, and writes the file in order. Ends delivered after a
// FIN, timed_out after the first-data wait without a first DATA or RECEIVER_WAIT without a
// DATA it acknowledges, failed when a wait fails, refused or file_error when the sink refuses
// or fails (the sender told why).
class SelectiveRepeatReceiver final : public ReceiveMachine {
 public:
  SelectiveRepeatReceiver(Context& context, const SocketAddress& sender, ReceiveSink& sink,
                          const ReceiveSettings& settings, double now);

  void on_receive_error(const std::string& what, double now) override;
  void on_timer(double now) override;
  // The wait for the sender, or the engine's timeout after the last event when that is
  // sooner: this half looks up at least that often, as its waits always have.
  double next_deadline() const noexcept override;

 private:
  void heard(double now) override;
  void trace_corrupt() const override;
  void on_fin(const PacketView& fin) override;
  void on_data(const PacketView& data, double now) override;
  void trace_silence() const override;
  bool deliver(ByteView payload);
  void trace_end() const;

  // Payloads that arrived ahead of a gap, by slot. A received payload is at most MAX_PAYLOAD
  // bytes, because a receive reads at most MAX_PACKET_SIZE.
  struct Window {
    std::array<std::array<std::byte, MAX_PAYLOAD>, WINDOW_SIZE> payload;
    std::array<std::size_t, WINDOW_SIZE> size{};
    std::array<bool, WINDOW_SIZE> present{};
  };
  std::unique_ptr<Window> window_ = std::make_unique<Window>();
  std::uint16_t expected_base_ = 0;
  bool sender_verifies_ = false;
  double wake_;
};

}  // namespace upload
