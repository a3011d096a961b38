// Selective repeat: up to WINDOW_SIZE packets in flight, each with its own retransmission
// timer, acknowledged one by one.
#pragma once

#include <cstdint>

#include "engine_base.hpp"

namespace upload {

inline constexpr std::size_t WINDOW_SIZE = 16;

class SelectiveRepeat : public EngineBase {
 public:
  explicit SelectiveRepeat(bool verbose = false);

  // True when (seq - base) mod 65536 < size: `seq` is one of the `size` numbers from `base`
  // upward, across the wrap.
  static bool _in_window(std::uint64_t seq, std::uint64_t base, std::uint64_t size) noexcept;
  // True when (base - seq) mod 65536 <= size: `seq` is `base` or one of the `size` below it.
  static bool _is_previous_window(std::uint64_t seq, std::uint64_t base,
                                  std::uint64_t size) noexcept;

  void send_file(const std::string& filepath, const std::string& filename,
                 const Endpoint& destination, UdpSocket& sock, const ChunkList* chunks = nullptr,
                 const RecvHook& recvfrom_fn = {}) override;

  ReceiveOutcome receive_file(const std::string& filepath, UdpSocket& sock,
                              const Endpoint& sender_addr,
                              const RecvHook& recvfrom_fn = {}) override;
};

}  // namespace upload
