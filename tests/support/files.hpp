// Whole-file helpers and repeatable file contents.
#pragma once

#include <cstdint>
#include <string>

#include "wire/packet.hpp"

namespace upload::testing {

// The file's bytes; throws std::runtime_error when it cannot be opened.
Bytes read_file(const std::string& path);
// Replaces the file with `bytes`; throws std::runtime_error when it cannot be written.
void write_file(const std::string& path, ByteView bytes);
// Replaces the key file at `path` with `content` and gives it exactly `mode`, whatever the umask
// of whoever runs the tests.
void write_key(const std::string& path, const std::string& content, unsigned mode = 0600);
// `size` bytes of a repeatable pseudo-random pattern: the same seed gives the same bytes.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace upload::testing
