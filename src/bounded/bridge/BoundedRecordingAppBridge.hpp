#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "bounded/bridge/BoundedBridgeExecutor.hpp"
#include "bounded/bridge/BoundedRecordingBridgeValues.hpp"
#include "bounded/bridge/BoundedRecordingRuntimeEffectAdapter.hpp"
#include "bounded/core/BoundedSessionArbiterClock.hpp"
#include "bounded/core/PrivacyPillProjection.hpp"
#include "bounded/runtime/BoundedSessionProductionRuntime.hpp"

namespace roridud {

class BoundedRecordingEncryptedSegmentStore;

// The one object through which the application drives a bounded recording: a long microphone recording kept only
// as encrypted segment files. It owns a production runtime under the canonical persistence contract and the
// effect adapter through which that runtime seals, stages and persists segments and reaches the application's
// ports. Each operation becomes one runtime transaction (a checkpoint due at a tick a second one); the bridge
// settles it into its own view of the active recording, derived afresh from the settled state every time, and
// returns one result with a fresh snapshot. The bridge, not the core, keeps the segment clock: a segment current
// for five minutes is sealed and replaced at the next tick, and the application is asked to reset its local voice
// detector 30 s after a segment starts, after voiced audio and after each reset. A runtime answer it cannot trust
// poisons it for good (a reducer's rejection does not), after asking the application to stop the current
// segment's capture.
// Threading: any thread. An operation holds the bridge's lock except while it waits on the runtime or the adapter
// (the executor's suspension points); an operation that arrives meanwhile is refused at once (`operationInFlight`,
// or `poisoned` first), never queued; `snapshot` and `privacyPill` answer from the settled view meanwhile.
class BoundedRecordingAppBridge {
 public:
  using Result = BoundedRecordingBridgeResult;
  using Failure = BoundedRecordingBridgeFailure;

  static constexpr std::uint64_t checkpointIntervalMilliseconds = 300'000;
  static constexpr std::uint64_t noVoiceDetectorResetMilliseconds = 30'000;
  static constexpr int identityDrawAttempts = 32;

  // `store` must outlive the bridge. The application passes the random identity source and the continuous clock.
  BoundedRecordingAppBridge(BoundedSessionArbiter::State initialState, BoundedRecordingAppPorts ports,
                            BoundedRecordingEncryptedSegmentStore& store, BoundedRecordingIdentitySource identitySource,
                            BoundedSessionArbiterClock clock,
                            BoundedBridgeExecutor& executor = BoundedBridgeExecutor::direct());
  BoundedRecordingAppBridge(const BoundedRecordingAppBridge&) = delete;
  BoundedRecordingAppBridge& operator=(const BoundedRecordingAppBridge&) = delete;
  ~BoundedRecordingAppBridge();

  Result startRecording(const BoundedRecordingFnStartAuthority& authority);
  Result noteVoicedAudio(const BoundedRecordingSegmentHandle& segment);
  Result checkpointNow(const BoundedRecordingSegmentHandle& segment);
  Result pause(const Uuid& sessionID, std::uint64_t authorityGeneration,
               BoundedSessionArbiter::ExplicitSessionControl source);
  Result resume(const Uuid& sessionID, std::uint64_t authorityGeneration,
                BoundedSessionArbiter::ExplicitSessionControl source);
  Result stopExplicitly(const Uuid& sessionID, std::uint64_t authorityGeneration,
                        BoundedSessionArbiter::ExplicitSessionControl source);
  // Durable segments of the active recording go to gateway speech-to-text under this grant from now on (segments
  // already durable are not sent); refused `invalidSTTEgressAuthority` unless it names the active recording, its
  // generation and usable scope and review identifiers.
  Result updateGatewaySTTEgress(const BoundedRecordingSTTEgressAuthority& authority);
  // Withdraws every speech-to-text grant of the active recording.
  Result disableGatewaySTTEgress(const Uuid& sessionID, std::uint64_t authorityGeneration);
  // Submits a retained archive for analysis once per grant: `invalidAnalysisAuthority` for a grant that does not
  // name a retained archive under the settled generation with usable identifiers, `analysisGrantReused` for a
  // grant identifier presented before.
  Result requestAnalysis(const BoundedRecordingAnalysisAuthority& authority);
  Result applyPrivacyBoundary(BoundedSessionArbiter::PrivacyBoundaryReason reason, std::uint64_t authorityGeneration);
  Result tick();

