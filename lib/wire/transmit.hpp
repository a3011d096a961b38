// One datagram an engine wants sent to its peer, as two views sent side by side (a header kept
// by the engine and a payload left where the file's chunks hold it), so that nothing is copied
// to join them.
#pragma once

#include "wire/packet.hpp"

namespace upload {

struct Transmit {
  ByteView head;
  ByteView tail;
  // Whatever the socket already holds is dropped before this is sent: it answers an earlier
  // transmission and must not pass for this one's answer. Only a sender that numbers with one
  // bit asks for it.
  bool after_drain = false;
  // A failed send of this datagram is ignored: the transfer is over either way (a refusal).
  bool best_effort = false;

  std::size_t size() const noexcept { return head.size() + tail.size(); }
};

}  // namespace upload
