// The application's side of a bounded recording over the real bridge, runtime and encrypted segment store (on
// tmpfs), with the application around it scripted and answering at once (tests/bounded_app's host double).
// - From the key's admitted voice turn to a capturing microphone: staging, the bridge's start on its lane, the
//   runtime's present and start-capture effects hopping to main, the engine start answered on main, the binding
//   to the device, the start finalized and consumed. Reported as a latency distribution; the real engine's own
//   start is measured in the dictation start benchmark and is not part of this path.
// - What a seal costs the main thread: a five-minute checkpoint seal (14,400,000 bytes rotated out of the capture
//   buffer), and each main-thread slice of a pause seal of the same size (the stop, then the finish after the
//   drain). The bridge's staging, encryption and fsync run on the bridge's lane, not here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "LatencyDistribution.hpp"
#include "base/SymmetricKey.hpp"
#include "base/async/SerialQueue.hpp"
#include "bounded/app/BoundedRecordingAppController.hpp"
#include "bounded/bridge/BoundedRecordingAppBridge.hpp"
#include "bounded/store/BoundedRecordingEncryptedSegmentStore.hpp"
#include "bounded_app/RecordingHostDouble.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"

namespace {

using namespace roridud;
using Clock = std::chrono::steady_clock;

class BenchKey final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x42)); }
};

std::filesystem::path memoryFolder() {
  const std::filesystem::path shm = "/dev/shm";
  return (std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path()) /
         ("roridud-bench-bounded-app-" + std::to_string(::getpid()));
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct BenchRig {
  ManualExecutor main;
  testing::RecordingHostDouble host{main};
  BenchKey key;
  std::filesystem::path folder = memoryFolder();
  BoundedRecordingEncryptedSegmentStore store{"owner-bench", folder, key};
  SerialQueue lane{"bench-bounded-recording-lane"};
  std::shared_ptr<BoundedRecordingAppController> controller = BoundedRecordingAppController::make(host, main, lane);
  std::unique_ptr<BoundedRecordingAppBridge> bridge;
  std::uint64_t nextIdentity = 1;

  BenchRig() {
    BoundedSessionArbiter::State state;
    state.ownerID = BoundedSessionArbiter::OwnerID{"owner-bench"};
    state.bootID = BoundedSessionArbiter::BootID{"boot"};
    state.authorityGeneration = controller->authority();
    bridge = std::make_unique<BoundedRecordingAppBridge>(std::move(state), controller->ports(), store,
                                                         BoundedRecordingIdentitySource::random(),
                                                         BoundedSessionArbiterClock::continuous());
    controller->attachBridge(bridge.get());
  }
  ~BenchRig() {
    lane.sync([] {});
    std::filesystem::remove_all(folder);
  }
};

void BM_KeyToCapturingMicrophone(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    BenchRig rig;
    const auto start = Clock::now();
    rig.controller->startFromVoiceTurn(rig.host.turn, PrivacyEffectPermit{3}, "result-1");
    testing::pumpUntil(rig.main, [&] { return rig.controller->binding().has_value(); });
    samples.push_back(millisecondsSince(start));
    testing::pumpUntil(rig.main, [&] { return !rig.controller->startInFlight(); });
    if (rig.controller->phase() != BoundedRecordingBridgePhase::recording) state.SkipWithError("not recording");
  }
  bench::reportDistribution(state, samples);
}
BENCHMARK(BM_KeyToCapturingMicrophone)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SealMainThreadSlices(benchmark::State& state) {
  std::vector<double> checkpoint, pauseSlices;
  constexpr std::size_t fiveMinutes = 14'400'000;
  for (auto _ : state) {
    BenchRig rig;
    rig.controller->startFromVoiceTurn(rig.host.turn, PrivacyEffectPermit{3}, "result-1");
    testing::pumpUntil(rig.main, [&] { return !rig.controller->startInFlight(); });
    const auto segment = *rig.controller->segment();
    rig.host.capture(fiveMinutes);
    auto start = Clock::now();
    rig.controller->seal({segment.sessionID, segment.authorityGeneration, segment,
                          BoundedRecordingCaptureSealPurpose::checkpoint},
                         [](auto receipt) { benchmark::DoNotOptimize(receipt); });
    checkpoint.push_back(millisecondsSince(start));

    // A pause seal of a bound capture: the stop asked on main, then the finish once the stop answers.
    std::optional<BoundedRecordingAppEffectReceipt> rotated;
    BoundedRecordingSegmentHandle next = segment;
    next.segmentID = Uuid::random();
    next.ordinal += 1;
    rig.controller->applyEffect({Uuid::random(), segment.authorityGeneration,
                                 BoundedRecordingAppEffect::rotateCapture(segment, next)},
                                [&](auto receipt) { rotated = receipt; });
    rig.host.capture(fiveMinutes);
    bool answered = false;
    start = Clock::now();
    rig.controller->seal({Uuid::random(), next.authorityGeneration, next,
                          BoundedRecordingCaptureSealPurpose::pauseOrCloseout},
                         [&](auto receipt) {
                           answered = receipt.has_value();
                           benchmark::DoNotOptimize(receipt);
                         });
    pauseSlices.push_back(millisecondsSince(start));
    start = Clock::now();
    rig.main.runUntilIdle();
    pauseSlices.push_back(millisecondsSince(start));
    if (!rotated || !answered) state.SkipWithError("seal refused");
  }
  bench::reportDistribution(state, checkpoint, "checkpoint_");
  bench::reportDistribution(state, pauseSlices, "pause_slice_");
}
BENCHMARK(BM_SealMainThreadSlices)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
