/*
 * Pins the arithmetic that folds unbounded packet indices into 16-bit numbers, steps them and
 * measures forward distance, first with literal tables and then by walking one window across the
 * wrap.
 */
#include "wire/sequence.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace upload {
namespace {

TEST(WireNumber, ReducesUnboundedIndicesTo16Bits) {
  struct Case {
    std::uint64_t index;
    std::uint16_t wire;
  };
  // Only the low 16 bits survive, so 3 * 65536 + 7 leaves 7, and the largest index, with every bit
  // set, leaves 65535.
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {65535, 65535},
      {65536, 0},
      {65537, 1},
      {3 * 65536 + 7, 7},
      {std::numeric_limits<std::uint64_t>::max(), 65535},
  };
  for (const Case& c : cases) EXPECT_EQ(wire_number(c.index), c.wire) << c.index;
}

TEST(NextWireNumber, WrapsFrom65535ToZero) {
  EXPECT_EQ(next_wire_number(0), 1);
  EXPECT_EQ(next_wire_number(65534), 65535);
  EXPECT_EQ(next_wire_number(65535), 0);
}

TEST(SeqDistance, CountsForwardModulo65536) {
  struct Case {
    std::uint64_t a;
    std::uint64_t b;
    std::uint32_t distance;
  };
  // One behind reads as nearly a full turn ahead: 5 - 6 gives 65535. From 65530, six steps reach 0
  // and three more reach 3, hence 9.
  const Case cases[] = {
      {5, 5, 0},
      {6, 5, 1},
      {5, 6, 65535},
      {0, 65535, 1},
      {65535, 0, 65535},
      {3, 65530, 9},
      // Unreduced packet indices give the same answer as their wire numbers.
      {65536 + 3, 65530, 9},
      {65536, 65535, 1},
      {2 * 65536, 0, 0},
      {0, std::numeric_limits<std::uint64_t>::max(), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seq_distance(c.a, c.b), c.distance) << c.a << " - " << c.b;
  }
}

TEST(SeqDistance, WindowStraddlingTheWrap) {
  // A window of 16 from 65530 holds 65530..65535 and then 0..9.
  constexpr std::uint64_t base = 65530;
  constexpr std::uint32_t size = 16;
  struct Case {
    std::uint16_t seq;
    bool inside;
  };
  const Case cases[] = {
      {65529, false}, {65530, true}, {65535, true},  {0, true},
      {9, true},      {10, false},   {32768, false},
  };
  for (const Case& c : cases) {
    // One unsigned comparison guards both edges: 65529 lies 65535 ahead of base and 10 lies 16
    // ahead, so both fail.
    EXPECT_EQ(seq_distance(c.seq, base) < size, c.inside) << c.seq;
  }
  std::uint16_t seq = wire_number(base);
  for (std::uint32_t k = 0; k < size; ++k) {
    EXPECT_EQ(seq_distance(seq, base), k);
    seq = next_wire_number(seq);
  }
  // The loop's last step leaves seq one past the window.
  EXPECT_EQ(seq, 10);
}

}  // namespace
}  // namespace upload
