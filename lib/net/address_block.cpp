/*
 * Reduces an IPv6 address to its /64 by zeroing what follows the first 8 bytes, and keeps other
 * addresses whole, so that addresses of one /64 share their bytes, text and hash.
 */
#include "net/address_block.hpp"

#include <algorithm>

namespace upload {

namespace {
constexpr std::size_t PREFIX_BYTES = 8;  // /64
}  // namespace

AddressBlock::AddressBlock(const SocketAddress& address) noexcept
    : bytes_(address.ipv6_bytes()), ipv6_(address.is_ipv6()) {
  if (ipv6_) std::fill(bytes_.begin() + PREFIX_BYTES, bytes_.end(), std::uint8_t{0});
}

std::string AddressBlock::to_string() const {
  const std::string host = SocketAddress::ipv6(bytes_, 0).host_text();
  return ipv6_ ? host + "/64" : host;
}

std::size_t AddressBlockHash::operator()(const AddressBlock& b) const noexcept {
  // The 0 is the same for every block, so the hash varies with bytes_ alone.
  return SocketAddressHash{}(SocketAddress::ipv6(b.bytes_, 0));
}

}  // namespace upload
