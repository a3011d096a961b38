// A SHA-256 digest as a plain value, with its hexadecimal form: what the wire format declares and
// the logs show. Computing one is the sealing layer's (seal/sha256.hpp); this header knows no
// crypto, so that layers below it can carry digests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upload {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest as 64 lower-case hexadecimal digits, as sha256sum prints it.
std::string to_hex(const Sha256Digest& digest);
// The digest of 64 hexadecimal digits (either case), or nothing.
std::optional<Sha256Digest> digest_from_hex(std::string_view hex);

}  // namespace upload
