// The IP-level relay: the path model between two network namespaces (namespace_pair.hpp), so
// that TCP and our UDP cross one bottleneck, one queue and one delay, as flows through one real
// link would. Each packet read from the near namespace's device goes up, each from the far one
// down, through the same fault model as the UDP relay's (loss, bursts, duplicates, damage, the
// bottleneck with its drop-tail queue, delay and jitter); holding packets back to reorder them
// is the UDP relay's alone. One thread; nothing allocated per packet once the pool has grown.
#pragma once

#include <poll.h>

#include <array>

#include "fault_model.hpp"
#include "namespace_pair.hpp"
#include "options.hpp"
#include "path_timing.hpp"
#include "ring.hpp"

namespace impair {

class IpLink {
 public:
  // Makes the namespaces and their devices. Throws std::runtime_error when it cannot.
  explicit IpLink(const Options& options);

  const NamespacePair& namespaces() const noexcept { return namespaces_; }

  // Carries packets until an armed signal arrives, or --duration has passed, or --idle has
  // passed without a packet. Packets still waiting then are discarded. Throws
  // std::runtime_error when a wait or a read fails; a refused write is only counted.
  void run();

  Counters counters(Direction direction) const noexcept {
    return counts_[static_cast<std::size_t>(direction)];
  }

 private:
  struct Waiting {
    Bytes data;
    double release = 0.0;
  };

  void receive_all(Direction direction, double now);
  void dispatch(Direction direction, Bytes data, double delay, double now);
  void write_out(Direction direction, ByteView packet);
  void release_due(double now);
  double next_wake(double now) const;
  Bytes acquire();

  Options options_;
  NamespacePair namespaces_;
  FaultModel model_;
  std::array<Counters, 2> counts_{};
  std::array<Ring<Waiting>, 2> line_;
  std::array<PathTiming, 2> timing_{};
  std::size_t waiting_ = 0;
  std::vector<Bytes> spare_;
  Bytes buffer_ = Bytes(65536);
  double started_ = 0.0;
  double last_traffic_ = 0.0;
};

}  // namespace impair
