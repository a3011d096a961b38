// Byte strings: the values every layer passes around, and the views that lend them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace upload {

using Bytes = std::vector<std::byte>;
using ByteView = std::span<const std::byte>;

// Texts carried as bytes, and bytes read as text, without a copy.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace upload
