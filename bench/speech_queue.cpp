// The speech coordinator's two hot paths on the main executor, with scripted renderer and player:
//  - admitting an announcement into a full queue of 64 (evicting the weakest entry, re-sorting) and starting the
//    queue head (projection check, render specification, renderer start), against the bare vector work of the
//    admission as first written (erase the victim, append, stable sort of the 64 entries);
// The admission is timed in this thread's CPU time (so a loaded machine does not inflate it); compare the CPU
// column of the others.
//  - one rendered chunk of 100 ms handed to the player (re-authorization, admission, play, semantic binding),
//    against handing the chunk to the player directly.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>

#include "../tests/speechout/SpeechOutputTestSupport.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {
namespace {

using testing::CoordinatorHarness;

SpeechAnnouncement held(const std::string& id, SpeechQueuePriority priority) {
  auto a = CoordinatorHarness::announcement(id, priority);
  a.preserveIfInterrupted = true;
  a.voiceSnapshot = testing::voiceFor("en");
  return a;
}

// The CPU time of this thread: the machine may be shared, and only the coordinator's own work is measured.
double threadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Each iteration builds (untimed) a coordinator whose output is held with 64 queued entries, then admits a
// stronger announcement into the full queue (one eviction, the re-sort) and starts the queue head.
void BM_AdmissionIntoAFullQueueAndStart(benchmark::State& state) {
  const auto arriving = held("arriving", SpeechQueuePriority::interaction);
  for (auto _ : state) {
    auto harness = std::make_unique<CoordinatorHarness>();
    harness->coordinator->setOutputSuspendedForCapture(true);
    for (int i = 0; i < 64; ++i) {
      harness->coordinator->enqueueInternal(held("q" + std::to_string(i), SpeechQueuePriority::routineProgress));
    }
    const double began = threadSeconds();
    harness->coordinator->enqueueInternal(arriving);
    harness->coordinator->setOutputSuspendedForCapture(false);
    harness->coordinator->startNextIfNeeded();
    state.SetIterationTime(threadSeconds() - began);
    if (!harness->coordinator->active() || harness->coordinator->queue().size() != 63) state.SkipWithError("no start");
  }
}
BENCHMARK(BM_AdmissionIntoAFullQueueAndStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BaselineVectorAdmission(benchmark::State& state) {
  std::vector<SpeechCoordinator::Queued> queue;
  for (int i = 0; i < 64; ++i) {
    queue.push_back({static_cast<std::uint64_t>(i + 1), held("q" + std::to_string(i), SpeechQueuePriority::routineProgress),
                     {}, 1, {}});
  }
  const SpeechCoordinator::Queued arriving{65, held("arriving", SpeechQueuePriority::interaction), {}, 1, {}};
  for (auto _ : state) {
    auto copy = queue;
    auto entry = arriving;
    const double began = threadSeconds();
    copy.erase(copy.begin());
    copy.push_back(std::move(entry));
    SpeechCoordinator::sortQueue(copy);
    state.SetIterationTime(threadSeconds() - began);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_BaselineVectorAdmission)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RenderedChunkToPlayer(benchmark::State& state) {
  CoordinatorHarness harness;
  harness.player.recordsPlayed = false;
  harness.coordinator->enqueueInternal(CoordinatorHarness::announcement("a"));
  const Bytes chunk = testing::pcmOf(2'400);
  for (auto _ : state) {
    harness.renderer.chunk(chunk);
  }
  if (!harness.coordinator->active() || harness.outcomeOf("a")) state.SkipWithError("the attempt ended");
}
BENCHMARK(BM_RenderedChunkToPlayer)->Unit(benchmark::kMicrosecond);

void BM_BaselineChunkToPlayerDirectly(benchmark::State& state) {
  testing::ScriptedPlayer player;
  player.recordsPlayed = false;
  const Bytes chunk = testing::pcmOf(2'400);
  for (auto _ : state) {
    benchmark::DoNotOptimize(player.play(chunk, std::string("a"), std::string("speech-dynamic:1")));
  }
}
BENCHMARK(BM_BaselineChunkToPlayerDirectly)->Unit(benchmark::kMicrosecond);

// What every admission must pay for first: the speakable form of the text (the speech safety gate).
void BM_SpeakableFormOfTheText(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(SpeechTextIdentity::normalized("The build finished.", "en"));
  }
}
BENCHMARK(BM_SpeakableFormOfTheText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
