// The size and SHA-256 of a whole file, read once from start to end: what a client that means to
// continue an interrupted upload declares before it sends anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "wire/wire_grammar.hpp"

namespace upload {

// Reads `path` to its end. `between_reads` (when given) hears of the bytes read so far after
// each read, and may throw to stop the reading (an interrupt). Throws FileError when the file
// cannot be opened or read.
FileClaim digest_file(const std::string& path,
                      const std::function<void(std::uint64_t)>& between_reads = {});

// The SHA-256 of the first `size` bytes of `path`, read as digest_file() reads; nothing when the
// file holds fewer. What a client continuing an upload compares with the SHA-256 of the bytes the
// server holds, before it sends anything after them.
std::optional<Sha256Digest> digest_file_prefix(
    const std::string& path, std::uint64_t size,
    const std::function<void(std::uint64_t)>& between_reads = {});

}  // namespace upload
