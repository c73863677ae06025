// One live-performance sample, registered and completed, as a spoken reply's producer and the speech coordinator
// do it: without a destination (an ordinary run: each call returns at one load) and with one (a row appended and
// flushed to an owner-only file under the lock). Baseline: the bare clock read every sample starts with.
#include <benchmark/benchmark.h>

#include <string>

#include "qa/LivePerformanceRecorder.hpp"
#include "support/ScopedEnvironment.hpp"

namespace {

using namespace roridud;

void registerAndComplete(benchmark::State& state) {
  const bool destination = state.range(0) != 0;
  roridud::testing::TemporaryDirectory folder;
  LivePerformanceRecorder recorder(destination ? std::optional(folder.path() / "qa" / "played-samples.csv")
                                               : std::nullopt,
                                   [](std::string_view) {});
  if (destination) recorder.configure(folder.path() / "qa" / "played-samples.csv");
  const std::string id = "response_3f2b8c1e-5d4a-4b7e-9c1a-2e6f8d9b0a71";
  std::uint64_t rows = 0;
  for (auto _ : state) {
    const std::uint64_t start = LivePerformanceRecorder::nowNanoseconds();
    recorder.registerSample(id, {LivePerformanceSampleKind::firstTalk, start, true, true});
    recorder.firstPlayedSample(id, start + 1);
    ++rows;
    // The file holds 8 MiB: start a fresh one before the bound refuses rows.
    if (destination && rows % 50'000 == 0) {
      state.PauseTiming();
      std::filesystem::remove(folder.path() / "qa" / "played-samples.csv");
      recorder.configure(folder.path() / "qa" / "played-samples.csv");
      state.ResumeTiming();
    }
  }
}
BENCHMARK(registerAndComplete)->Arg(0)->Arg(1)->ArgName("destination");

void baselineClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LivePerformanceRecorder::nowNanoseconds());
}
BENCHMARK(baselineClockRead);

}  // namespace

BENCHMARK_MAIN();
