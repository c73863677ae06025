// What the synthetic campaign itself adds to its turn on the main thread: every observation hook of a spoken
// answer's turn in the production order, then the verdict and the 107-member result written once (encoded and
// fsynced into the claimed file); beside the same without the write, and the encoding alone.
#include <benchmark/benchmark.h>

#include <chrono>

#include "qa/SyntheticQATurnRoad.hpp"

namespace {

using roridud::testing::SyntheticTurnRoad;

// Each iteration needs a campaign of its own (a result is written once); making and removing its directory is
// not timed.
void BM_SyntheticTurnHooksVerdictAndResultWrite(benchmark::State& state) {
  for (auto _ : state) {
    SyntheticTurnRoad road;
    if (!road.load()) {
      state.SkipWithError("the campaign was not loaded");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    road.run();
    const auto receipt = road.qa().finish("");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!receipt.passed || !receipt.resultWritten) state.SkipWithError("the turn did not pass");
  }
}
BENCHMARK(BM_SyntheticTurnHooksVerdictAndResultWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same turn's hooks and the document of its verdict, encoded, without the write: what the main thread computes.
void BM_SyntheticTurnHooksAndVerdictWithoutTheWrite(benchmark::State& state) {
  for (auto _ : state) {
    SyntheticTurnRoad road;
    if (!road.load()) {
      state.SkipWithError("the campaign was not loaded");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    road.run();
    benchmark::DoNotOptimize(road.qa().resultDocument(road.qa().observationsComplete(), "").encoded());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_SyntheticTurnHooksAndVerdictWithoutTheWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SyntheticResultEncodingAlone(benchmark::State& state) {
  SyntheticTurnRoad road;
  if (!road.load()) {
    state.SkipWithError("the campaign was not loaded");
    return;
  }
  road.run();
  const roridud::SyntheticQATurnResult result = road.qa().resultDocument(true, "");
  for (auto _ : state) benchmark::DoNotOptimize(result.encoded());
}
BENCHMARK(BM_SyntheticResultEncodingAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
