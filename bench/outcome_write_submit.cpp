// The main thread's share of an authorized write, from the insertion port's entry to the delivery lane's submit:
// the port's checks, the ledger's insertion mark, the durable preparation, the posted delivery and its re-checks,
// and the lane's admission (the injection itself runs on the lane's queue and is not counted). The durable
// bracket's own store writes (append, stage, prepare over an encrypted SQLite store on disk) are measured apart,
// as is the fresh target capture (bench_delivery_fingerprint_capture). Baseline: the lane's submit alone. The whole
// road from the outcome projection's entry (identity check, the sealed write's admission, sealing, the mutation
// authority, the reply plan, the coordinator's delivery with retention, the insertion port) to the same submit is
// measured too, with the recording application's target reading standing for the capture.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"
#include "durability/RecentDeliveryLog.hpp"
#include "durability/SecureDictationCheckpointSlotStore.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "outcome/OutcomeTestSupport.hpp"
#include "outcome/SealedWriteArtifactProjection.hpp"
#include "outcome/UnifiedResultSlipProjection.hpp"
#include "outcome/VoiceTurnOutcomeProjection.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "outcome/DeliveryLaneDoubles.hpp"
#include "response_delivery/DeliveryFixtures.hpp"
#include "support/ScopedEnvironment.hpp"

namespace {

using namespace roridud;

const TurnReference benchTurn{*Uuid::parse("45450000-2222-4333-8444-555566667777"), 1, TurnMode::dictate};
const std::string benchText = "把下周二的评审改到周三下午三点，并通知所有参会人。";

struct BenchRig {
  testing::RecordingOutcomeHost host;
  std::shared_ptr<ResponseModeStore> modeStore =
      std::make_shared<ResponseModeStore>(std::make_shared<testing::MemoryModePersistence>());
  ManualClock clock;
  ManualExecutor queue;
  ManualExecutor main;
  TextDeliveryControlLane lane{std::make_shared<testing::NoInjection>(),
                               std::make_shared<InProcessPasteboardSnapshotCapturer>(), queue, main, clock,
                               [] { return false; }, nullptr};
  std::vector<std::string> slipLog;
  testing::RecordingResultSlip slip{slipLog};
  RecentDeliveryLog recent;
  AuthorizedWriteDelivery writer{{host, host.fence, modeStore, [this]() -> TextDeliveryControlLane& { return lane; },
                                  slip, recent, main, clock, [](std::string_view) {}}};

