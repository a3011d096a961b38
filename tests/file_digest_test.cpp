// What a continuing client checks before it sends: the SHA-256 of its file's first bytes, to
// compare with those of the bytes the server holds. A table of lengths around the chunk
// boundaries, and of files changed before, at and after the end of those bytes.
#include "files/file_digest.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "seal/sha256.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "wire/packet.hpp"

namespace upload::testing {
namespace {

Sha256Digest digest_of(ByteView bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

TEST(FilePrefix, IsTheDigestOfExactlyTheFirstBytes) {
  TempDir dir;
  const std::string path = dir.file("f.bin");
  // Over one read of the digest (1 MiB), so that a prefix may end inside the second read.
  const Bytes file = pattern_bytes((1u << 20) + 3 * MAX_PAYLOAD + 17, 5);
  write_file(path, file);
  const std::uint64_t lengths[] = {0,
                                   1,
                                   MAX_PAYLOAD - 1,
                                   MAX_PAYLOAD,
                                   MAX_PAYLOAD + 1,
                                   1u << 20,
                                   (1u << 20) + MAX_PAYLOAD,
                                   file.size() - 1,
                                   file.size()};
  for (const std::uint64_t n : lengths) {
    SCOPED_TRACE(n);
    EXPECT_EQ(digest_file_prefix(path, n), digest_of(ByteView(file).first(n)));
  }
  // The file holds fewer: there is no such prefix, and no digest of a shorter one.
  EXPECT_FALSE(digest_file_prefix(path, file.size() + 1));
  EXPECT_FALSE(digest_file_prefix(path, UINT64_MAX));
  EXPECT_EQ(digest_file(path).digest, digest_of(file));
  EXPECT_THROW(digest_file_prefix(dir.file("missing"), 1), FileError);
}

TEST(FilePrefix, MatchesTheServersBytesOnlyWhenTheyAreTheFilesBeginning) {
  TempDir dir;
  const std::string path = dir.file("f.bin");
  const Bytes original = pattern_bytes(10 * MAX_PAYLOAD + 300, 9);
  const std::uint64_t held = 4 * MAX_PAYLOAD;  // what the server kept of the original
  const Sha256Digest server = digest_of(ByteView(original).first(held));
  struct Case {
    const char* what;
    std::optional<std::size_t> changed;  // the byte changed in the file now, if any
    std::size_t size;                    // the file's size now
    bool matches;
  };
  const Case cases[] = {
      {"unchanged", std::nullopt, original.size(), true},
      {"first byte", 0, original.size(), false},
      {"in the middle of what is held", held / 2, original.size(), false},
      {"last byte held", held - 1, original.size(), false},
      {"first byte after", held, original.size(), true},
      {"last byte", original.size() - 1, original.size(), true},
      {"grown", std::nullopt, original.size() + 5000, true},
      {"cut to what is held", std::nullopt, held, true},
      {"shorter than what is held", std::nullopt, held - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes now = pattern_bytes(c.size, 9);
    now.resize(c.size);
    for (std::size_t i = 0; i < std::min(now.size(), original.size()); ++i) now[i] = original[i];
    if (c.changed) now[*c.changed] ^= std::byte{0x01};
    write_file(path, now);
    EXPECT_EQ(digest_file_prefix(path, held) == server, c.matches);
  }
}

}  // namespace
}  // namespace upload::testing
