// What every receiving half shares: the acknowledgements it owes, the wait for its sender, the
// sink it writes to, and the two ways it ends: answering the FIN, or refusing the file with an
// ERROR to the sender.
#pragma once

#include <array>
#include <optional>

#include "files/receive_sink.hpp"
#include "machines/held_budget.hpp"
#include "machines/machine.hpp"
#include "wire/sequence.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {

// A receiving half gives up after this long without a datagram from its sender that it
// acknowledges: DATA in its window or a copy of one already acknowledged, or the FIN.
// Datagrams it drops (corrupt, out of range, ACKs) do not count, so that they cannot keep a
// dead transfer alive.
inline constexpr double RECEIVER_WAIT = 10.0;

// The answer to a sender's cancel: the transfer ended there, and nothing was published.
inline constexpr const char* CANCELLED_TEXT = "Upload cancelado: el archivo no se guardó";

// What the host decides for one transfer, handed to its receiving machine when it is made.
struct ReceiveSettings {
  // How long (seconds) from the machine's start the sender has to send a first DATA packet this
  // half acknowledges. Nothing but that DATA (or a FIN) ends this wait early or extends it,
  // except a repeated handshake (renew_first_wait): a server sets it short, so that a sender
  // that opens a transfer and then sends nothing holds it that long and no longer.
  double first_data_wait = RECEIVER_WAIT;
  // The host offered its sender the verification extension, in which a sender may call the
  // transfer off with an ERROR (an interrupted client does, so that its name is free at once).
  // Otherwise an ERROR from the sender is dropped like any packet of an unexpected kind.
  bool accepts_cancel = false;
  // The window the host offered (packets, WINDOW_SIZE to MAX_WINDOW): what selective repeat
  // holds for a sender that marks its DATA as verified. Any other sender gets WINDOW_SIZE.
  std::size_t window = WINDOW_SIZE;
  // What selective repeat may hold ahead of a gap beyond WINDOW_SIZE packets comes out of this
  // budget, shared with the host's other transfers; a packet it has no room for is dropped
  // unacknowledged, and the sender resends it. None: the window alone bounds it.
  HeldBudget* held_budget = nullptr;
};

class ReceiveMachine : public Machine {
 public:
  // Ends the transfer timed_out once `now` passes the wait for the sender.
  void on_timer(double now) override;
  double next_deadline() const noexcept override;
  // The acknowledgements owed, in order, then the FIN's answer or the refusal.
  std::size_t poll_transmit(std::span<Transmit> out, double now) override;

  // The sender repeated its handshake at `now`: its ACK was lost or late, and it has only now
  // been told to go ahead. Until this half has acknowledged a first DATA, the wait for one starts
  // again from `now`, but never runs past `latest`, so that repeating handshakes cannot hold a
  // transfer open for ever. Afterwards it changes nothing.
  void renew_first_wait(double now, double latest) noexcept;

  // A first DATA was acknowledged: the sender has begun to send the file.
  bool started() const noexcept { return state_ == State::receiving; }
  // The payload bytes written to the sink so far.
  std::uint64_t bytes_received() const noexcept { return bytes_received_; }
  // The sender marked its DATA as verified: it closes with a claim, and what it sent in order
  // is worth keeping for a continuation of the same source.
  virtual bool sender_verifies() const noexcept = 0;
  const ReceiveSettings& settings() const noexcept { return settings_; }

 protected:
  // The sender has `settings.first_data_wait` seconds from `now` to send a first DATA packet
  // this half acknowledges; after that, RECEIVER_WAIT from each one.
  ReceiveMachine(Context& context, const SocketAddress& peer, ReceiveSink& sink,
                 const ReceiveSettings& settings, double now);

  // The sender fell silent: the engine's own trace before the machine ends timed_out.
  virtual void trace_silence() const = 0;

  // What every receiving half does with a datagram from its sender, once: a packet that does
  // not decode is counted and traced (trace_corrupt), a FIN is tested first and ends the
  // transfer (on_fin), a cancel ends it (on_sender_error), any other kind but DATA is counted
  // and dropped, and DATA goes to on_data. `heard` comes first, for every datagram.
  virtual void heard(double /*now*/) {}
  virtual void trace_corrupt() const = 0;
  virtual void on_fin(const PacketView& fin) = 0;
  virtual void on_data(const PacketView& data, double now) = 0;

  // An ACK numbered `number` is owed, and the wait for the sender starts again from `now`.
  void acknowledge(std::uint16_t number, double now);
  // One ACK for the `count` consecutive numbers ending at `last` (2 to MAX_ACK_RANGE) is owed.
  void acknowledge_range(std::uint16_t last, std::uint16_t count, double now);
  // A DATA packet whose ACK is kept for later arrived at `now`: the wait for the sender starts
  // again as though it were acknowledged now.
  void credit(double now) noexcept;
  // Writes `payload` to the sink. False when the sink refused it (ended refused) or failed
  // (ended file_error); either way the sender is told why.
  bool write(ByteView payload);
  // On the sender's FIN: the sink makes the file final, and only then is the FIN answered: the
  // confirmation of the sender's claim, or a plain ACK numbered `plain_ack`. A sender that
  // marked its DATA must send a claim. Ends delivered, or as write() does.
  void answer_fin(const PacketView& fin, bool sender_verifies, std::uint16_t plain_ack);
  // Ends the transfer with `outcome`; the sender gets an ERROR with `reason`.
  void refuse(Outcome outcome, const std::string& reason);
  // The sender's ERROR, when the settings accept cancels: it called the transfer off (an
  // interrupted client says so before it exits), so the file is not coming and nothing waits for it
  // any longer. Ends cancelled, with the sender's text as the reason, and answers with an ERROR
  // (CANCELLED_TEXT) that tells the sender nothing was stored.
  void on_sender_error(const PacketView& error);

 private:
  void on_peer_datagram(ByteView bytes, double now) final;

  // Far more than a driver feeds between two polls; an ACK beyond it is lost like one the
  // network drops, and the sender's timer covers it.
  static constexpr std::size_t ACK_QUEUE = 128;

  ReceiveSink& sink_;
  const ReceiveSettings settings_;
  double deadline_;
  // Which wait for the sender runs (the machine's end is its outcome).
  enum class State {
    awaiting_first_data,  // the first-data wait, which a repeated handshake may renew
    receiving,            // a DATA was acknowledged: RECEIVER_WAIT from each one
  };
  State state_ = State::awaiting_first_data;
  std::uint64_t bytes_received_ = 0;
  std::array<Header, ACK_QUEUE> acks_{};
  // The count of each ranged ACK queued, its payload; zero bytes for a plain one.
  std::array<std::array<std::byte, 2>, ACK_QUEUE> ack_ranges_{};
  std::size_t ack_head_ = 0;
  std::size_t ack_count_ = 0;
  Bytes last_answer_;  // the FIN's answer or the ERROR, sent once
  bool last_best_effort_ = false;
  bool last_due_ = false;
};

}  // namespace upload
