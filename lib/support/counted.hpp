// Counts in the messages, with their words in the number the count asks for: "1 byte",
// "0 bytes", "2 transferencias completadas".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace upload {

// `n` followed by `one` when n is 1, by `many` otherwise.
std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

// `one` when n is 1, `many` otherwise: for a word that agrees with a count said elsewhere.
constexpr std::string_view agreeing(std::uint64_t n, std::string_view one,
                                    std::string_view many) noexcept {
  return n == 1 ? one : many;
}

}  // namespace upload
