// What every sending half shares: its report, the progress it tells an observer, the receiver's
// refusal, and the FIN close that follows the data.
#pragma once

#include <optional>

#include "fin_close_machine.hpp"
#include "protocol.hpp"

namespace upload {

// A sending half moves through two phases: its data, which each engine sends in its own way
// (the data_* members), then the FIN close, which is the same for all. The machine's own
// members dispatch to the phase it is in.
class SendMachine : public EngineMachine {
 public:
  void on_timer(double now) final;
  void on_receive_error(const std::string& what, double now) final;
  double next_deadline() const noexcept final;
  std::size_t poll_transmit(std::span<Transmit> out, double now) final;

  // The claim sent and whether it was confirmed; complete once the machine has ended.
  const SendReport& report() const noexcept { return report_; }

 protected:
  // `verified`: the receiver offered verification, so DATA is marked, an ERROR from it ends the
  // send, and the close must be confirmed. `observer` (may be null) hears of the progress.
  SendMachine(EngineCore& core, const SocketAddress& peer, bool verified,
              ProgressObserver* observer);

  virtual void data_on_datagram(const PacketView& reply, double now) = 0;
  virtual void data_on_timer(double now) = 0;
  virtual void data_on_receive_error(const std::string& what, double now) = 0;
  virtual double data_deadline() const noexcept = 0;
  virtual std::size_t data_poll(std::span<Transmit> out, double now) = 0;

  // Every byte was acknowledged: the close begins, carrying `claim` when the receiver verifies.
  void start_close(const std::optional<FileClaim>& claim);
  // Tells the observer where the send stands; counts are taken from the machine's start.
  void report_progress(std::uint64_t acked_bytes, std::uint64_t total_bytes) const;

  const bool verified_;

 private:
  void on_peer_datagram(ByteView bytes, double now) final;
  void end_with_close();

  ProgressObserver* observer_;
  const TransferStats at_start_;
  std::optional<FinCloseMachine> close_;
  SendReport report_;
};

}  // namespace upload
