// A spoken "stop" while an answer is being heard, to the player's mute receipt: measured from the moment the turn's
// control plan arrives (the orchestrator's run starts with the authoritative transcript "stop speaking") to the
// physical receipt of the stop, through the closure adapter, the effect authority and the application's host
// controls on the speech's main queue; speech plays from the text-to-speech double into a null sink of a private
// PulseAudio daemon. Baseline: the speech coordinator's explicit stop of the same playback, called directly.
// Manual time; median, 90th percentile and worst case as counters. Skipped when no PulseAudio daemon can start.
#include <benchmark/benchmark.h>

#include <future>

#include "LatencyDistribution.hpp"
#include "hostcontrol_real/RealHostControl.hpp"

namespace {

using namespace roridud;
using roridud::bench::reportDistribution;
using Milliseconds = std::chrono::duration<double, std::milli>;

bool startHeard(testing::SpeechControlRig& rig) {
  rig.speech.main.sync([&] {
    rig.receipts.clear();
    rig.speech.coordinator->startNextIfNeeded();
  });
  rig.speech.start("The build finished and every test passed on the first try.");
  return rig.speech.waitUntilHeard();
}

void spokenStopToMuteReceipt(benchmark::State& state) {
  if (testing::sinkDaemon().server().empty()) return state.SkipWithError("no PulseAudio daemon could start");
  testing::SpeechControlRig rig;
  std::vector<double> samples;
  for (auto _ : state) {
    if (!startHeard(rig)) return state.SkipWithError("the speech was never heard");
    const auto from = std::chrono::steady_clock::now();
    const auto outcome = rig.spoken.speak("stop speaking");
    if (!outcome || !std::holds_alternative<VoiceTurnTerminalOutcome::ControlApplied>(outcome->value)) {
      return state.SkipWithError("the stop was not applied");
    }
    const auto [receipts, at] = rig.speech.main.sync([&] { return std::pair(rig.receipts, rig.lastReceiptAt); });
    if (receipts.size() != 1 || receipts.front().kind != AudioPolicyTransitionReceipt::Kind::muted) {
      return state.SkipWithError("the stop had no mute receipt");
    }
    const double elapsed = Milliseconds(at - from).count();
    state.SetIterationTime(elapsed / 1000);
    samples.push_back(elapsed);
  }
  reportDistribution(state, std::move(samples));
}
BENCHMARK(spokenStopToMuteReceipt)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void baselineCoordinatorExplicitStop(benchmark::State& state) {
  if (testing::sinkDaemon().server().empty()) return state.SkipWithError("no PulseAudio daemon could start");
  testing::SpeechControlRig rig;
  std::vector<double> samples;
  for (auto _ : state) {
    if (!startHeard(rig)) return state.SkipWithError("the speech was never heard");
    std::promise<std::pair<double, bool>> done;
    rig.speech.main.post([&] {
      const auto from = std::chrono::steady_clock::now();
      rig.speech.coordinator->interruptForExplicitStop([&done, from](AudioPolicyTransitionReceipt receipt) {
        done.set_value({Milliseconds(std::chrono::steady_clock::now() - from).count(),
                        receipt.kind == AudioPolicyTransitionReceipt::Kind::muted});
      });
    });
    const auto [elapsed, muted] = done.get_future().get();
    if (!muted) return state.SkipWithError("the stop had no mute receipt");
    state.SetIterationTime(elapsed / 1000);
    samples.push_back(elapsed);
  }
  reportDistribution(state, std::move(samples));
}
BENCHMARK(baselineCoordinatorExplicitStop)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
