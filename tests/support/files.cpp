/*
 * Moves whole files between disk and memory in binary mode, so no newline is translated, and makes
 * repeatable contents to fill them. Key files go through the same writer and get their mode
 * afterwards, once the file exists.
 */
#include "support/files.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace upload::testing {

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes out(raw.size());
  std::transform(raw.begin(), raw.end(), out.begin(), [](char c) { return std::byte(c); });
  return out;
}

void write_file(const std::string& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Also catches a failed open, since writing to a stream that never opened leaves it failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_key(const std::string& path, const std::string& content, unsigned mode) {
  write_file(path, as_bytes(content));
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

Bytes pattern_bytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  // Seed 0 starts from 1: the xorshift steps below would never leave a zero state.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::byte>(x & 0xFF);
  }
  return out;
}

}  // namespace upload::testing
