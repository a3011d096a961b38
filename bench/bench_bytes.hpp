// What the microbenchmarks share: the bytes they work on and how they count them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>

#include "support/bytes.hpp"

namespace upload::bench {

// `n` bytes that look like a compressed file's: the same for every run.
inline Bytes random_bytes(std::size_t n) {
  std::mt19937_64 rng(1409);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::byte>(rng());
  return b;
}

// Reports `per_iteration` bytes for each iteration run, so that the benchmark prints a rate.
inline void set_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(per_iteration));
}

}  // namespace upload::bench
