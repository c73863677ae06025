// What one frame of the resource campaign costs on the main thread, through the production runtime, ingress
// queue, capture buffer, detector and segment store: a whole conversation turn (85 admissions, 85 detector steps
// and the turn's three or four transactions), a recording frame, and the five-minute checkpoint that seals,
// fsyncs and reads back a 14,400,000-byte segment. The campaign is loaded as the tests load it (tests/qa).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "qa/BoundedSessionResourceQACampaignDirectory.hpp"

namespace {

using roridud::testing::ResourceCampaignDirectory;

struct LoadedCampaign {
  std::unique_ptr<ResourceCampaignDirectory> directory = std::make_unique<ResourceCampaignDirectory>();
  std::unique_ptr<roridud::BoundedSessionResourceQACampaign> campaign = directory->loaded();
};

// A fresh campaign, untimed, every `limit` iterations: a conversation takes 2,048 turns at most, and a recording
// segment 300 s of audio.
template <class Start>
void renewWhenDue(benchmark::State& state, std::int64_t& count, std::int64_t limit,
                  std::unique_ptr<LoadedCampaign>& loaded, Start start) {
  if (++count < limit) return;
  state.PauseTiming();
  loaded = std::make_unique<LoadedCampaign>();
  (void)start(*loaded);
  count = 1;
  state.ResumeTiming();
}

bool startConversation(LoadedCampaign& loaded) {
  return loaded.campaign && loaded.campaign->driver().startConversation();
}

bool startRecording(LoadedCampaign& loaded) {
  if (!loaded.campaign) return false;
  auto& driver = loaded.campaign->driver();
  return driver.startConversation() && driver.endConversation(false) && driver.startRecording();
}

void BM_ResourceConversationTurn(benchmark::State& state) {
  auto loaded = std::make_unique<LoadedCampaign>();
  if (!startConversation(*loaded)) {
    state.SkipWithError("the campaign did not start");
    return;
  }
  std::int64_t turns = 0;
  for (auto _ : state) {
    renewWhenDue(state, turns, 2'000, loaded, startConversation);
    auto& driver = loaded->campaign->driver();
    for (int frame = 0; frame < 85; ++frame) {
      if (!driver.ingestConversationFrame()) state.SkipWithError("a frame was refused");
    }
  }
  state.counters["frames"] = benchmark::Counter(static_cast<double>(state.iterations()) * 85,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResourceConversationTurn)->Unit(benchmark::kMicrosecond);

void BM_ResourceRecordingFrame(benchmark::State& state) {
  auto loaded = std::make_unique<LoadedCampaign>();
  if (!startRecording(*loaded)) {
    state.SkipWithError("the recording did not start");
    return;
  }
  std::int64_t frames = 0;
  for (auto _ : state) {
    renewWhenDue(state, frames, 14'000, loaded, startRecording);
    if (!loaded->campaign->driver().ingestRecordingFrame()) state.SkipWithError("a frame was refused");
  }
}
BENCHMARK(BM_ResourceRecordingFrame)->Unit(benchmark::kMicrosecond);

void BM_ResourceFiveMinuteCheckpoint(benchmark::State& state) {
  for (auto _ : state) {
    LoadedCampaign loaded;
    if (!startRecording(loaded)) {
      state.SkipWithError("the recording did not start");
      break;
    }
    auto& driver = loaded.campaign->driver();
    for (int frame = 0; frame < 15'000; ++frame) (void)driver.ingestRecordingFrame();
    const auto begin = std::chrono::steady_clock::now();
    const bool checkpointed = driver.checkpointRecording();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!checkpointed || driver.snapshot().host.durableCiphertextCount != 1) state.SkipWithError("no segment");
  }
}
BENCHMARK(BM_ResourceFiveMinuteCheckpoint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
