// The unit in which a server counts and limits its clients' addresses: one IPv4 address, or one
// IPv6 /64 prefix. A single IPv6 host is usually given a whole /64 (a subnet's interface ids),
// so counting its addresses one by one would give it 2^64 shares of every per-address limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/endpoint.hpp"

namespace upload {

class AddressBlock {
 public:
  // The block of 0.0.0.0.
  AddressBlock() : AddressBlock(SocketAddress{}) {}
  // The block that holds `address` (its port and zone do not matter).
  explicit AddressBlock(const SocketAddress& address) noexcept;

  bool is_ipv6() const noexcept { return ipv6_; }
  // "192.0.2.7" for IPv4; "2001:db8:1:2::/64" for IPv6.
  std::string to_string() const;

  friend bool operator==(const AddressBlock&, const AddressBlock&) = default;

 private:
  friend struct AddressBlockHash;
  std::array<std::uint8_t, 16> bytes_{};  // the address, IPv6 past its 64th bit cleared
  bool ipv6_ = false;
};

struct AddressBlockHash {
  std::size_t operator()(const AddressBlock& b) const noexcept;
};

}  // namespace upload
