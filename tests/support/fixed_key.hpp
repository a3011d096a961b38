// Keys of one repeated byte, for the sealing layer's tests: easy to tell apart, never secret.
#pragma once

#include <cstddef>

#include "seal/secret.hpp"

namespace upload::testing {

inline seal::Key key_of(std::byte fill) {
  seal::Key key;
  for (std::byte& b : key.bytes()) b = fill;
  return key;
}

}  // namespace upload::testing
