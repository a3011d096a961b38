/*
 * Builds an ACK for number 1 and compares every byte, so a change in its encoded layout fails
 * here.
 */
#include <gtest/gtest.h>

#include "packet.hpp"

namespace upload {
namespace {

TEST(CodecSmoke, AckForOne) {
  const Bytes ack = create_ack_packet(1);
  const Bytes expected = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0},
                          std::byte{0}, std::byte{2}, std::byte{0xFD}, std::byte{0xFE}};
  EXPECT_EQ(ack, expected);
}

}  // namespace
}  // namespace upload
