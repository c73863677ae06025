// Key press to microphone running, with the scripted microphone answering at once: the controller's own time
// from the accepted press to the capture authorized for its turn (the microphone start, the turn, the ledger,
// the ingress authorization, the timers), against the bare scripted start round trip it contains.
#include <benchmark/benchmark.h>

#include "../tests/dictation/support/DictationHarness.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"

namespace {

using namespace roridud;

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
    controller.settleSessionTurn(*controller.activeSessionTurn(), SessionTurnSettlementGate::Outcome::aborted, true,
                                 std::nullopt);
    controller.handlePhysicalFnRelease(at + 1, ModifierFlagsInterpreter::ReleaseOrigin::physical, world.permit());
    main.runUntilIdle();
    world.logs.clear();
    at += 2;
    state.ResumeTiming();
  }
}
BENCHMARK(keyPressToMicrophoneRunning);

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
