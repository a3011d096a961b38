// Arithmetic on the 16-bit sequence numbers of the wire, which wrap from 65535 to 0.
#pragma once

#include <cstdint>

#include "wire/packet.hpp"

namespace upload {

// The wire number of an unbounded packet index.
constexpr std::uint16_t wire_number(std::uint64_t index) {
  return static_cast<std::uint16_t>(index % MAX_SEQ);
}

// (a - b) modulo 65536, in 0 to 65535.
constexpr std::uint32_t seq_distance(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>((a - b) % MAX_SEQ);
}

// The next wire number after `seq`.
constexpr std::uint16_t next_wire_number(std::uint16_t seq) {
  return static_cast<std::uint16_t>((seq + 1u) % MAX_SEQ);
}

// Selective repeat's window, in packets, for the sending and the receiving half.
inline constexpr std::size_t WINDOW_SIZE = 16;

// The largest window a receiver of ours may offer (see wire_grammar.hpp). A quarter of the
// number space: a window and the one below it, whose copies a receiver still acknowledges,
// then never share a wire number, and 16,384 packets of 1,400 bytes fill a path of 1 Gbit/s
// and 100 ms (about 8,900 packets) with room for a queue.
inline constexpr std::size_t MAX_WINDOW = 16384;

// True when (seq - base) mod 65536 < size: `seq` is one of the `size` numbers from `base`
// upward, across the wrap.
constexpr bool in_window(std::uint64_t seq, std::uint64_t base, std::uint64_t size) noexcept {
  return seq_distance(seq, base) < size;
}

// True when (base - seq) mod 65536 <= size: `seq` is `base` or one of the `size` below it.
constexpr bool is_previous_window(std::uint64_t seq, std::uint64_t base,
                                  std::uint64_t size) noexcept {
  return seq_distance(base, seq) <= size;
}

}  // namespace upload