  testing::SealedWrite prepareTurn() {
    host.events.clear();
    host.states.clear();
    host.startTurn(benchTurn, testing::editorTarget(), testing::finalResultOf(benchTurn, benchText));
    return testing::sealWrite(host, benchTurn, benchText, modeStore->snapshot().generation);
  }
  // Ends the delivery the lane admitted, outside the measured span.
  void finish() {
    while (queue.runUntilIdle() + main.runUntilIdle() > 0) {
    }
  }
};

void BM_InsertionPortToLaneSubmit(benchmark::State& state) {
  BenchRig rig;
  for (auto _ : state) {
    state.PauseTiming();
    const auto write = rig.prepareTurn();
    state.ResumeTiming();
    rig.writer.pendingSealedWriteInsertion = write.binding;
    rig.writer.projectAuthorizedInsertion(write.projection);
    rig.main.runUntilIdle();  // the posted delivery: its re-checks and the lane's submit
    state.PauseTiming();
    if (rig.queue.runUntilIdle() == 0) state.SkipWithError("the lane admitted nothing");
    rig.finish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InsertionPortToLaneSubmit)->Unit(benchmark::kMicrosecond);

// The projection as the application composes it, over the recording application and a real coordinator.
struct ProjectionBenchRig {
  ProjectionBenchRig() {
    ports->onInsertion = [this](const AuthorizedTextInsertionProjection& p) { writes.projectAuthorizedInsertion(p); };
    ports->onRetention = [](const SealedRetentionProjection&) { return ResponseRetentionReceipt::retained; };
  }
  BenchRig base;
  std::vector<std::string> slipLog;
  std::shared_ptr<testing::RecordingResultSlip> slip = std::make_shared<testing::RecordingResultSlip>(slipLog);
  std::shared_ptr<AppResponseDeliveryPorts> ports = std::make_shared<AppResponseDeliveryPorts>();
  ResponseDeliveryCoordinator coordinator{slip, ports, [](std::uint64_t) { return true; }};
  std::function<void(std::string_view)> quiet = [](std::string_view) {};
  AuthorizedWriteDelivery writes{{base.host, base.host.fence, base.modeStore,
                                  [this]() -> TextDeliveryControlLane& { return base.lane; }, *slip, base.recent,
                                  base.main, base.clock, quiet}};
  UnifiedResultSlipProjection slipProjection{{base.host, base.modeStore, coordinator, {}, base.clock, {}, quiet}};
  SealedWriteArtifactProjection sealed{
      {base.host, base.host.fence, base.modeStore, coordinator, writes, slipProjection, {}, base.clock, quiet}};
  VoiceTurnOutcomeProjection projection{{base.host, base.host.fence, slipProjection, sealed, base.main, quiet}};
};

void BM_OutcomeEntryToLaneSubmit(benchmark::State& state) {
  ProjectionBenchRig rig;
  std::uint32_t generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new generation each time: the coordinator refuses a second initial delivery of the same answer.
    const TurnReference turn{benchTurn.id, ++generation, TurnMode::dictate};
    rig.base.host.events.clear();
    rig.base.host.states.clear();
    rig.base.host.startTurn(turn, testing::editorTarget(), testing::finalResultOf(turn, benchText));
    const UnifiedVoiceTurnResult result{
        VoiceTurnTerminalOutcome::writeArtifact({benchText, VoiceTurnWriteSurface::validatedTarget(*rig.base.host.writeToken),
                                                 VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt}),
        testing::finalResultOf(turn, benchText), turn, rig.base.host.permit};
    state.ResumeTiming();
    rig.projection.projectUnifiedVoiceTurnOutcome(result);
    rig.base.main.runUntilIdle();  // the posted delivery: its re-checks and the lane's submit
    state.PauseTiming();
    if (rig.base.queue.runUntilIdle() == 0) state.SkipWithError("the lane admitted nothing");
    rig.base.finish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OutcomeEntryToLaneSubmit)->Unit(benchmark::kMicrosecond);

void BM_LaneSubmitAlone(benchmark::State& state) {
  BenchRig rig;
  const auto target = testing::editorTarget();
  for (auto _ : state) {
    rig.lane.submit(benchText, StableRuntimeID<VoiceTurnIDScope>("dictation_bench_1"), target,
                    TextDeliveryGenerationFence{"bench", 1}, TextDeliveryMutationPolicy::fidelityArtifact, 1.5,
                    [] { return true; }, [](TextDeliveryLaneOutcome) {});
    state.PauseTiming();
    rig.finish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaneSubmitAlone)->Unit(benchmark::kMicrosecond);

class BenchKeys final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x42)); }
};

// What the durable preparation writes on the main thread before the submit, over a store on disk.
void BM_DurablePreparationStoreWrites(benchmark::State& state) {
  testing::TemporaryDirectory folder;
  BenchKeys keys;
  SecureLocalStore store(folder.path() / "runtime.sqlite3", keys);
  SecureDictationCheckpointSlotStore slots(OwnerID("owner_bench"), store, 12);
  DictationCheckpointRecoveryQueue queue(slots, 5);
  for (auto _ : state) {
    (void)queue.append({}, DictationCheckpointSegmentKind::finalTail, "Editor", std::nullopt, Date{800'000'000.0});
    const auto session = *queue.activeSessionID();
    std::optional<DictationExternalDeliveryIntent> intent;
    {
      std::lock_guard guard(queue.lock());
      queue.stageExactDeliveryTextUnlocked(benchText, session, checkpoint_limits::maximumExactTextBytes);
      intent = queue.prepareExternalDeliveryUnlocked(
          session, DictationExternalDeliveryKind::pasteOrClipboardRescue,
          DictationTextDeliveryPayload{2, benchText, ResponseTextMutationSource::fidelityArtifact}, std::nullopt,
          Date{800'000'000.0});
    }
    state.PauseTiming();
    queue.confirmExternalDelivery(intent->id, Date{800'000'001.0});
    queue.completeConfirmedExternalDelivery(intent->id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DurablePreparationStoreWrites)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
