// Encoding one second of captured audio (48,000 bytes) as a Turn Protocol v2 frame, against a plain copy of
// the payload into a buffer of the frame's size (what the frame costs beyond the copy is its CRC-32), and the
// frame's CRC-32 beside zlib's `crc32` called on the same bytes (the goal: under 10 us a second of audio).
#include <zlib.h>

#include <benchmark/benchmark.h>

#include "gateway/TurnAudioFrame.hpp"

namespace {

using namespace roridud;

constexpr std::size_t oneSecondOfAudio = 48'000;

Bytes syntheticAudio() {
  Bytes pcm(oneSecondOfAudio);
  std::uint32_t state = 0x2545F491u;
  for (auto& byte : pcm) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return pcm;
}

const TurnReference turn{*Uuid::parse("5f1c2b7e-3a4d-4e8f-9b0a-1c2d3e4f5a6b"), 3, TurnMode::dictate};

void encodeFrame(benchmark::State& state) {
  const Bytes pcm = syntheticAudio();
  std::uint32_t sequence = 0;
  for (auto _ : state) {
    Bytes frame = TurnAudioFrame::encode(pcm, turn, sequence++, TurnAudioFrame::audioFrameType, 0);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * oneSecondOfAudio));
  // Seconds of audio encoded per second of work.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(encodeFrame);

void crc32Only(benchmark::State& state) {
  const Bytes pcm = syntheticAudio();
  for (auto _ : state) benchmark::DoNotOptimize(TurnAudioFrame::crc32(pcm));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * oneSecondOfAudio));
}
BENCHMARK(crc32Only);

void zlibCrc32Baseline(benchmark::State& state) {
  const Bytes pcm = syntheticAudio();
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0L, pcm.data(), static_cast<uInt>(pcm.size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * oneSecondOfAudio));
}
BENCHMARK(zlibCrc32Baseline);

void copyPayloadBaseline(benchmark::State& state) {
  const Bytes pcm = syntheticAudio();
  for (auto _ : state) {
    Bytes frame;
    frame.reserve(TurnAudioFrame::headerBytes + pcm.size());
    frame.resize(TurnAudioFrame::headerBytes);
    frame.insert(frame.end(), pcm.begin(), pcm.end());
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * oneSecondOfAudio));
}
BENCHMARK(copyPayloadBaseline);

}  // namespace

BENCHMARK_MAIN();
