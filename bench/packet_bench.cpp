// Per-packet cost of the wire format for a full DATA packet (1400 bytes of payload, 1409 on
// the wire): what every transmission and every receive pays at least once.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "bench_bytes.hpp"
#include "wire/packet.hpp"

namespace {

using upload::Bytes;
using upload::ByteView;

using upload::bench::random_bytes;
using upload::bench::set_bytes;

// The checksum of a whole packet as it sits on the wire.
void BM_Checksum(benchmark::State& state) {
  const Bytes packet = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(upload::checksum(packet));
  }
  set_bytes(state, packet.size());
}
BENCHMARK(BM_Checksum)->Arg(upload::MAX_PACKET_SIZE)->Arg(9)->Arg(64);

// The sender's encoding: the header only, the payload stays where the chunk list holds it.
void BM_EncodeHeader(benchmark::State& state) {
  const Bytes payload = random_bytes(upload::MAX_PAYLOAD);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(upload::encode_header(seq++, 0, upload::FLAG_DATA, payload));
  }
  set_bytes(state, upload::MAX_PACKET_SIZE);
}
BENCHMARK(BM_EncodeHeader);

// A whole packet as a new byte string: the allocating form, for comparison.
void BM_BuildPacket(benchmark::State& state) {
  const Bytes payload = random_bytes(upload::MAX_PAYLOAD);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(upload::create_data_packet(seq++, payload));
  }
  set_bytes(state, upload::MAX_PACKET_SIZE);
}
BENCHMARK(BM_BuildPacket);

// The receiver's decoding: header fields and checksum, payload left in the datagram.
void BM_DecodeView(benchmark::State& state) {
  const Bytes packet = upload::create_data_packet(7, random_bytes(upload::MAX_PAYLOAD));
  for (auto _ : state) {
    benchmark::DoNotOptimize(upload::parse_packet_view(ByteView(packet)));
  }
  set_bytes(state, packet.size());
}
BENCHMARK(BM_DecodeView);

// Decoding into an owning Packet (one payload copy).
void BM_DecodeOwning(benchmark::State& state) {
  const Bytes packet = upload::create_data_packet(7, random_bytes(upload::MAX_PAYLOAD));
  for (auto _ : state) {
    benchmark::DoNotOptimize(upload::parse_packet(ByteView(packet)));
  }
  set_bytes(state, packet.size());
}
BENCHMARK(BM_DecodeOwning);

}  // namespace

BENCHMARK_MAIN();
