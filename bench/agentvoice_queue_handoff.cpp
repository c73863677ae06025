// The delegated speech queue holding 256 request files: time from the monitor's start to the first hand-off
// (activation, the empty store's load, the recovery listing, the poll's listing of 256 names, the read and
// checks of the first, the delivery store's atomic write with its two flushes, and the claim), also with a claim
// left by a killed run to put back first, and that start as a restarted program meets it, in a process of its
// own. The baseline is the bare minimum of the same effect: list the folder, read the first name, rename it. Two
// more: the same start with a folder crowded by directories named like requests, which a poll reads whole, and the
// encoding of a store one record past its byte bound, which every save of a full store runs.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "agentvoice/AgentVoiceEventMonitor.hpp"
#include "base/Uuid.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

constexpr int kRequests = 256;

DelegatedSpeech sampleRequest(std::string id) {
  DelegatedSpeech request;
  request.id = std::move(id);
  request.kind = "completed";
  request.source = "codex";
  request.project = "alpha";
  request.text = "The build finished and every test passed.";
  return request;
}

void fillQueue(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  for (int index = 0; index < kRequests; ++index) {
    const DelegatedSpeech request = sampleRequest("event-" + std::to_string(1000 + index));
    const auto path = folder / (request.id + ".json");
    { std::ofstream(path) << request.encode(); }
    ::chmod(path.c_str(), 0600);
  }
}

// Times a monitor's start to its first hand-off, with `prepare` run untimed before each.
void timeStartToFirstHandOff(benchmark::State& state, const std::filesystem::path& folder,
                             const std::function<void()>& prepare) {
  ManualExecutor main;
  ManualClock clock;
  clock.setWall(Date::fromUnixSeconds(static_cast<double>(::time(nullptr))));
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    int handedOff = 0;
    AgentVoiceEventMonitor monitor(folder, 10, nullptr, nullptr, [&](const DelegatedSpeech&) { ++handedOff; },
                                   {main, clock});
    state.ResumeTiming();
    monitor.start();
    if (handedOff != 1) state.SkipWithError("no hand-off");
  }
}

void BM_MonitorStartToFirstHandOff(benchmark::State& state) {
  testing::TemporaryDirectory home;
  const auto folder = home.path() / "roridud-queue";
  timeStartToFirstHandOff(state, folder, [&] { fillQueue(folder); });
}
BENCHMARK(BM_MonitorStartToFirstHandOff)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same queue after a run that was killed while it held the first request: the start puts that claim back
// before its poll hands the request off again.
void BM_MonitorStartRecoveringALeftClaimToFirstHandOff(benchmark::State& state) {
  testing::TemporaryDirectory home;
  const auto folder = home.path() / "roridud-queue";
  timeStartToFirstHandOff(state, folder, [&] {
    fillQueue(folder);
    const std::string first = "event-1000.json";
    std::filesystem::rename(folder / first, folder / AgentVoiceEventMonitor::claimedName(first, "the run before"));
  });
}
BENCHMARK(BM_MonitorStartRecoveringALeftClaimToFirstHandOff)->Unit(benchmark::kMillisecond)->UseRealTime();

// A restarted program's start is its process's first: nothing it compiles or loads once per process is ready.
// Each start here runs in this program executed again (main below), which times the start to its first hand-off
// and writes the nanoseconds on its standard output.
constexpr const char* kFreshStartFolder = "RORIDUD_BENCH_FRESH_START_FOLDER";

int startOnceInThisProcess(const std::filesystem::path& folder) {
  ManualExecutor main;
  ManualClock clock;
  clock.setWall(Date::fromUnixSeconds(static_cast<double>(::time(nullptr))));
  int handedOff = 0;
  AgentVoiceEventMonitor monitor(folder, 10, nullptr, nullptr, [&](const DelegatedSpeech&) { ++handedOff; },
                                 {main, clock});
  const auto started = std::chrono::steady_clock::now();
  monitor.start();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (handedOff != 1) return 1;
  std::printf("%lld\n", static_cast<long long>(std::chrono::nanoseconds(elapsed).count()));
  return 0;
}

