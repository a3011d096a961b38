// What every sending half shares: its report, the progress it tells an observer, the receiver's
// refusal, and the FIN close that follows the data.
#pragma once

#include <optional>

#include "files/chunk_list.hpp"
#include "files/receive_sink.hpp"
#include "machines/fin_close_machine.hpp"
#include "machines/send_progress.hpp"

namespace upload {

// A sending half moves through two phases: its data, which each engine sends in its own way
// (the data_* members), then the FIN close, which is the same for all. The machine's own
// members dispatch to the phase it is in.
class SendMachine : public Machine {
 public:
  void on_timer(double now) final;
  void on_receive_error(const std::string& what, double now) final;
  double next_deadline() const noexcept final;
  std::size_t poll_transmit(std::span<Transmit> out, double now) final;

  // The claim sent and whether it was confirmed; complete once the machine has ended.
  SendReport report() const;
  // What the sender learned of the path, when it controls its rate by it.
  virtual std::optional<PathEstimate> path_estimate() const { return std::nullopt; }

 protected:
  // Sends `chunks`, which must outlive the machine. `verified`: the receiver offered
  // verification, so DATA is marked, an ERROR from it ends the send, and the close must be
  // confirmed. `observer` (may be null) hears of the progress. An empty list goes straight to
  // the close. `claim_terms`: what the claim says beyond the hash of what is sent (a declared
  // whole file), with verification only.
  SendMachine(Context& context, const SocketAddress& peer, const ChunkList& chunks, bool verified,
              ProgressObserver* observer, const ClaimTerms& claim_terms);

  virtual void data_on_datagram(const PacketView& reply, double now) = 0;
  virtual void data_on_timer(double now) = 0;
  virtual void data_on_receive_error(const std::string& what, double now) = 0;
  virtual double data_deadline() const noexcept = 0;
  // Also called once the close has begun, for what the data phase queued before it.
  virtual std::size_t data_poll(std::span<Transmit> out, double now) = 0;

  // A payload's first transmission: it joins the file's claim, hashed while the packets are
  // on their way rather than in a pass before the transfer.
  void on_first_send(ByteView payload);
  // A packet of `bytes` payload bytes was acknowledged.
  void on_acknowledged(std::size_t bytes);
  // Every byte was acknowledged: the close begins, carrying the claim when the receiver
  // verifies.
  void close_after_data();
  // Tells the observer where the send stands; counts are taken from the machine's start.
  void report_progress() const;

  const bool verified_;
  // Whether there is a chunk i is asked of it (contains()): a stream's end is known only once
  // it has been read.
  const ChunkList& chunks_;

 private:
  void on_peer_datagram(ByteView bytes, double now) final;
  void start_close(const std::optional<FileClaim>& claim);
  void end_with_close();

  ProgressObserver* observer_;
  const TransferStats at_start_;
  std::uint64_t acked_bytes_ = 0;
  std::optional<ClaimCheck> digest_;
  const std::optional<FileClaim> declared_;
  // The phase the machine is in (its end is its outcome).
  enum class State {
    data,   // the engine's own half sends the file
    close,  // the FIN close runs, in close_
  };
  State state_ = State::data;
  std::optional<FinCloseMachine> close_;
  SendReport report_;
};

}  // namespace upload
