// Key press to microphone running: the time from the accepted press to the capture authorized for its turn (the
// speech hold, the microphone start, the turn, the ledger, the ingress authorization, the timers).
//  - keyPressToMicrophoneRunning: the controller alone, over a scripted microphone port that answers at once;
//  - keyPressToMicrophoneRunningOnVoiceEngine: the controller over the real voice engine and its capture lane, on
//    the scripted audio backend whose device answers at zero latency (its two start-up buffers and its stability
//    wait pass on a manual clock, so only our own work is timed);
//  - scriptedStartRoundTrip: the baseline, one scripted start and its posted completion.
#include <benchmark/benchmark.h>

#include "../tests/audio/VoiceEngineTestSupport.hpp"
#include "../tests/dictation/support/DictationHarness.hpp"
#include "audio/VoiceEngine.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "dictation/VoiceEngineDictationAudio.hpp"
#include "platform/sim/ScriptedAudioCaptureBackend.hpp"

namespace {

using namespace roridud;

// Outside the timing: the turn aborted, the key released and everything that follows run.
template <class Run>
void endDictationTurn(fixtures::DictationWorld& world, double releasedAt, Run run) {
  auto& controller = *world.controller;
  controller.settleSessionTurn(*controller.activeSessionTurn(), SessionTurnSettlementGate::Outcome::aborted, true,
                               std::nullopt);
  controller.handlePhysicalFnRelease(releasedAt, ModifierFlagsInterpreter::ReleaseOrigin::physical, world.permit());
  run();
  world.logs.clear();
}

void keyPressToMicrophoneRunning(benchmark::State& state) {
  ManualExecutor main;
  ManualClock clock;
  fixtures::DictationWorld world(main, clock);
  auto& controller = *world.controller;
  double at = 1000;
  for (auto _ : state) {
    controller.handlePhysicalFnPress(at, world.permit());
    main.runUntilIdle();
    if (!controller.activeCapturePrivacyPermit()) {
      state.SkipWithError("the microphone did not start");
      return;
    }
    state.PauseTiming();
    endDictationTurn(world, at + 1, [&] { main.runUntilIdle(); });
    at += 2;
    state.ResumeTiming();
  }
}
BENCHMARK(keyPressToMicrophoneRunning);

void keyPressToMicrophoneRunningOnVoiceEngine(benchmark::State& state) {
  ManualClock clock;
  ManualExecutor main, lane, timeouts, builds, synthetic, drainWaits;
  const auto runAll = [&] {
    while (lane.runUntilIdle() + timeouts.runUntilIdle() + builds.runUntilIdle() + synthetic.runUntilIdle() +
               drainWaits.runUntilIdle() + main.runUntilIdle() >
           0) {
    }
  };
  auto backend = std::make_shared<ScriptedAudioCaptureBackend>(clock);
  VoiceEngine::Options options;
  options.stopDrainBound = std::chrono::milliseconds(20);
  auto voice = VoiceEngine::make(VoiceEngine::kApplicationCaptureByteLimit, backend,
                                 {clock, main, lane, timeouts, builds, synthetic, drainWaits, nullptr}, options);
  VoiceEngineDictationAudio engine(voice);
  fixtures::DictationWorld world(main, clock, &engine);
  voice->onChunkWithMetadata = [&](ByteView pcm, const CapturedPCMMetadata& metadata) {
    world.controller->onCapturedChunk(pcm, metadata);
  };
  auto& controller = *world.controller;
  std::uint64_t nextBuffer = 0;
  for (auto _ : state) {
    controller.handlePhysicalFnPress(static_cast<double>(clock.uptime().count()) / 1e9, world.permit());
    runAll();
    for (int i = 0; i < 2; ++i) {
      backend->deliverCallback(voice_engine_test::timedDeviceBuffer(nextBuffer++, clock.uptime()));
      clock.advance(voice_engine_test::kDeviceBufferDuration);
    }
    runAll();
    clock.advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
    runAll();
    if (!controller.activeCapturePrivacyPermit()) {
      state.SkipWithError("the microphone did not start");
      return;
    }
    state.PauseTiming();
    endDictationTurn(world, static_cast<double>(clock.uptime().count()) / 1e9, [&] {
      runAll();
      clock.advance(std::chrono::seconds(1));
      runAll();
    });
    state.ResumeTiming();
  }
}
BENCHMARK(keyPressToMicrophoneRunningOnVoiceEngine)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The baseline: one scripted start and its posted completion, nothing else.
void scriptedStartRoundTrip(benchmark::State& state) {
  ManualExecutor main;
  fixtures::ScriptedDictationEngine engine(main);
  bool started = false;
  for (auto _ : state) {
    engine.startCaptureAsync([&](DictationAudioEngine::CaptureStartResult) { started = true; });
    main.runUntilIdle();
    benchmark::DoNotOptimize(started);
    (void)engine.stopCapture();
  }
}
BENCHMARK(scriptedStartRoundTrip);

}  // namespace

BENCHMARK_MAIN();
