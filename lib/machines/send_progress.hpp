// What a sending half tells of itself: where it stands while it sends, and what it said of the
// file and whether the receiver confirmed it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "wire/wire_grammar.hpp"

namespace upload {

namespace seal {
class SealedSession;
}

// Where a sending half stands, reported to an optional observer while it sends.
struct TransferProgress {
  std::uint64_t acked_bytes = 0;   // payload bytes acknowledged so far
  std::uint64_t total_bytes = 0;   // payload bytes of the whole file (so far, for a stream)
  std::uint64_t packets_sent = 0;  // DATA transmissions so far, resends included
  std::uint64_t resends = 0;       // DATA transmissions after a timer expired
  double timeout = 0.0;            // the current retransmission timeout, seconds
  bool total_known = true;         // false while a stream's end has not been read
};

// Receives progress from a sending half: once before the first packet, after every accepted
// acknowledgement and after every resend. Called on the engine's thread from inside its loop,
// so an implementation must be cheap: no system call or allocation on every call.
class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  virtual void on_progress(const TransferProgress& progress) = 0;
};

// What a verifying sender's FIN says beyond the hash of what it sent, when anything.
struct ClaimTerms {
  ClaimTerms() = default;
  // From a declared claim alone, as most callers have it.
  // NOLINTNEXTLINE(google-explicit-constructor)
  ClaimTerms(std::optional<FileClaim> whole) : declared(whole) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  ClaimTerms(const FileClaim& whole) : declared(whole) {}

  // The claim of the whole file, known before the send (a continuation, whose chunks are only
  // the file's end); without it the claim is the hash of what is sent.
  std::optional<FileClaim> declared;
};

// What the sender knows of one transfer before it sends: handed to send_file as one value.
struct SendSettings {
  // The receiver offered verification in its handshake ACK: DATA packets are then marked and
  // numbered with 16 bits, the FIN carries the file's size and SHA-256, an ERROR from the
  // receiver ends the send, and the close succeeds only on the receiver's confirmation. See
  // wire/wire_grammar.hpp.
  bool verify_with_receiver = false;
  // Hears of the progress, when given.
  ProgressObserver* observer = nullptr;
  // The window the receiver offered with its verification (packets), when it named one:
  // selective repeat then keeps up to that many in flight, under congestion control.
  std::optional<std::size_t> window;
  // A round trip measured before the transfer (the handshake's), seconds; 0 when none.
  double rtt_hint = 0.0;
  // With verification: the claim of the whole file, taken before the send, which the FIN
  // carries instead of the hash of the chunks sent (a continuation sends only the file's end).
  std::optional<FileClaim> claim;
  // With a window: the receiver is of the generation that may acknowledge two packets with one
  // ACK (its acceptance offered sealing); see "Ranged acknowledgements" in wire/wire_grammar.hpp.
  bool ranged_acks = false;
  // The transfer's sealed session, when the two ends sealed it: every datagram then goes and
  // comes through it. Must outlive the send.
  seal::SealedSession* sealed = nullptr;
};

// What a sender under congestion control learned of its path.
struct PathEstimate {
  std::size_t offered_window = 0;  // packets the receiver offered to hold
  std::size_t final_window = 0;    // packets the sender allowed in flight at the end
  double bottleneck_rate = 0.0;    // bits per second, whole packets counted
  double min_rtt = 0.0;            // seconds
};

// What the last send_file said of the file, and whether the receiver confirmed it.
struct SendReport {
  std::optional<FileClaim> claim;    // only when the receiver verifies
  bool confirmed = false;            // the receiver confirmed exactly that claim
  std::optional<PathEstimate> path;  // only from a sender under congestion control
};

}  // namespace upload
