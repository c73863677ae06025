// Key press to first delivered chunk: the engine's own time from `startCaptureAsync` until the application's chunk
// callback receives the first converted PCM, with the scripted device at zero latency (its two startup buffers are
// already there when asked for, and its 120 ms stability period is virtual time, which costs nothing). Executors
// and the clock are manual, so the figure is CPU time of our path alone: the authorization, both lane phases, the
// device's startup gate, conversion, the commit and the startup flush.
// Baselines in the same run: the capture lane alone going through the same two phases with the same device (what
// the engine adds is the difference), and the bare conversion of the same two buffers by a fresh converter (the
// floor of any path that delivers converted PCM).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include "audio/AudioCaptureControlLane.hpp"
#include "audio/DynamicInputConverter.hpp"
#include "audio/VoiceEngine.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "platform/sim/ScriptedAudioCaptureBackend.hpp"

namespace {

using namespace roridud;
using namespace std::chrono_literals;

constexpr std::uint32_t kFirstChunkBenchFrames = 960;

TimedAudioCaptureBuffer firstChunkBenchBuffer(std::uint64_t index, std::chrono::nanoseconds start) {
  const AudioStreamFormat format{48'000, 2, AudioSampleFormat::float32, false};
  auto buffer = AudioPCMBuffer::make(format, kFirstChunkBenchFrames);
  buffer->setFrameLength(kFirstChunkBenchFrames);
  for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
    auto* samples = reinterpret_cast<float*>(buffer->mutablePlane(plane).data());
    for (std::uint32_t frame = 0; frame < kFirstChunkBenchFrames; ++frame) {
      const double t = static_cast<double>(index * kFirstChunkBenchFrames + frame) / 48'000;
      samples[frame] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t));
    }
  }
  const auto begin = static_cast<std::uint64_t>(start.count());
  return {std::move(buffer), MonotonicPCMSampleInterval{begin, begin + 20'000'000}};
}

struct FirstChunkBenchRig {
  ManualClock clock;
  ManualExecutor main, laneQueue, timeouts, builds, synthetic, drainWaits;
  std::shared_ptr<ScriptedAudioCaptureBackend> backend = std::make_shared<ScriptedAudioCaptureBackend>(clock);
  TimedAudioCaptureBuffer startup[2] = {firstChunkBenchBuffer(0, clock.uptime()),
                                        firstChunkBenchBuffer(1, clock.uptime() + 20ms)};

  void runAll() {
    while (laneQueue.runUntilIdle() + timeouts.runUntilIdle() + builds.runUntilIdle() + synthetic.runUntilIdle() +
               drainWaits.runUntilIdle() + main.runUntilIdle() >
           0) {
    }
  }
  // The device at zero latency: its startup buffers arrive at once and its stability period passes at once.
  void deviceBecomesStable() {
    backend->deliverCallback(startup[0]);
    backend->deliverCallback(startup[1]);
    runAll();
    clock.advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
    runAll();
  }
  // Lets retired graphs be released, so that iterations do not pile them up.
  void settle() {
    clock.advance(AudioCaptureControlLane::kRetiredCandidateReapDelay);
    runAll();
  }
};

void BM_EngineKeyPressToFirstChunk(benchmark::State& state) {
  FirstChunkBenchRig rig;
  auto engine = VoiceEngine::make(VoiceEngine::kApplicationCaptureByteLimit, rig.backend,
                                  {rig.clock, rig.main, rig.laneQueue, rig.timeouts, rig.builds, rig.synthetic,
                                   rig.drainWaits, nullptr});
  bool firstChunk = false;
  engine->onChunkWithMetadata = [&](ByteView, const CapturedPCMMetadata&) { firstChunk = true; };
  for (auto _ : state) {
    firstChunk = false;
    const auto began = std::chrono::steady_clock::now();
    engine->startCaptureAsync([](VoiceEngine::CaptureStartResult) {});
    rig.runAll();
    rig.deviceBecomesStable();
    const auto elapsed = std::chrono::steady_clock::now() - began;
    if (!firstChunk) state.SkipWithError("no chunk was delivered");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    engine->stopCaptureAsync(std::nullopt, [](VoiceEngine::CaptureStopReceipt) {});
    rig.runAll();
    rig.settle();
  }
}
BENCHMARK(BM_EngineKeyPressToFirstChunk)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_LaneAloneToFirstBuffer(benchmark::State& state) {
  FirstChunkBenchRig rig;
  auto lane = AudioCaptureControlLane::make(rig.backend, rig.laneQueue, rig.timeouts, rig.clock,
                                            [&](Job job) { rig.main.post(std::move(job)); });
  bool firstBuffer = false;
  for (auto _ : state) {
    firstBuffer = false;
    const auto began = std::chrono::steady_clock::now();
    auto authorization = std::make_shared<AudioCaptureStartupAuthorization>(Uuid::random(), [] { return true; });
    std::optional<AudioCaptureControlLane::Token> started;
    lane->start(
        AudioCaptureControlLane::kEngineHardTimeout, authorization,
        [&](const TimedAudioCaptureBuffer&) { firstBuffer = true; },
        [&](AudioCaptureControlLane::StartResult result) { started = result.token; });
    rig.runAll();
    rig.deviceBecomesStable();
    if (started) {
      lane->activateDelivery(
          *started, authorization, [](const AudioPCMBuffer&) { return true; },
          AudioCaptureControlLane::kEngineActivationTimeout, [](bool) {});
      rig.runAll();
    }
    const auto elapsed = std::chrono::steady_clock::now() - began;
    if (!firstBuffer) state.SkipWithError("no buffer was delivered");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    lane->stop([](AudioCaptureControlLane::StopResult) {});
    rig.runAll();
    rig.settle();
  }
}
BENCHMARK(BM_LaneAloneToFirstBuffer)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ConversionOfTheStartupBuffers(benchmark::State& state) {
  FirstChunkBenchRig rig;
  for (auto _ : state) {
    auto converter = DynamicInputConverter::make(rig.builds);
    benchmark::DoNotOptimize(converter->prepare(*rig.startup[0].buffer));
    for (const auto& timed : rig.startup) {
      auto result = converter->convert(*timed.buffer);
      benchmark::DoNotOptimize(result);
    }
  }
}
BENCHMARK(BM_ConversionOfTheStartupBuffers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
