// The delegated speech queue holding 256 request files: time from the monitor's start to the first hand-off
// (activation, the empty store's load, the recovery listing, the poll's listing of 256 names, the read and
// checks of the first, the delivery store's atomic write with its two flushes, and the claim). The baseline is
// the bare minimum of the same effect: list the folder, read the first name, rename it.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "agentvoice/AgentVoiceEventMonitor.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

constexpr int kRequests = 256;

void fillQueue(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  for (int index = 0; index < kRequests; ++index) {
    DelegatedSpeech request;
    request.id = "event-" + std::to_string(1000 + index);
    request.kind = "completed";
    request.source = "codex";
    request.project = "alpha";
    request.text = "The build finished and every test passed.";
    const auto path = folder / (request.id + ".json");
    { std::ofstream(path) << request.encode(); }
    ::chmod(path.c_str(), 0600);
  }
}

void BM_MonitorStartToFirstHandOff(benchmark::State& state) {
  testing::TemporaryDirectory home;
  const auto folder = home.path() / "roridud-queue";
  ManualExecutor main;
  ManualClock clock;
  clock.setWall(Date::fromUnixSeconds(static_cast<double>(::time(nullptr))));
  for (auto _ : state) {
    state.PauseTiming();
    fillQueue(folder);
    int handedOff = 0;
    AgentVoiceEventMonitor monitor(folder, 10, nullptr, nullptr, [&](const DelegatedSpeech&) { ++handedOff; },
                                   {main, clock});
    state.ResumeTiming();
    monitor.start();
    if (handedOff != 1) state.SkipWithError("no hand-off");
  }
}
BENCHMARK(BM_MonitorStartToFirstHandOff)->Unit(benchmark::kMillisecond)->UseRealTime();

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

BENCHMARK_MAIN();
