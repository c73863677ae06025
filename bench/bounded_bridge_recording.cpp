// The recording bridge over the real runtime, reducer, host, effect adapter and encrypted segment store, with
// application ports that answer at once.
// - Five minutes of voiced audio through the bridge: 3,000 voiced 100 ms chunks, then the checkpoint that seals
//   the segment's 9,600,000 bytes of 16 kHz 16-bit PCM, stages them, persists them on an ext4 folder (AES-256-GCM,
//   fsync, read-back proof) and rotates capture. The "x_realtime" counter is seconds of audio per second of wall
//   time.
// - A checkpoint's own time: a checkpoint of a 100 ms segment through the bridge, against the store's stage and
//   persist of the same segment alone, both on tmpfs so that no disk flush hides the difference (the bridge's own
//   time: identity draw, seal request and contract check, two runtime transactions with the reducer, the
//   durability proof check, the rotation, settlement and snapshot), and that difference measured iteration by
//   iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/SymmetricKey.hpp"
#include "bounded/bridge/BoundedRecordingAppBridge.hpp"
#include "bounded/store/BoundedRecordingEncryptedSegmentStore.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"

namespace {

using namespace roridud;
using namespace roridud::BoundedSessionArbiter;

constexpr std::size_t fiveMinutesAt16kHz = 5 * 60 * 16'000 * 2;
constexpr std::size_t tenthOfASecondAt16kHz = 16'000 * 2 / 10;

class BenchKey final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x42)); }
};

std::filesystem::path diskFolder() {
  return std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/var/tmp") / ".cache" /
         ("roridud-bench-recording-" + std::to_string(::getpid()));
}

std::filesystem::path memoryFolder() {
  const std::filesystem::path shm = "/dev/shm";
  return (std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path()) /
         ("roridud-bench-recording-" + std::to_string(::getpid()));
}

Bytes pcmOf(std::size_t size) {
  Bytes pcm(size);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return pcm;
}

// Ports that start capture with a readiness, seal with the given PCM and accept everything else.
BoundedRecordingAppPorts answeringPorts(std::shared_ptr<const Bytes> pcm) {
  auto nanoseconds = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto readiness = std::make_shared<std::optional<BoundedRecordingCaptureReadiness>>();
  BoundedRecordingAppPorts ports;
  ports.apply = [nanoseconds, readiness](const BoundedRecordingAppEffectRequest& request) {
    BoundedRecordingAppEffectReceipt receipt{request.applicationID, request.authorityGeneration, request.effect,
                                             "app-1", std::nullopt};
    const auto target = captureTargetOf(request.effect);
    if (target) {
      receipt.captureReadiness = BoundedRecordingCaptureReadiness{*target, ++*nanoseconds, "device-1", "capture-1"};
      *readiness = receipt.captureReadiness;
    }
    return std::optional(receipt);
  };
  ports.sealCapture = [nanoseconds, readiness, pcm](const BoundedRecordingCaptureSealRequest& request) {
    const bool stop = request.purpose == BoundedRecordingCaptureSealPurpose::pauseOrCloseout;
    const std::uint64_t drained = ++*nanoseconds;
    return std::optional(BoundedRecordingCaptureSealReceipt{
        request.applicationID, request.authorityGeneration, request.segment, request.purpose,
        stop ? BoundedRecordingCaptureSealBoundary::physicalStopAndCallbackDrain
             : BoundedRecordingCaptureSealBoundary::checkpointContinuation,
        (*readiness)->receiptID, ++*nanoseconds, stop ? std::optional(drained) : std::nullopt, "device-1", "seal-1",
        *pcm});
  };
  ports.submitGatewaySTT = [](const BoundedRecordingGatewaySTTRequest&) {
    return std::optional<BoundedRecordingGatewaySTTReceipt>();
  };
  ports.submitAnalysis = [](const BoundedRecordingAnalysisSubmissionRequest&) {
    return std::optional<BoundedRecordingAnalysisSubmissionReceipt>();
  };
  ports.bestEffortRevoke = [](const BoundedRecordingSegmentHandle&) {};
  return ports;
}

