// The main thread's share of an authorized write, from the insertion port's entry to the delivery lane's submit:
// the port's checks, the ledger's insertion mark, the durable preparation, the posted delivery and its re-checks,
// and the lane's admission (the injection itself runs on the lane's queue and is not counted). The durable
// bracket's own store writes (append, stage, prepare over an encrypted SQLite store on disk) are measured apart,
// as is the fresh target capture (bench_delivery_fingerprint_capture). Baseline: the lane's submit alone. The whole
// road from the outcome projection's entry (identity check, the sealed write's admission, sealing, the mutation
// authority, the reply plan, the coordinator's delivery with retention, the insertion port) to the same submit is
// measured too, with the recording application's target reading standing for the capture; and that road with the
// real durable bracket (the recovery coordinator over an encrypted store on disk), its store writes once on the
// main thread ("writes:inline", as before they moved) and once on the durability writer ("writes:writer", whose
// jobs run outside the measured span, so the figure is the main thread's share alone). The last benchmark runs the
// writer on a thread of its own and reports the wall time from the entry to the submit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"
#include "durability/DictationDurabilityHarness.hpp"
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
  roridud::testing::RecordingOutcomeHost host;
  std::shared_ptr<ResponseModeStore> modeStore =
      std::make_shared<ResponseModeStore>(std::make_shared<roridud::testing::MemoryModePersistence>());
  ManualClock clock;
  ManualExecutor queue;
  ManualExecutor main;
  TextDeliveryControlLane lane{std::make_shared<roridud::testing::NoInjection>(),
                               std::make_shared<InProcessPasteboardSnapshotCapturer>(), queue, main, clock,
                               [] { return false; }, nullptr};
  std::vector<std::string> slipLog;
  roridud::testing::RecordingResultSlip slip{slipLog};
  RecentDeliveryLog recent;
  AuthorizedWriteDelivery writer{{host, host.fence, modeStore, [this]() -> TextDeliveryControlLane& { return lane; },
                                  slip, recent, main, clock, [](std::string_view) {}}};

  roridud::testing::SealedWrite prepareTurn() {
    host.events.clear();
    host.states.clear();
    host.startTurn(benchTurn, roridud::testing::editorTarget(), roridud::testing::finalResultOf(benchTurn, benchText));
    return roridud::testing::sealWrite(host, benchTurn, benchText, modeStore->snapshot().generation);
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
  std::shared_ptr<roridud::testing::RecordingResultSlip> slip = std::make_shared<roridud::testing::RecordingResultSlip>(slipLog);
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
    rig.base.host.startTurn(turn, roridud::testing::editorTarget(), roridud::testing::finalResultOf(turn, benchText));
    const UnifiedVoiceTurnResult result{
        VoiceTurnTerminalOutcome::writeArtifact({benchText, VoiceTurnWriteSurface::validatedTarget(*rig.base.host.writeToken),
                                                 VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt}),
        roridud::testing::finalResultOf(turn, benchText), turn, rig.base.host.permit};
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
  const auto target = roridud::testing::editorTarget();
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
  roridud::testing::TemporaryDirectory folder;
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
// Fixed iterations: the paused store work (about 10 ms a turn) would otherwise stretch the run to minutes.
BENCHMARK(BM_DurablePreparationStoreWrites)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The whole road over the real durable bracket; `writer` null runs the bracket's writes inline.
struct DurableProjectionRig {
  explicit DurableProjectionRig(Executor* writer)
      : harness(nullptr, nullptr, nullptr, writer),
        store(folder.path() / "runtime.sqlite3", keys),
        slots(OwnerID("owner_bench"), store, 12) {
    harness.recovery.configureDictationRecovery(slots);
    projection.base.host.recovery = &harness.recovery;
  }
  ~DurableProjectionRig() { harness.recovery.settleCheckpointWrites(); }
  // One turn up to the lane's submit; `betweenHops` runs whenever main has nothing left to do, until the lane
  // admitted the write.
  void run(std::uint32_t generation, benchmark::State& state, const std::function<void()>& betweenHops) {
    state.PauseTiming();
    const TurnReference turn{benchTurn.id, generation, TurnMode::dictate};
    auto& host = projection.base.host;
    host.events.clear();
    host.states.clear();
    host.startTurn(turn, roridud::testing::editorTarget(), roridud::testing::finalResultOf(turn, benchText));
    const UnifiedVoiceTurnResult result{
        VoiceTurnTerminalOutcome::writeArtifact({benchText, VoiceTurnWriteSurface::validatedTarget(*host.writeToken),
                                                 VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt}),
        roridud::testing::finalResultOf(turn, benchText), turn, host.permit};
    state.ResumeTiming();
    projection.projection.projectUnifiedVoiceTurnOutcome(result);
    for (;;) {
      // Both are the main thread: the coordinator answers on the harness's, the delivery runs on the rig's.
      while (harness.main.runUntilIdle() + projection.base.main.runUntilIdle() > 0) {
      }
      if (projection.base.queue.pendingCount() > 0) break;  // the lane admitted it
      if (!host.active) {
        state.SkipWithError("the turn settled without a write");
        break;
      }
      betweenHops();
    }
    state.PauseTiming();
    do {
      projection.base.finish();  // the paste and the bracket's clearing
    } while (harness.main.runUntilIdle() > 0);
    if (harness.recovery.dictationRecovery()->hasSegments()) state.SkipWithError("the bracket was not cleared");
    state.ResumeTiming();
  }

  roridud::testing::TemporaryDirectory folder;
  BenchKeys keys;
  roridud::testing::DurabilityHarness harness;
  SecureLocalStore store;
  SecureDictationCheckpointSlotStore slots;
  ProjectionBenchRig projection;
};

void BM_OutcomeEntryToLaneSubmitDurable(benchmark::State& state) {
  const bool onWriter = state.range(0) != 0;
  ManualExecutor writer;
  DurableProjectionRig rig(onWriter ? &writer : nullptr);
  std::uint32_t generation = 0;
  for (auto _ : state) {
    rig.run(++generation, state, [&] {
      state.PauseTiming();
      writer.runUntilIdle();
      state.ResumeTiming();
    });
  }
}
BENCHMARK(BM_OutcomeEntryToLaneSubmitDurable)->ArgName("writes:writer")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The same with the writer on a thread of its own: the wall time from the entry to the submit (the main thread
// waits for the writer's answer; its processor time here includes that polling).
void BM_OutcomeEntryToLaneSubmitDurableWall(benchmark::State& state) {
  SerialQueue writer("bench-writer");
  DurableProjectionRig rig(&writer);
  std::uint32_t generation = 0;
  for (auto _ : state) rig.run(++generation, state, [] { std::this_thread::yield(); });
}
BENCHMARK(BM_OutcomeEntryToLaneSubmitDurableWall)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