void BM_AFreshProcesssStartRecoveringALeftClaimToFirstHandOff(benchmark::State& state) {
  testing::TemporaryDirectory home;
  const auto folder = home.path() / "roridud-queue";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (auto _ : state) {
    fillQueue(folder);
    const std::string first = "event-1000.json";
    std::filesystem::rename(folder / first, folder / AgentVoiceEventMonitor::claimedName(first, "the run before"));
    ::setenv(kFreshStartFolder, folder.c_str(), 1);
    FILE* child = ::popen(("'" + self + "' 2>/dev/null").c_str(), "r");
    ::unsetenv(kFreshStartFolder);
    long long nanoseconds = -1;
    if (child == nullptr || std::fscanf(child, "%lld", &nanoseconds) != 1 || ::pclose(child) != 0) {
      state.SkipWithError("the fresh start did not hand off");
      return;
    }
    state.SetIterationTime(static_cast<double>(nanoseconds) / 1e9);
  }
}
BENCHMARK(BM_AFreshProcesssStartRecoveringALeftClaimToFirstHandOff)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

// Directories named "<n>.json" in front of one request: the listing passes over all of them.
void BM_CrowdedFolderToFirstHandOff(benchmark::State& state) {
  testing::TemporaryDirectory home;
  const auto folder = home.path() / "roridud-queue";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  for (int index = 0; index < state.range(0); ++index) {
    std::filesystem::create_directory(folder / ("d" + std::to_string(100'000 + index) + ".json"));
  }
  const std::string request = sampleRequest("event").encode();
  timeStartToFirstHandOff(state, folder, [&] {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.is_directory()) std::filesystem::remove(entry.path());
    }
    const auto path = folder / "e.json";
    { std::ofstream(path) << request; }
    ::chmod(path.c_str(), 0600);
  });
}
BENCHMARK(BM_CrowdedFolderToFirstHandOff)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 900 ordinary settled records fill the store's 256 KiB; one more makes the oldest go.
void BM_EncodeAStorePastItsByteBound(benchmark::State& state) {
  const double now = 1'800'000'000.5;
  std::vector<DelegatedDeliveryRecord> full;
  for (int index = 0; index < 960; ++index) {
    const double at = now - 500'000 + index;
    full.push_back({"codex-" + Uuid::random().lowercaseString() + "-" + Uuid::random().lowercaseString(),
                    std::string(64, 'f'), at, at, 0, 0, DelegatedDeliveryResolution::spoken});
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<DelegatedDeliveryRecord> records = full;
    state.ResumeTiming();
    benchmark::DoNotOptimize(DelegatedDeliveryStore::encodeWithinBound(records));
  }
  state.counters["kept"] = static_cast<double>([&] {
    std::vector<DelegatedDeliveryRecord> records = full;
    (void)DelegatedDeliveryStore::encodeWithinBound(records);
    return records.size();
  }());
}
BENCHMARK(BM_EncodeAStorePastItsByteBound)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BaselineListReadRename(benchmark::State& state) {
  testing::TemporaryDirectory home;
  const auto folder = home.path() / "roridud-queue";
  for (auto _ : state) {
    state.PauseTiming();
    fillQueue(folder);
    state.ResumeTiming();
    std::vector<std::string> names;
    DIR* stream = ::opendir(folder.c_str());
    while (const dirent* entry = ::readdir(stream)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    const int file = ::openat(directory, names[0].c_str(), O_RDONLY | O_NOFOLLOW);
    char buffer[65'536];
    benchmark::DoNotOptimize(::read(file, buffer, sizeof buffer));
    ::close(file);
    ::renameat(directory, names[0].c_str(), directory, (names[0] + ".claimed").c_str());
    ::close(directory);
  }
}
BENCHMARK(BM_BaselineListReadRename)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace roridud

int main(int argc, char** argv) {
  if (const char* folder = std::getenv(roridud::kFreshStartFolder)) return roridud::startOnceInThisProcess(folder);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
