#pragma once

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

namespace roridud::bench {

// Latencies measured once per run against a real sound server are too few and too spread for the library's own
// mean: report their median, 90th and 95th percentiles and maximum in milliseconds.
inline void reportDistribution(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::ranges::sort(samples);
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
  state.counters["p95_ms"] = samples[samples.size() * 95 / 100];
  state.counters["max_ms"] = samples.back();
}

}  // namespace roridud::bench