// One bridge recording segment after segment; a new recording (and bridge) when the three-hour limit ends one.
struct RecordingLoop {
  std::filesystem::path folder;
  BenchKey key;
  std::unique_ptr<BoundedRecordingEncryptedSegmentStore> store;
  std::shared_ptr<std::atomic<std::uint64_t>> ms = std::make_shared<std::atomic<std::uint64_t>>(1'000);
  std::shared_ptr<const Bytes> pcm;
  std::unique_ptr<BoundedRecordingAppBridge> bridge;
  std::uint64_t source = 0;

  RecordingLoop(std::filesystem::path where, std::size_t pcmBytes)
      : folder(std::move(where)),
        store(std::make_unique<BoundedRecordingEncryptedSegmentStore>("owner-1", folder, key)),
        pcm(std::make_shared<const Bytes>(pcmOf(pcmBytes))) {
    restart();
  }
  ~RecordingLoop() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  void restart() {
    State state;
    state.ownerID = OwnerID{"owner-1"};
    state.bootID = BootID{"boot-1"};
    state.authorityGeneration = 1;
    state.lastObservedAt = Instant{ms->load()};
    bridge = std::make_unique<BoundedRecordingAppBridge>(state, answeringPorts(pcm), *store,
                                                         BoundedRecordingIdentitySource::random(),
                                                         BoundedSessionArbiterClock{[ms = ms] { return Instant{ms->load()}; }});
    (void)bridge->startRecording({Uuid::random(), ++source, "result", 1});
  }
  // The current segment, starting a new recording when the last one ended.
  BoundedRecordingSegmentHandle current() {
    auto segment = bridge->snapshot().currentSegment;
    if (!segment || segment->ordinal >= 35) {
      restart();
      segment = bridge->snapshot().currentSegment;
    }
    return *segment;
  }
  void dropFiles() {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
  }
};

void voicedAudioThroughTheBridge(benchmark::State& state) {
  RecordingLoop loop(diskFolder(), fiveMinutesAt16kHz);
  for (auto _ : state) {
    state.PauseTiming();
    const auto segment = loop.current();
    state.ResumeTiming();
    for (int chunk = 0; chunk < 3'000; ++chunk) {
      loop.ms->fetch_add(100);
      if (loop.bridge->noteVoicedAudio(segment).failure) state.SkipWithError("voiced audio refused");
    }
    const auto checkpoint = loop.bridge->checkpointNow(segment);
    if (checkpoint.failure || !checkpoint.startedSegment) state.SkipWithError("checkpoint failed");
    state.PauseTiming();
    loop.dropFiles();
    state.ResumeTiming();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fiveMinutesAt16kHz));
}

void checkpointThroughTheBridge(benchmark::State& state) {
  RecordingLoop loop(memoryFolder(), tenthOfASecondAt16kHz);
  std::size_t segments = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto segment = loop.current();
    (void)loop.bridge->noteVoicedAudio(segment);
    if (++segments % 256 == 0) loop.dropFiles();
    state.ResumeTiming();
    const auto checkpoint = loop.bridge->checkpointNow(segment);
    if (checkpoint.failure || !checkpoint.startedSegment) state.SkipWithError("checkpoint failed");
  }
}

// The checkpoint's own time as one figure: each iteration times a checkpoint through the bridge and then the store's
// stage and persist of an equal segment of its own, and counts the difference.
void checkpointOwnTime(benchmark::State& state) {
  RecordingLoop loop(memoryFolder(), tenthOfASecondAt16kHz);
  std::size_t segments = 0;
  for (auto _ : state) {
    const auto segment = loop.current();
    (void)loop.bridge->noteVoicedAudio(segment);
    if (++segments % 256 == 0) loop.dropFiles();
    const RecordingSegment alone{SessionID{Uuid::random().lowercaseString()},
                                 SegmentID{Uuid::random().lowercaseString()}, 0, 1};
    const auto started = std::chrono::steady_clock::now();
    const auto checkpoint = loop.bridge->checkpointNow(segment);
    const auto checkpointed = std::chrono::steady_clock::now();
    loop.store->stage(*loop.pcm, alone);
    benchmark::DoNotOptimize(loop.store->persist({Uuid::random(), 1, alone}));
    const auto stored = std::chrono::steady_clock::now();
    if (checkpoint.failure || !checkpoint.startedSegment) state.SkipWithError("checkpoint failed");
    const std::chrono::duration<double> own = (checkpointed - started) - (stored - checkpointed);
    state.SetIterationTime(std::max(own.count(), 0.0));
  }
}

// The store's part of the checkpoint above, alone: stage and persist of the same segment.
void storeSealOfTheSameSegment(benchmark::State& state) {
  const auto folder = memoryFolder();
  BenchKey key;
  {
    BoundedRecordingEncryptedSegmentStore store("owner-1", folder, key);
    const Bytes pcm = pcmOf(tenthOfASecondAt16kHz);
    std::uint32_t ordinal = 0;
    for (auto _ : state) {
      const RecordingSegment segment{SessionID{Uuid::random().lowercaseString()},
                                     SegmentID{Uuid::random().lowercaseString()}, ordinal++, 1};
      store.stage(pcm, segment);
      benchmark::DoNotOptimize(store.persist({Uuid::random(), 1, segment}));
      if (ordinal % 256 == 0) {
        state.PauseTiming();
        for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
        state.ResumeTiming();
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

BENCHMARK(voicedAudioThroughTheBridge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(checkpointThroughTheBridge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(storeSealOfTheSameSegment)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(checkpointOwnTime)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