  // Reads: no refusal, answered from the settled view even while an operation is in flight or after poisoning.
  [[nodiscard]] BoundedRecordingBridgeSnapshot snapshot();
  [[nodiscard]] std::optional<BoundedSessionArbiter::PrivacyPillProjection> privacyPill();
  // Whether the adapter still holds sealed PCM or seal evidence of the segment.
  [[nodiscard]] bool holdsSealedCapture(const BoundedRecordingSegmentHandle& segment);
  // Whether the last segment written failed because the disk is full (what a poisoned persistence was).
  [[nodiscard]] bool lastPersistenceFoundDiskFull();

  [[nodiscard]] static std::string runtimeFailureCode(const BoundedSessionRuntimeFailure& failure);

 private:
  struct ActiveRecording {
    Uuid sessionID{Uuid::ByteArray{}};
    std::uint64_t authorityGeneration = 0;
    BoundedRecordingBridgePhase phase = BoundedRecordingBridgePhase::recording;
    std::optional<BoundedRecordingSegmentHandle> currentSegment;
    std::optional<BoundedSessionArbiter::Instant> segmentStartedAt;
    std::optional<BoundedSessionArbiter::Instant> nextNoVoiceDetectorResetAt;
  };
  using Lock = std::unique_lock<std::mutex>;

  template <class F>
  auto await(Lock& lock, std::string_view point, F&& awaited) -> decltype(awaited());

  std::optional<Result> refusal();
  Result refuse(Failure::Kind kind);
  // The refusals shared by pause, resume and stop: no active recording, or another session or generation.
  std::optional<Failure::Kind> controlRefusal(const Uuid& sessionID, std::uint64_t authorityGeneration) const;

  // Takes the handle by value: settling rewrites the active recording a reference could point into.
  Result checkpointLocked(Lock& lock, BoundedRecordingSegmentHandle segment);
  Result settle(Lock& lock, const BoundedSessionRuntimeTransaction& transaction,
                const std::optional<Uuid>& expectedStartedSegmentID,
                const std::optional<BoundedRecordingSegmentHandle>& rotatedFrom);
  // Settles, then drops the adapter's sealed capture of the segment that was current before the transaction.
  Result settleReleasing(Lock& lock, const BoundedSessionRuntimeTransaction& transaction,
                         const std::optional<BoundedRecordingSegmentHandle>& previous);
  void reconcileActive(BoundedSessionArbiter::Instant now);
  Result poison(Lock& lock, std::string reasonCode, Failure failure);
  [[nodiscard]] BoundedRecordingBridgeSnapshot makeSnapshot() const;
  std::optional<Uuid> nextIdentity();

  BoundedBridgeExecutor& executor_;
  BoundedRecordingRuntimeEffectAdapter adapter_;
  BoundedSessionProductionRuntime runtime_;
  const BoundedRecordingIdentitySource identitySource_;
  const BoundedSessionArbiterClock clock_;

  std::mutex mutex_;
  BoundedSessionArbiter::State settledState_;
  std::optional<ActiveRecording> active_;
  std::set<std::string> consumedStartSources_;
  std::unordered_set<Uuid> usedIdentities_;
  std::unordered_set<Uuid> usedAnalysisGrantIDs_;
  bool operationInFlight_ = false;
  std::optional<std::string> poisonedReasonCode_;
};

}  // namespace roridud
