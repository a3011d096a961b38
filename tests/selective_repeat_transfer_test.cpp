// Both halves of the selective-repeat engine against each other over real UDP on loopback,
// with a file long enough for the 16-bit numbers to wrap.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "engines/selective_repeat.hpp"
#include "files/chunk_list.hpp"
#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace upload {
namespace {

using testing::LOOPBACK;

using testing::TempDir;

// Peak resident set of this process, in bytes (VmHWM), or 0 when /proc does not tell.
std::size_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long kib = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %lu kB", &kib) == 1) return kib * 1024;
  }
  return 0;
}

// Writes `chunks` chunks of `chunk_size` pattern bytes a piece at a time, so that making the
// file does not itself raise the peak.
void write_pattern_file(const std::string& path, std::size_t chunks, std::size_t chunk_size) {
  std::ofstream out(path, std::ios::binary);
  constexpr std::size_t kPieceChunks = 512;
  for (std::size_t done = 0, seed = 1; done < chunks; done += kPieceChunks, ++seed) {
    const std::size_t n = std::min(kPieceChunks, chunks - done) * chunk_size;
    const Bytes piece = testing::pattern_bytes(n, static_cast<std::uint32_t>(seed));
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
  }
  ASSERT_TRUE(out.good());
}

TEST(SrTransfer, MoreThan65536ChunksArriveIntactWithBoundedReceiverMemory) {
  constexpr std::size_t kChunks = 75000;  // past the wrap of the 16-bit numbers
  TempDir dir;
  const std::string src = dir.file("src.bin");
  const std::string dst = dir.file("dst.bin");
  write_pattern_file(src, kChunks, MAX_PAYLOAD);
  const ChunkList chunks = ChunkList::read_file(src);
  ASSERT_EQ(chunks.size(), kChunks);

  UdpSocket tx_sock;
  UdpSocket rx_sock;
  tx_sock.bind(SocketAddress{LOOPBACK, 0});
  rx_sock.bind(SocketAddress{LOOPBACK, 0});
  SelectiveRepeat sender;
  SelectiveRepeat receiver;

  // The sender's whole file is resident by now; what the transfer adds on top is the engines'.
  const std::size_t peak_before = peak_rss();
  const double start = monotonic_seconds();
  ReceiveOutcome outcome = ReceiveOutcome::failed;
  std::thread rx([&] {
    outcome = receiver.receive_file(dst, rx_sock, tx_sock.local_address().to_endpoint());
  });
  std::exception_ptr send_failure;
  try {
    sender.send_file(src, "dst.bin", rx_sock.local_address().to_endpoint(), tx_sock, &chunks);
  } catch (...) {
    send_failure = std::current_exception();
  }
  rx.join();
  const double elapsed = monotonic_seconds() - start;
  const std::size_t peak_after = peak_rss();
  if (send_failure) std::rethrow_exception(send_failure);

  EXPECT_EQ(outcome, ReceiveOutcome::completed);
  EXPECT_EQ(sender.stats().acks_accepted, kChunks);
  EXPECT_LT(elapsed, 120.0);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(dst.c_str(), "rb"), &std::fclose);
  ASSERT_TRUE(out);
  std::byte piece[MAX_PAYLOAD];
  for (std::size_t i = 0; i < kChunks; ++i) {
    const ByteView expected = chunks[i].payload;
    const std::size_t got = std::fread(piece, 1, expected.size(), out.get());
    if (got != expected.size() || std::memcmp(piece, expected.data(), got) != 0) {
      FAIL() << "output differs in chunk " << i;
    }
  }
  EXPECT_EQ(std::fgetc(out.get()), EOF) << "output longer than the source";

  ASSERT_GT(peak_before, 0u) << "no VmHWM in /proc/self/status";
  const std::size_t file_size = kChunks * MAX_PAYLOAD;
  EXPECT_LT(peak_after - peak_before, file_size / 4)
      << "the transfer grew the peak by " << (peak_after - peak_before) / 1024 << " KiB";
}

}  // namespace
}  // namespace upload
