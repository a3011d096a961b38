// The close of every sending half, as a machine: up to MAX_RETRIES FIN attempts, each waiting
// the engine's timeout, or, with a claim, twice the wait before it (backed_off).
#pragma once

#include <optional>

#include "machines/machine.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {

// Without a claim: a plain FIN; any ACK from the peer ends the close (delivered), and every
// other answer, or a wait that runs out or fails, spends the attempt and sends the next FIN at
// once; after the last attempt the close ends delivered all the same, since the data was
// acknowledged. With a claim (the receiver verifies): the FIN carries it and only the
// receiver's confirmation of it ends the close (delivered, confirmed()); an ERROR ends it
// refused with the receiver's text; only the timer or a failed wait spends an attempt, since
// the answer that counts cannot be imitated; after the last attempt, unconfirmed. What was
// queued before the first plain FIN cannot answer it.
class FinCloseMachine final : public Machine {
 public:
  FinCloseMachine(Context& context, const SocketAddress& peer,
                  const std::optional<FileClaim>& claim);

  void on_timer(double now) override;
  void on_receive_error(const std::string& what, double now) override;
  double next_deadline() const noexcept override;
  std::size_t poll_transmit(std::span<Transmit> out, double now) override;

  bool confirmed() const noexcept { return confirmed_; }

 private:
  void on_peer_datagram(ByteView bytes, double now) override;
  void spend_attempt();

  std::optional<FileClaim> claim_;
  Bytes fin_;
  int attempt_ = 0;
  // The close's state while it runs (its end is the machine's outcome).
  enum class State {
    fin_due,          // the next FIN goes out at the next poll
    awaiting_answer,  // a FIN is out: its answer, the timer or a failed wait comes next
  };
  State state_ = State::fin_due;
  double deadline_ = NO_DEADLINE;
  bool confirmed_ = false;
};

}  // namespace upload
