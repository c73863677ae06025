// A dictation start while speech is being heard: `suspendForCapture` on the coordinator's main executor to its
// completion with PulseAudio's mute receipt, the speech playing from the text-to-speech double into a null sink of
// a private daemon. Baseline: the voice engine's own physical stop of the same kind of playback, without the
// coordinator (its queue settlement, ledger and shared stop). Manual time; median, 90th percentile and worst case
// as counters. Skipped when no PulseAudio daemon can start.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>

#include "../tests/speechout/RealSpeechOutput.hpp"
#include "LatencyDistribution.hpp"

namespace {

using namespace roridud;
using roridud::bench::reportDistribution;
using Milliseconds = std::chrono::duration<double, std::milli>;

std::uint64_t suspendBenchNow() { return static_cast<std::uint64_t>(SystemClock::shared().uptime().count()); }

void suspendForCaptureToMuteReceipt(benchmark::State& state) {
  if (testing::sinkDaemon().server().empty()) return state.SkipWithError("no PulseAudio daemon could start");
  testing::RealSpeech speech("none", 30);
  std::vector<double> samples;
  for (auto _ : state) {
    speech.main.sync([&] {
      speech.coordinator->setOutputSuspendedForCapture(false);
      speech.coordinator->startNextIfNeeded();
    });
    speech.start("The build finished.");
    if (!speech.waitUntilHeard()) return state.SkipWithError("the speech was never heard");
    std::promise<std::pair<double, bool>> done;
    speech.main.post([&] {
      const auto from = std::chrono::steady_clock::now();
      speech.coordinator->suspendForCapture(suspendBenchNow(), [&done, from](std::optional<std::uint64_t> at) {
        done.set_value({Milliseconds(std::chrono::steady_clock::now() - from).count(), at.has_value()});
      });
    });
    const auto [elapsed, muted] = done.get_future().get();
    if (!muted) return state.SkipWithError("the stop had no mute receipt");
    state.SetIterationTime(elapsed / 1000);
    samples.push_back(elapsed);
  }
  reportDistribution(state, std::move(samples));
}
BENCHMARK(suspendForCaptureToMuteReceipt)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void baselineVoiceEngineStopOfPlayback(benchmark::State& state) {
  if (testing::sinkDaemon().server().empty()) return state.SkipWithError("no PulseAudio daemon could start");
  testing::RealSpeech speech("none");
  const Bytes sound = testing::pcmOf(240'000);  // ten seconds
  std::vector<double> samples;
  int round = 0;
  for (auto _ : state) {
    const std::string receipt = "bench:" + std::to_string(++round);
    if (!speech.main.sync([&] { return speech.engine->play(sound, "bench", receipt); })) {
      return state.SkipWithError("the engine refused the sound");
    }
    // Heard, as far as the engine knows: its playback generation carries the receipt.
    while (speech.main.sync([&] { return speech.engine->currentPlayback().sampleReceiptID != receipt; })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::promise<std::pair<double, bool>> done;
    speech.main.post([&] {
      const auto from = std::chrono::steady_clock::now();
      speech.engine->stopPlayback([&done, from](std::optional<PlaybackMuteReceipt> mute) {
        done.set_value({Milliseconds(std::chrono::steady_clock::now() - from).count(), mute.has_value()});
      });
    });
    const auto [elapsed, muted] = done.get_future().get();
    if (!muted) return state.SkipWithError("the stop had no mute receipt");
    state.SetIterationTime(elapsed / 1000);
    samples.push_back(elapsed);
  }
  reportDistribution(state, std::move(samples));
}
BENCHMARK(baselineVoiceEngineStopOfPlayback)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
