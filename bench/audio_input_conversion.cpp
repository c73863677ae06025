// Conversion of microphone audio, 48 kHz stereo float in 20 ms buffers (960 frames), to the capture format (24 kHz
// mono signed 16-bit). Each iteration converts one second of audio (50 buffers), so every row's time is per second
// of audio and "per_buffer" is the time per 20 ms buffer.
// Ours: the streaming converter, prepared once, fed buffer by buffer (format check, lock, channel mean, resampling
// with kept history, peak, owned output bytes).
// Baselines: soxr's one-shot call at the same quality and sample types on the same buffers, after the same channel
// mean: once per buffer (what a converter without history would pay), and once over the whole second (the bare
// resampling cost with its set-up spread over 50 buffers, the floor any per-buffer path is measured against).
// A fourth row feeds one kept soxr stream directly, buffer by buffer, to split our own overhead from soxr's cost
// of being fed in small pieces.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/DynamicInputConverter.hpp"
#include "base/async/ManualExecutor.hpp"

namespace {

using namespace roridud;

constexpr std::uint32_t kConversionBenchFrames = 960;
constexpr std::size_t kConversionBenchBuffers = 50;
constexpr double kConversionBenchInputRate = 48'000;

AudioStreamFormat conversionBenchFormat() {
  AudioStreamFormat format;
  format.sampleRate = kConversionBenchInputRate;
  format.channelCount = 2;
  format.sampleFormat = AudioSampleFormat::float32;
  format.interleaved = true;
  return format;
}

// One second of speech-like audio: two tones that differ per channel, so the channel mean does real work.
std::vector<std::shared_ptr<AudioPCMBuffer>> conversionBenchSecond() {
  std::vector<std::shared_ptr<AudioPCMBuffer>> buffers;
  for (std::size_t index = 0; index < kConversionBenchBuffers; ++index) {
    auto buffer = AudioPCMBuffer::make(conversionBenchFormat(), kConversionBenchFrames);
    auto* samples = reinterpret_cast<float*>(buffer->mutablePlane(0).data());
    for (std::uint32_t frame = 0; frame < kConversionBenchFrames; ++frame) {
      const double t = static_cast<double>(index * kConversionBenchFrames + frame) / kConversionBenchInputRate;
      samples[frame * 2] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220 * t));
      samples[frame * 2 + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1'700 * t));
    }
    buffer->setFrameLength(kConversionBenchFrames);
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

// The same channel mean the converter applies, written plainly.
void conversionBenchMono(const AudioPCMBuffer& buffer, float* mono) {
  const auto* samples = reinterpret_cast<const float*>(buffer.plane(0).data());
  for (std::uint32_t frame = 0; frame < kConversionBenchFrames; ++frame) {
    mono[frame] = (samples[frame * 2] + samples[frame * 2 + 1]) * 0.5F;
  }
}

soxr_io_spec_t conversionBenchIOSpec() {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  return io;
}

void conversionBenchReport(benchmark::State& state, std::size_t outputFrames) {
  const auto iterations = static_cast<double>(state.iterations());
  // About 24 000 frames a second come out; fewer means the path dropped or lost audio.
  if (iterations > 0 && static_cast<double>(outputFrames) / iterations < 23'000) {
    state.SkipWithError("too little output");
  }
  state.counters["per_buffer"] = benchmark::Counter(static_cast<double>(kConversionBenchBuffers),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
  state.counters["out_frames_per_s"] = static_cast<double>(outputFrames) / iterations;
}

void BM_DynamicInputConverter(benchmark::State& state) {
  ManualExecutor buildQueue;
  const auto buffers = conversionBenchSecond();
  const auto converter = DynamicInputConverter::make(buildQueue);
  if (!converter->prepare(*buffers.front())) {
    state.SkipWithError("prepare failed");
    return;
  }
  std::size_t outputFrames = 0;
  for (auto _ : state) {
    for (const auto& buffer : buffers) {
      auto result = converter->convert(*buffer);
      if (auto* converted = std::get_if<DynamicInputConverter::Converted>(&result)) {
        outputFrames += converted->pcm16.size() / 2;
        benchmark::DoNotOptimize(converted->pcm16.data());
      } else if (std::holds_alternative<DynamicInputConverter::Failed>(result)) {
        state.SkipWithError("conversion failed");
        return;
      }
    }
  }
  conversionBenchReport(state, outputFrames);
}
BENCHMARK(BM_DynamicInputConverter);

void BM_SoxrOneshotPerBuffer(benchmark::State& state) {
  const auto buffers = conversionBenchSecond();
  const soxr_io_spec_t io = conversionBenchIOSpec();
  std::vector<float> mono(kConversionBenchFrames);
  std::vector<std::int16_t> output(kConversionBenchFrames);
  std::size_t outputFrames = 0;
  for (auto _ : state) {
    for (const auto& buffer : buffers) {
      conversionBenchMono(*buffer, mono.data());
      std::size_t produced = 0;
      const soxr_error_t error =
          soxr_oneshot(kConversionBenchInputRate, DynamicInputConverter::kOutputSampleRate, 1, mono.data(),
                       mono.size(), nullptr, output.data(), output.size(), &produced, &io, nullptr, nullptr);
      if (error != nullptr) {
        state.SkipWithError(error);
        return;
      }
      outputFrames += produced;
      benchmark::DoNotOptimize(output.data());
    }
  }
  conversionBenchReport(state, outputFrames);
}
BENCHMARK(BM_SoxrOneshotPerBuffer);

void BM_SoxrOneshotWholeSecond(benchmark::State& state) {
  const auto buffers = conversionBenchSecond();
  const soxr_io_spec_t io = conversionBenchIOSpec();
  std::vector<float> mono(kConversionBenchFrames * kConversionBenchBuffers);
  std::vector<std::int16_t> output(mono.size());
  std::size_t outputFrames = 0;
  for (auto _ : state) {
    for (std::size_t index = 0; index < buffers.size(); ++index) {
      conversionBenchMono(*buffers[index], mono.data() + index * kConversionBenchFrames);
    }
    std::size_t produced = 0;
    const soxr_error_t error =
        soxr_oneshot(kConversionBenchInputRate, DynamicInputConverter::kOutputSampleRate, 1, mono.data(), mono.size(),
                     nullptr, output.data(), output.size(), &produced, &io, nullptr, nullptr);
    if (error != nullptr) {
      state.SkipWithError(error);
      return;
    }
    outputFrames += produced;
    benchmark::DoNotOptimize(output.data());
  }
  conversionBenchReport(state, outputFrames);
}
BENCHMARK(BM_SoxrOneshotWholeSecond);

void BM_SoxrStreamPerBuffer(benchmark::State& state) {
  const auto buffers = conversionBenchSecond();
  const soxr_io_spec_t io = conversionBenchIOSpec();
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(kConversionBenchInputRate, DynamicInputConverter::kOutputSampleRate, 1, &error, &io,
                                 nullptr, nullptr);
  if (error != nullptr || resampler == nullptr) {
    state.SkipWithError("soxr_create failed");
    return;
  }
  std::vector<float> mono(kConversionBenchFrames);
  std::vector<std::int16_t> output(kConversionBenchFrames);
  std::size_t outputFrames = 0;
  for (auto _ : state) {
    for (const auto& buffer : buffers) {
      conversionBenchMono(*buffer, mono.data());
      std::size_t produced = 0;
      error = soxr_process(resampler, mono.data(), mono.size(), nullptr, output.data(), output.size(), &produced);
      if (error != nullptr) break;
      outputFrames += produced;
      benchmark::DoNotOptimize(output.data());
    }
    if (error != nullptr) break;
  }
  soxr_delete(resampler);
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  conversionBenchReport(state, outputFrames);
}
BENCHMARK(BM_SoxrStreamPerBuffer);

}  // namespace

BENCHMARK_MAIN();
