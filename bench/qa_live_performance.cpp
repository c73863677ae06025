// One live-performance sample, registered and completed, as a spoken reply's producer and the speech coordinator
// do it: without a destination (an ordinary run: each call returns at one load) and with one (the row handed to
// the recorder's writer, which appends and flushes it to an owner-only file beside the caller; the writer is
// drained outside the measured time every 256 rows, so that its queue never fills). Baselines: the bare clock read
// every sample starts with, and the writer's own append and flush of one row.
#include <benchmark/benchmark.h>

#include <string>

#include "base/Bytes.hpp"
#include "base/SecureLocalFile.hpp"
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
    if (destination && rows % 256 == 0) {
      state.PauseTiming();
      recorder.drain();
      // The file holds 8 MiB: start a fresh one before the bound refuses rows.
      if (rows % 50'176 == 0) {
        std::filesystem::remove(folder.path() / "qa" / "played-samples.csv");
        recorder.configure(folder.path() / "qa" / "played-samples.csv");
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(registerAndComplete)->Arg(0)->ArgName("destination");
// Each 256 rows wait outside the measured time for a disk's flushes: a fixed count keeps the run short.
BENCHMARK(registerAndComplete)->Arg(1)->ArgName("destination")->Iterations(10'240);

void baselineClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LivePerformanceRecorder::nowNanoseconds());
}
BENCHMARK(baselineClockRead);

void baselineRowAppendAndFlush(benchmark::State& state) {
  roridud::testing::TemporaryDirectory folder;
  const auto file = folder.path() / "qa" / "played-samples.csv";
  const std::string row = "first_talk,response_3f2b8c1e-5d4a-4b7e-9c1a-2e6f8d9b0a71,1,,2,,,true,true\n";
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
  for (auto _ : state) {
    SecureLocalFile::append(asBytes(row), asBytes(LivePerformanceRecorder::kHeader), file,
                            LivePerformanceRecorder::kMaximumFileBytes);
  }
}
BENCHMARK(baselineRowAppendAndFlush);

}  // namespace

BENCHMARK_MAIN();
