// What an interrupted sender does when its close with a verifying receiver had begun: the FIN
// may have reached the receiver, which then publishes the file, so the sender cannot tell the
// user that nothing was stored until the receiver has said so. It sends its cancel (an ERROR)
// and waits for the receiver's word on it.
#pragma once

#include <string>

#include "machines/machine.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {

// Cancels sent, at most, before the outcome is called unknown: each waits twice the wait before
// it (backed_off), so a receiver that is making the file durable still has time to answer, and
// the whole exchange stays within a few seconds.
inline constexpr int CANCEL_ATTEMPTS = 5;

// Ends delivered when the receiver confirms `claim` (it had published the file before the cancel
// reached it: the confirmation of a FIN, or of its own repetition for a late cancel); cancelled
// when it answers with an ERROR (it stored nothing under the name: the cancel ended the
// transfer, or the file had been refused); unconfirmed, with a reason, when CANCEL_ATTEMPTS
// cancels went unanswered. Anything else from the receiver (a late ACK, a confirmation of another
// claim) is counted and dropped; a failed wait spends an attempt.
class CancelMachine final : public Machine {
 public:
  CancelMachine(Context& context, const SocketAddress& peer, const FileClaim& claim,
                std::string_view text);

  void on_timer(double now) override;
  void on_receive_error(const std::string& what, double now) override;
  double next_deadline() const noexcept override;
  std::size_t poll_transmit(std::span<Transmit> out, double now) override;

 private:
  void on_peer_datagram(ByteView bytes, double now) override;
  void spend_attempt();

  FileClaim claim_;
  Bytes cancel_;
  int attempt_ = 0;
  enum class State {
    cancel_due,       // the next cancel goes out at the next poll
    awaiting_answer,  // a cancel is out: the answer, the timer or a failed wait comes next
  };
  State state_ = State::cancel_due;
  double deadline_ = NO_DEADLINE;
};

}  // namespace upload
