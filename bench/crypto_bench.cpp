// What a sealed upload's cryptography costs per byte, whatever else the program does: the
// SHA-256 of the file that verified delivery claims (fed a payload at a time, as the sender and
// the receiver feed it) and sealing and opening each packet (AES-256-GCM, as transfers seal).
// Their sum is the least processor time per GB either end can spend; the rest of a run's
// processor time is the network and the file. Run with different sizes to see how much of the
// cost is per call rather than per byte.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench_bytes.hpp"
#include "seal/noise_handshake.hpp"
#include "seal/sealed_session.hpp"
#include "seal/sha256.hpp"
#include "wire/packet.hpp"

namespace {

using upload::Bytes;
using upload::bench::random_bytes;
using upload::bench::set_bytes;

// Keys of one repeated byte: the cost does not depend on their value.
upload::seal::TransportKeys keys(std::byte send, std::byte receive) {
  upload::seal::TransportKeys k;
  k.cipher = upload::seal::Cipher::aes_gcm;
  for (std::byte& b : k.send.bytes()) b = send;
  for (std::byte& b : k.receive.bytes()) b = receive;
  return k;
}

// The file's digest, one payload at a time.
void BM_Sha256(benchmark::State& state) {
  const Bytes payload = random_bytes(static_cast<std::size_t>(state.range(0)));
  upload::Sha256 hash;
  for (auto _ : state) hash.update(payload);
  benchmark::DoNotOptimize(hash.finish());
  set_bytes(state, payload.size());
}
BENCHMARK(BM_Sha256)->Arg(upload::MAX_PAYLOAD)->Arg(16384)->Arg(65000);

// Sealing one whole DATA packet (header and payload) into its datagram.
void BM_Seal(benchmark::State& state) {
  const Bytes payload = random_bytes(static_cast<std::size_t>(state.range(0)));
  const Bytes header = random_bytes(upload::HEADER_SIZE);
  Bytes out(header.size() + payload.size() + upload::seal::SEALING_OVERHEAD);
  upload::seal::SealedSession session(keys(std::byte{1}, std::byte{2}));
  for (auto _ : state) benchmark::DoNotOptimize(session.seal(header, payload, out));
  set_bytes(state, payload.size());
}
BENCHMARK(BM_Seal)->Arg(upload::MAX_PAYLOAD)->Arg(16384)->Arg(65000);

// Opening them at the other end: the datagrams sealed beforehand, opened in order.
void BM_Open(benchmark::State& state) {
  constexpr std::size_t DATAGRAMS = 4096;
  const Bytes payload = random_bytes(static_cast<std::size_t>(state.range(0)));
  const Bytes header = random_bytes(upload::HEADER_SIZE);
  const std::size_t size = header.size() + payload.size() + upload::seal::SEALING_OVERHEAD;
  Bytes packet(header.size() + payload.size());
  std::size_t opened = 0;
  while (state.KeepRunningBatch(DATAGRAMS)) {
    state.PauseTiming();
    upload::seal::SealedSession sender(keys(std::byte{1}, std::byte{2}));
    upload::seal::SealedSession receiver(keys(std::byte{2}, std::byte{1}));
    std::vector<Bytes> datagrams(DATAGRAMS, Bytes(size));
    for (Bytes& d : datagrams) sender.seal(header, payload, d);
    state.ResumeTiming();
    for (const Bytes& d : datagrams) opened += receiver.open(d, packet).has_value() ? 1 : 0;
  }
  if (opened != static_cast<std::size_t>(state.iterations())) state.SkipWithError("not opened");
  set_bytes(state, payload.size());
}
BENCHMARK(BM_Open)->Arg(upload::MAX_PAYLOAD)->Arg(16384)->Arg(65000);

}  // namespace

BENCHMARK_MAIN();
