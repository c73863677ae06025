// The hand-over of one 20 ms chunk of captured PCM (960 bytes of 24 kHz mono 16-bit) from the audio thread to the
// main thread: our path admits it under the privacy fence, stamps it into the capture buffer and queues it, then
// the drain takes it and claims its bytes; the baseline pushes a copy of the same bytes onto a mutex-protected
// deque and pops it (and, as a second baseline, also keeps every byte as the capture buffer must). "tap_allocs"
// counts the heap allocations of the producer's side per chunk (ours must be 0), "drain_allocs" the consumer's.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

#include "HeapAllocationCounter.hpp"
#include "audio/CapturePCMIngressQueue.hpp"
#include "foundation/PrivacyEffectFence.hpp"


namespace {

using namespace roridud;

// Per-chunk allocation counts of each side, and the bytes handed over.
struct HandOverTally {
  std::uint64_t tapAllocations = 0, drainAllocations = 0, chunks = 0, forwarded = 0;

  void report(benchmark::State& state, std::size_t chunkBytes) const {
    if (forwarded != chunks * chunkBytes) state.SkipWithError("a chunk was lost");
    state.counters["tap_allocs"] = static_cast<double>(tapAllocations) / static_cast<double>(chunks);
    state.counters["drain_allocs"] = static_cast<double>(drainAllocations) / static_cast<double>(chunks);
    state.SetBytesProcessed(static_cast<std::int64_t>(chunks * chunkBytes));
  }
};

constexpr std::size_t kChunkBytes = 960;

Bytes chunkBytes() {
  Bytes bytes(kChunkBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  return bytes;
}

// range(0) = 1: the consumer also claims the chunk's bytes from the capture buffer (an owned copy to send), as
// the application does; 0: it reads them in place.
void BM_IngressHandOver(benchmark::State& state) {
  const bool claim = state.range(0) != 0;
  PrivacyEffectFence fence;
  CaptureAudioBuffer buffer;
  CapturePCMIngressQueue queue(96, 48'000);
  const Bytes chunk = chunkBytes();
  CapturedPCMMetadata metadata;
  metadata.captureGeneration = 1;
  metadata.ownerGeneration = 1;
  const auto permit = *fence.currentPermit();
  auto open = [&] { queue.authorize({1, 1}, buffer.begin(), permit); };
  open();
  constexpr std::size_t kChunksPerGeneration = CaptureAudioBuffer::kDefaultMaximumBytes / kChunkBytes;
  std::size_t sinceOpen = 0;
  HandOverTally tally;
  for (auto _ : state) {
    if (++sinceOpen == kChunksPerGeneration) {
      sinceOpen = 0;
      state.PauseTiming();
      buffer.cancel(std::nullopt);
      open();
      state.ResumeTiming();
    }
    const auto beforeTap = bench::heapAllocationCount();
    const auto result = queue.enqueue(chunk, metadata, fence, buffer);
    const auto afterTap = bench::heapAllocationCount();
    benchmark::DoNotOptimize(result);
    do {
      const auto batch = queue.takeEvents();
      for (const auto& event : batch.events()) {
        const auto* audio = std::get_if<CapturePCMIngressQueue::AudioItem>(&event);
        if (audio == nullptr || !queue.isDrainable(audio->authorizationID)) continue;
        if (claim) {
          if (auto bytes = buffer.claim(*audio->receipt)) tally.forwarded += bytes->size();
        } else {
          benchmark::DoNotOptimize(audio->data.data());
          tally.forwarded += audio->data.size();
        }
      }
    } while (!queue.finishDrainIfEmpty());
    tally.drainAllocations += bench::heapAllocationCount() - afterTap;
    tally.tapAllocations += afterTap - beforeTap;
    ++tally.chunks;
  }
  tally.report(state, kChunkBytes);
}
BENCHMARK(BM_IngressHandOver)->ArgName("claim")->Arg(0)->Arg(1);

// range(0) = 1: the producer also keeps every byte in a plain vector reserved for 300 s of audio, as the capture
// buffer does (the retention our path cannot skip: the bytes must stay claimable for the whole utterance).
void BM_BareDequeHandOver(benchmark::State& state) {
  const bool keep = state.range(0) != 0;
  std::mutex mutex;
  std::deque<Bytes> deque;
  Bytes kept;
  if (keep) kept.reserve(CaptureAudioBuffer::kDefaultMaximumBytes);
  const Bytes chunk = chunkBytes();
  HandOverTally tally;
  for (auto _ : state) {
    const auto beforeTap = bench::heapAllocationCount();
    {
      std::lock_guard guard(mutex);
      deque.emplace_back(chunk.begin(), chunk.end());
      if (keep) {
        if (kept.size() + kChunkBytes > CaptureAudioBuffer::kDefaultMaximumBytes) kept.clear();
        kept.insert(kept.end(), chunk.begin(), chunk.end());
      }
    }
    const auto afterTap = bench::heapAllocationCount();
    Bytes taken;
    {
      std::lock_guard guard(mutex);
      taken = std::move(deque.front());
      deque.pop_front();
    }
    tally.forwarded += taken.size();
    benchmark::DoNotOptimize(taken.data());
    tally.drainAllocations += bench::heapAllocationCount() - afterTap;
    tally.tapAllocations += afterTap - beforeTap;
    ++tally.chunks;
  }
  tally.report(state, kChunkBytes);
}
BENCHMARK(BM_BareDequeHandOver)->ArgName("keep")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
