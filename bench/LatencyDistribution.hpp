#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace roridud::bench {

// Latencies measured once per run against a real sound server are too few and too spread for the library's own
// mean: report their median, 90th and 95th percentiles and maximum in milliseconds, each counter's name after
// `prefix` when a benchmark reports several.
inline void reportDistribution(benchmark::State& state, std::vector<double> samples, const std::string& prefix = "") {
  if (samples.empty()) return;
  std::ranges::sort(samples);
  state.counters[prefix + "median_ms"] = samples[samples.size() / 2];
  state.counters[prefix + "p90_ms"] = samples[samples.size() * 9 / 10];
  state.counters[prefix + "p95_ms"] = samples[samples.size() * 95 / 100];
  state.counters[prefix + "max_ms"] = samples.back();
}

}  // namespace roridud::bench
