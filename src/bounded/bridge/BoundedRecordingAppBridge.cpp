/*
 * Serialises the public operations of one recording session and turns each into a runtime
 * transaction whose outcome callers get as a result with a snapshot. An operation passes
 * refusal(), raises operationInFlight_, checks its arguments against active_ or settledState_, and
 * then awaits the runtime, which reaches the adapter through the bindings for effects and
 * persistence. settle() adopts the state the runtime returns, and reconcileActive() rebuilds
 * active_ from it. Except for a reducer rejection, a runtime failure poisons the bridge, as do
 * exhausted identities, a failed seal and a started segment that is not the expected one;
 * refusal() then turns later operations away.
 */
#include "bounded/bridge/BoundedRecordingAppBridge.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "bounded/store/BoundedRecordingEncryptedSegmentStore.hpp"

namespace roridud {

using namespace BoundedSessionArbiter;
using RecordingBridge = BoundedRecordingAppBridge;
using RecordingFailureKind = BoundedRecordingBridgeFailure::Kind;
using RecordingBridgePhase = BoundedRecordingBridgePhase;
using SegmentHandle = BoundedRecordingSegmentHandle;

namespace {

// Serves both as the ceiling at which time sums stop and as the one generation that has no
// successor to revoke to.
constexpr std::uint64_t kLargestValue = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping, because a wrapped deadline would lie in the past and fire at
// once. With 1000 and 500 the result is 1500; with an instant 5 below the maximum and 10 to add,
// the comparison holds and the maximum comes back.
Instant plus(Instant at, std::uint64_t milliseconds) {
  return {at.milliseconds > kLargestValue - milliseconds ? kLargestValue : at.milliseconds + milliseconds};
}

// Null both when no session is active and when the active session is of another kind. The pointer
// leads into the state passed in, so it must not be used once that state has been assigned again.
const RecordingState* recordingOf(const State& state) {
  return state.activeSession ? std::get_if<RecordingState>(&*state.activeSession) : nullptr;
}

// The effect and persistence callbacks keep a reference to the adapter, not a copy, so the adapter
// must outlive whatever holds these bindings and must not move.
BoundedSessionProductionBindings recordingBindings(BoundedRecordingRuntimeEffectAdapter& adapter) {
  BoundedRecordingPersistenceContract contract;
  contract.version = std::string(BoundedRecordingPersistenceContract::canonicalVersion);
  contract.cipher = BoundedRecordingPersistenceContract::Cipher::aes256GCM;
  contract.durableCommit = BoundedRecordingPersistenceContract::DurableCommit::fileAndParentDirectoryFsync;
  contract.readback = BoundedRecordingPersistenceContract::Readback::authenticatedCiphertext;
  contract.restartPolicy = BoundedRecordingPersistenceContract::RestartPolicy::neverResumeCapture;
  contract.ciphertextOnlyAtRest = true;
  contract.exactSegmentIdempotency = true;
  BoundedSessionProductionBindings bindings;
  bindings.recordingAvailability = BoundedRecordingRuntimeAvailability::available(std::move(contract));
  bindings.applyEffect = [&adapter](const BoundedSessionEffectApplicationRequest& request) {
    return adapter.apply(request);
  };
  // A recording never plays anything, so it never mutes anything either.
  bindings.mutePlayback = [](const BoundedSessionPlaybackMuteRequest&) {
    // An empty optional means that no mute proof is given, rather than a proof that something was
    // muted.
    return std::optional<BoundedSessionPlaybackMuteProof>();
  };
  bindings.persistRecordingSegment = [&adapter](const BoundedRecordingSegmentPersistenceRequest& request) {
    return adapter.persist(request);
  };
  return bindings;
}

}  // namespace

// runtime_ reads initialState and clock before settledState_ and clock_ move from them, and its
// bindings refer to adapter_. Members are initialised in the order the class declares them, not in
// the order listed here, so that declaration order has to stay adapter_, runtime_, then the two
// that move. The body derives no active_ from the initial state, which is why startRecording()
// also looks at settledState_.activeSession.
RecordingBridge::BoundedRecordingAppBridge(State initialState, BoundedRecordingAppPorts ports,
                                  BoundedRecordingEncryptedSegmentStore& store,
                                  BoundedRecordingIdentitySource identitySource, BoundedSessionArbiterClock clock,
                                  BoundedBridgeExecutor& executor)
    : executor_(executor),
      adapter_(std::move(ports), store),
      runtime_(initialState, recordingBindings(adapter_), clock),
      identitySource_(std::move(identitySource)),
      clock_(std::move(clock)),
      settledState_(std::move(initialState)) {}

RecordingBridge::~BoundedRecordingAppBridge() = default;

// The point string names the wait. The mutex is given up while the awaited call runs, so other
// threads can enter the bridge in the meantime: operationInFlight_ keeps other operations out, but
// snapshot() gets in and sees whatever active_ and settledState_ hold at that moment. Put fields
// in order before awaiting.
template <class F>
auto RecordingBridge::await(Lock& lock, std::string_view point, F&& awaited) -> decltype(awaited()) {
  return awaitReleasing(executor_, lock, point, std::forward<F>(awaited));
}

// Two failures carry their own reason code and the others map to a fixed one. There is no
// catch-all overload, so an alternative added to the failure variant fails to compile until it
// gets a code here.
std::string RecordingBridge::runtimeFailureCode(const BoundedSessionRuntimeFailure& failure) {
  using F = BoundedSessionRuntimeFailure;
  struct Codes {
    std::string operator()(const F::Poisoned& f) const { return f.reasonCode; }
    std::string operator()(const F::RecordingUnavailable& f) const { return f.reasonCode; }
    std::string operator()(const F::ReducerRejected&) const { return "runtime_reducer_rejected"; }
    std::string operator()(const F::EffectUnavailable&) const { return "runtime_effect_unavailable"; }
    std::string operator()(const F::EffectReceiptMismatch&) const { return "runtime_effect_receipt_mismatch"; }
    std::string operator()(const F::TransactionInFlight&) const { return "runtime_transaction_in_flight"; }
    std::string operator()(const F::PlaybackMuteUnavailable&) const { return "runtime_playback_mute_unavailable"; }
    std::string operator()(const F::PlaybackMuteReceiptMismatch&) const {
      return "runtime_playback_mute_receipt_mismatch";
    }
    std::string operator()(const F::RecordingDurabilityUnavailable&) const {
      return "runtime_recording_durability_unavailable";
    }
    std::string operator()(const F::RecordingDurabilityProofInvalid&) const {
      return "runtime_recording_durability_proof_invalid";
    }
  };
  return std::visit(Codes{}, failure.value);
}

// ---- The common shape -------------------------------------------------------------------------------------------

std::optional<RecordingBridge::Result> RecordingBridge::refusal() {
  // A poisoned bridge says so even while an operation is in flight.
  if (poisonedReasonCode_) return Result{makeSnapshot(), {}, {}, false, false, Failure::poisoned(*poisonedReasonCode_)};
  // The mutex alone cannot keep operations apart, since it is released at each await; this flag
  // covers the gaps. A second caller is turned away at once instead of queueing.
  if (operationInFlight_) return refuse(RecordingFailureKind::operationInFlight);
  return std::nullopt;
}

// Reports a refusal with the present snapshot and changes nothing, so the bridge stays usable
// afterwards.
RecordingBridge::Result RecordingBridge::refuse(RecordingFailureKind kind) { return {makeSnapshot(), {}, {}, false, false, Failure::of(kind)}; }

// An empty return also promises that active_ is set, and the callers dereference it straight
// afterwards. Session and generation must both match; a right session with an outdated generation
// still counts as a mismatch.
std::optional<RecordingFailureKind> RecordingBridge::controlRefusal(const Uuid& sessionID, std::uint64_t authorityGeneration) const {
  if (!active_) return RecordingFailureKind::noActiveSession;
  if (sessionID != active_->sessionID || authorityGeneration != active_->authorityGeneration) {
    return RecordingFailureKind::sessionMismatch;
  }
  return std::nullopt;
}

// Empty when no fresh identity came up within the allowed attempts. The callers answer that by
// poisoning the bridge rather than by carrying on with a repeated identity.
std::optional<Uuid> RecordingBridge::nextIdentity() {
  return drawFreshIdentity(identitySource_, usedIdentities_, identityDrawAttempts);
}

// The caller must hold mutex_. Poison outranks the phase in active_, and it shows even when no
// session is left; without poison, a missing active_ reads as idle.
BoundedRecordingBridgeSnapshot RecordingBridge::makeSnapshot() const {
  BoundedRecordingBridgeSnapshot snapshot;
  snapshot.phase = poisonedReasonCode_ ? RecordingBridgePhase::poisoned : active_ ? active_->phase : RecordingBridgePhase::idle;
  if (active_) {
    snapshot.sessionID = active_->sessionID;
    snapshot.currentSegment = active_->currentSegment;
    if (active_->segmentStartedAt) {
      // The same sum that tick() compares with the clock, so the announced time and the moment a
      // checkpoint falls due agree.
      snapshot.nextFiveMinuteCheckpointAt = plus(*active_->segmentStartedAt, checkpointIntervalMilliseconds);
    }
    snapshot.nextNoVoiceDetectorResetAt = active_->nextNoVoiceDetectorResetAt;
  }
  // Read from the settled state and not from active_, so an idle bridge still reports the
  // generation that the next start authority has to match.
  snapshot.authorityGeneration = settledState_.authorityGeneration;
  if (const auto* recording = recordingOf(settledState_)) {
    snapshot.gatewaySTTAuthorized = recording->segmentSTTEgressGrant.has_value();
    snapshot.durableSegmentCount = static_cast<std::int64_t>(recording->durableSegments.size());
  }
  for (const auto& archive : settledState_.retainedRecordingArchives) {
    const auto session = Uuid::parse(archive.sessionID.rawValue);
    // An archive whose session ID does not parse is left out of the snapshot only; it stays in
    // settledState_.
    if (!session) continue;
    snapshot.retainedArchives.push_back({archive.archiveID.rawValue, archive.ownerID.rawValue, *session,
                                         {archive.durableSegments.begin(), archive.durableSegments.end()},
                                         archive.endReason});
  }
  snapshot.poisonedReasonCode = poisonedReasonCode_;
  return snapshot;
}

// ---- Start, voiced audio, pause, resume, stop -------------------------------------------------------------------

RecordingBridge::Result RecordingBridge::startRecording(const BoundedRecordingFnStartAuthority& authority) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  // Must come after refusal(), which would otherwise see this call's own flag. The object holds
  // the flag for the rest of the scope, waits included, so early returns need no clean-up of their
  // own.
  const BoundedBridgeOperation operation(operationInFlight_);
  if (active_ || settledState_.activeSession) return refuse(RecordingFailureKind::sessionAlreadyActive);
  // Zero is refused even if the settled generation were zero too, so a default-filled authority
  // cannot start a recording.
  if (authority.authorityGeneration == 0 || authority.authorityGeneration != settledState_.authorityGeneration) {
    return refuse(RecordingFailureKind::invalidStartAuthority);
  }
  // The key joins turn and generation: generation 7 of a turn gives "<turn>:7", and the same turn
  // at generation 8 is a different source.
  std::string sourceKey = authority.sourceTurnID.lowercaseString() + ":" + std::to_string(authority.sourceTurnGeneration);
  // The source is used up here, before identities are drawn and before the runtime decides. A
  // start that the runtime then rejects cannot be repeated with the same authority, whereas one
  // refused by the checks above can.
  if (!consumedStartSources_.insert(std::move(sourceKey)).second) return refuse(RecordingFailureKind::startAuthorityReplayed);
  // The source turn's own UUID is never handed out as one of the recording's.
  usedIdentities_.insert(authority.sourceTurnID);
  const auto sessionID = nextIdentity();
  // Draws a segment identity only if the session got one, so the single check on firstSegmentID
  // covers both draws.
  const auto firstSegmentID = sessionID ? nextIdentity() : std::nullopt;
  if (!firstSegmentID) return poison(lock, "recording_identity_exhausted", Failure::of(RecordingFailureKind::identityExhausted));
  const RecordingStartRequest request{settledState_.ownerID, SessionID{sessionID->lowercaseString()},
                                      SegmentID{firstSegmentID->lowercaseString()}, authority.authorityGeneration,
                                      AuthoritativeSessionStart::fnVoiceTurn};
  const auto transaction = await(lock, "start.runtime_event", [&] { return runtime_.startRecording(request); });
  // Passing firstSegmentID makes settle() demand that the runtime is now recording exactly this
  // segment.
  return settle(lock, transaction, firstSegmentID, std::nullopt);
}

RecordingBridge::Result RecordingBridge::noteVoicedAudio(const SegmentHandle& segment) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (!active_) return refuse(RecordingFailureKind::noActiveSession);
  if (segment.sessionID != active_->sessionID) return refuse(RecordingFailureKind::sessionMismatch);
  // Decides which refusal is given: a stale segment is reported as segmentMismatch even if the
  // phase is wrong as well, and phaseMismatch is kept for the right segment at the wrong time.
  const bool current = active_->currentSegment == segment;
  if (active_->phase != RecordingBridgePhase::recording || !current) {
    return refuse(current ? RecordingFailureKind::phaseMismatch : RecordingFailureKind::segmentMismatch);
  }
  const RecordingVoiceActivity activity{settledState_.ownerID, SessionID{segment.sessionID.lowercaseString()},
                                        SegmentID{segment.segmentID.lowercaseString()}, segment.authorityGeneration};
  const auto transaction =
      await(lock, "voice.runtime_event", [&] { return runtime_.noteRecordingVoiceActivity(activity); });
  Result result = settle(lock, transaction, std::nullopt, std::nullopt);
  // settle() may have replaced or cleared active_, so the segment is compared again before its
  // deadline moves. Voice pushes the detector reset to a full interval from now. The snapshot
  // inside result was taken before that change and has to be made again.
  if (!result.failure && active_ && active_->currentSegment == segment) {
    active_->nextNoVoiceDetectorResetAt = plus(clock_.now(), noVoiceDetectorResetMilliseconds);
    result.snapshot = makeSnapshot();
  }
  return result;
}

// Only the entry for outside callers. tick() already holds the lock and the operation flag, so it
// calls checkpointLocked() directly; going through here it would run into its own operation.
RecordingBridge::Result RecordingBridge::checkpointNow(const SegmentHandle& segment) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  return checkpointLocked(lock, segment);
}

RecordingBridge::Result RecordingBridge::pause(const Uuid& sessionID, std::uint64_t authorityGeneration, ExplicitSessionControl source) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (const auto kind = controlRefusal(sessionID, authorityGeneration)) return refuse(*kind);
  if (active_->phase != RecordingBridgePhase::recording) return refuse(RecordingFailureKind::phaseMismatch);
  // Set before the wait so that a snapshot taken meanwhile shows the session ending. It is
  // provisional: reconcileActive() derives the phase again from the state the runtime returns,
  // also when the runtime rejects the pause.
  active_->phase = RecordingBridgePhase::ending;
  // Copied now because settling replaces active_, and a paused session no longer names the segment
  // whose audio has to be released.
  const auto previous = active_->currentSegment;
  const RecordingControl control{settledState_.ownerID, SessionID{sessionID.lowercaseString()}, authorityGeneration,
                                 source};
  const auto transaction = await(lock, "pause.runtime_event", [&] { return runtime_.pauseRecording(control); });
  return settleReleasing(lock, transaction, previous);
}

RecordingBridge::Result RecordingBridge::resume(const Uuid& sessionID, std::uint64_t authorityGeneration, ExplicitSessionControl source) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (const auto kind = controlRefusal(sessionID, authorityGeneration)) return refuse(*kind);
  if (active_->phase != RecordingBridgePhase::paused) return refuse(RecordingFailureKind::phaseMismatch);
  // A resumed recording continues in a new segment with its own identity; the paused one is not
  // reopened.
  const auto next = nextIdentity();
  if (!next) return poison(lock, "recording_identity_exhausted", Failure::of(RecordingFailureKind::identityExhausted));
  const RecordingResumeRequest request{settledState_.ownerID, SessionID{sessionID.lowercaseString()},
                                       SegmentID{next->lowercaseString()}, authorityGeneration, source};
  const auto transaction = await(lock, "resume.runtime_event", [&] { return runtime_.resumeRecording(request); });
  // A successful transaction that leaves any segment other than next recording poisons the bridge.
  return settle(lock, transaction, next, std::nullopt);
}

RecordingBridge::Result RecordingBridge::stopExplicitly(const Uuid& sessionID, std::uint64_t authorityGeneration,
                                      ExplicitSessionControl source) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (const auto kind = controlRefusal(sessionID, authorityGeneration)) return refuse(*kind);
  // Drawn before the phase changes. There is no phase check in this method, so a paused session
  // can be stopped too; it then has no previous segment to release.
  const auto archive = nextIdentity();
  if (!archive) return poison(lock, "recording_archive_identity_exhausted", Failure::of(RecordingFailureKind::identityExhausted));
  active_->phase = RecordingBridgePhase::ending;
  const auto previous = active_->currentSegment;
  const SessionControl control{settledState_.ownerID, SessionID{sessionID.lowercaseString()}, authorityGeneration,
                               source, ArchiveID{archive->lowercaseString()}};
  const auto transaction = await(lock, "stop.runtime_event", [&] { return runtime_.stopSession(control); });
  return settleReleasing(lock, transaction, previous);
}

RecordingBridge::Result RecordingBridge::applyPrivacyBoundary(PrivacyBoundaryReason reason, std::uint64_t authorityGeneration) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  // Checked against the settled state because a boundary may also arrive while no recording is
  // active; controlRefusal() would refuse that case.
  if (authorityGeneration != settledState_.authorityGeneration) return refuse(RecordingFailureKind::sessionMismatch);
  std::optional<SegmentHandle> previous;
  if (active_) {
    active_->phase = RecordingBridgePhase::ending;
    previous = active_->currentSegment;
  }
  // No grant given before the boundary carries audio off the machine after it.
  await(lock, "privacy.adapter_clear", [this] {
    adapter_.clearSTTAuthorities();
    adapter_.clearAnalysisAuthorities();
  });
  // The core would ask to send the last segment under a grant the boundary has just withdrawn here, and the
  // refused submission would poison the runtime: the core's grant goes first.
  if (const auto* recording = recordingOf(settledState_); recording && recording->segmentSTTEgressGrant) {
    // An update with no grant is how the runtime is told to withdraw the one it holds. The
    // identity and generation come from the settled recording, not from active_.
    const SegmentSTTEgressUpdate withdrawal{settledState_.ownerID, recording->sessionID,
                                            recording->authorityGeneration, std::nullopt};
    const auto withdrawn =
        await(lock, "privacy.runtime_withdraw", [&] { return runtime_.updateRecordingSTTEgress(withdrawal); });
    // A reducer rejection of the withdrawal does not stop the boundary, which is still applied
    // below. Another failure ends the call here, and settleReleasing() poisons the bridge and
    // releases the segment's audio.
    if (withdrawn.failure &&
        !std::holds_alternative<BoundedSessionRuntimeFailure::ReducerRejected>(withdrawn.failure->value)) {
      return settleReleasing(lock, withdrawn, previous);
    }
    // Only the state is taken over. active_ keeps its provisional ending phase until the
    // boundary's own transaction is settled, which avoids showing the session as recording again
    // between the two.
    settledState_ = withdrawn.state;
  }
  const PrivacyBoundary boundary{reason, authorityGeneration};
  const auto transaction =
      await(lock, "privacy.runtime_event", [&] { return runtime_.applyPrivacyBoundary(boundary); });
  return settleReleasing(lock, transaction, previous);
}

// ---- Egress -----------------------------------------------------------------------------------------------------

RecordingBridge::Result RecordingBridge::updateGatewaySTTEgress(const BoundedRecordingSTTEgressAuthority& authority) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (const auto kind = controlRefusal(authority.sessionID, authority.authorityGeneration)) return refuse(*kind);
  // The adapter learns of the authority before the runtime gets the grant, so an effect applied
  // during the transaction already finds it registered.
  if (!await(lock, "stt.adapter_register", [&] { return adapter_.registerSTTAuthority(authority); })) {
    return refuse(RecordingFailureKind::invalidSTTEgressAuthority);
  }
  const std::string session = authority.sessionID.lowercaseString();
  const SegmentSTTEgressUpdate update{
      settledState_.ownerID, SessionID{session}, authority.authorityGeneration,
      SegmentSTTEgressGrant{GrantID{authority.grantID.lowercaseString()}, SessionID{session},
                            authority.authorityGeneration}};
  const auto transaction = await(lock, "stt.runtime_event", [&] { return runtime_.updateRecordingSTTEgress(update); });
  if (transaction.failure) {
    // Undoes the registration on any failure, a reducer rejection included. Otherwise the adapter
    // would keep an authority that the runtime never accepted.
    await(lock, "stt.adapter_unregister", [&] { adapter_.unregisterSTTAuthority(authority.grantID); });
  }
  return settle(lock, transaction, std::nullopt, std::nullopt);
}

RecordingBridge::Result RecordingBridge::disableGatewaySTTEgress(const Uuid& sessionID, std::uint64_t authorityGeneration) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  if (const auto kind = controlRefusal(sessionID, authorityGeneration)) return refuse(*kind);
  // The reverse order of granting: the adapter drops its authorities first, so they are gone
  // whatever the runtime answers.
  await(lock, "stt_off.adapter_clear", [this] { adapter_.clearSTTAuthorities(); });
  const SegmentSTTEgressUpdate update{settledState_.ownerID, SessionID{sessionID.lowercaseString()},
                                      authorityGeneration, std::nullopt};
  const auto transaction =
      await(lock, "stt_off.runtime_event", [&] { return runtime_.updateRecordingSTTEgress(update); });
  return settle(lock, transaction, std::nullopt, std::nullopt);
}

RecordingBridge::Result RecordingBridge::requestAnalysis(const BoundedRecordingAnalysisAuthority& authority) {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  // A reference into settledState_, valid only until that is assigned again; it is not used after
  // the first await.
  const auto& archives = settledState_.retainedRecordingArchives;
  const bool retained = std::any_of(archives.begin(), archives.end(), [&](const RecordingArchive& archive) {
    return archive.archiveID.rawValue == authority.archiveID;
  });
  if (!retained || authority.authorityGeneration != settledState_.authorityGeneration) {
    return refuse(RecordingFailureKind::invalidAnalysisAuthority);
  }
  if (usedAnalysisGrantIDs_.contains(authority.grantID)) return refuse(RecordingFailureKind::analysisGrantReused);
  if (!await(lock, "analysis.adapter_register", [&] { return adapter_.registerAnalysisAuthority(authority); })) {
    return refuse(RecordingFailureKind::invalidAnalysisAuthority);
  }
  // Recorded after the adapter accepts, so a refused registration does not use up the grant ID.
  // From here on it is spent, even if the runtime rejects the request. No second request can slip
  // in between check and insertion, because the operation flag stays raised over the wait.
  usedAnalysisGrantIDs_.insert(authority.grantID);
  const RecordingAnalysisRequest request{
      settledState_.ownerID, ArchiveID{authority.archiveID}, authority.authorityGeneration,
      AnalysisEgressGrant{GrantID{authority.grantID.lowercaseString()}, ArchiveID{authority.archiveID},
                          authority.approvedScopeDigest, authority.authorityGeneration}};
  const auto transaction =
      await(lock, "analysis.runtime_event", [&] { return runtime_.requestRecordingAnalysis(request); });
  // One submission per grant: accepted or not, the grant is not left for a later effect to use.
  await(lock, "analysis.adapter_unregister", [&] { adapter_.unregisterAnalysisAuthority(authority.grantID); });
  return settle(lock, transaction, std::nullopt, std::nullopt);
}

// ---- Ticks and checkpoints --------------------------------------------------------------------------------------

RecordingBridge::Result RecordingBridge::tick() {
  Lock lock(mutex_);
  if (auto refused = refusal()) return *refused;
  const BoundedBridgeOperation operation(operationInFlight_);
  // Kept from before the transaction, since a tick that ends the session leaves active_ without
  // the segment to release.
  const auto before = active_ ? active_->currentSegment : std::nullopt;
  const auto transaction = await(lock, "tick.runtime_event", [this] { return runtime_.tick(); });
  Result settled = settle(lock, transaction, std::nullopt, std::nullopt);
  if (before && (settled.ended || settled.failure)) {
    await(lock, "tick.adapter_release", [&] { adapter_.releaseTransientPCM(*before); });
  }
  if (settled.failure) return settled;
  // A paused session, or one that this tick ended, has neither a detector to reset nor a segment
  // to checkpoint.
  if (!active_ || active_->phase != RecordingBridgePhase::recording || !active_->currentSegment) return settled;
  const Instant now = clock_.now();
  bool detectorReset = false;
  if (active_->nextNoVoiceDetectorResetAt && now >= *active_->nextNoVoiceDetectorResetAt) {
    // Counts from now and not from the missed deadline. If the reset was due at 10000 and the tick
    // comes at 25000, there is one reset and the next is due one interval after 25000; the skipped
    // ones are not made up.
    active_->nextNoVoiceDetectorResetAt = plus(now, noVoiceDetectorResetMilliseconds);
    detectorReset = true;
  }
  if (active_->segmentStartedAt && now >= plus(*active_->segmentStartedAt, checkpointIntervalMilliseconds)) {
    Result checkpointed = checkpointLocked(lock, *active_->currentSegment);
    // Taken again because checkpointLocked() still waits for the adapter's release after settle()
    // made its snapshot.
    checkpointed.snapshot = makeSnapshot();
    // The checkpoint's result knows nothing of a reset found due above, so the flag has to be
    // carried over or the caller would miss it.
    checkpointed.resetLocalVoiceDetector = detectorReset || checkpointed.resetLocalVoiceDetector;
    return checkpointed;
  }
  // The earlier snapshot may still hold the detector deadline that has just been replaced.
  settled.snapshot = makeSnapshot();
  settled.resetLocalVoiceDetector = detectorReset;
  return settled;
}

// The caller must hold the lock and the operation flag. The segment is taken by value on purpose:
// tick() passes the one inside active_, which settle() overwrites while this method still needs it
// for the release.
RecordingBridge::Result RecordingBridge::checkpointLocked(Lock& lock, SegmentHandle segment) {
  if (!active_) return refuse(RecordingFailureKind::noActiveSession);
  if (active_->sessionID != segment.sessionID) return refuse(RecordingFailureKind::sessionMismatch);
  if (active_->phase != RecordingBridgePhase::recording) return refuse(RecordingFailureKind::phaseMismatch);
  if (active_->currentSegment != segment) return refuse(RecordingFailureKind::segmentMismatch);
  // The successor's identity is drawn before sealing, so running out of identities is found before
  // the adapter has touched the segment.
  const auto next = nextIdentity();
  if (!next) return poison(lock, "recording_identity_exhausted", Failure::of(RecordingFailureKind::identityExhausted));
  active_->phase = RecordingBridgePhase::checkpointing;
  const auto sealFailure =
      await(lock, "checkpoint.adapter_seal", [&] { return adapter_.sealForCheckpoint(segment); });
  if (sealFailure) {
    await(lock, "checkpoint.adapter_clear", [this] { adapter_.clearSTTAuthorities(); });
    await(lock, "checkpoint.adapter_revoke", [&] { adapter_.bestEffortRevoke(segment); });
    // Capture may still be running for a segment nobody can prove: the generation it ran under goes.
    const std::uint64_t generation = settledState_.authorityGeneration;
    // Moves the runtime from, say, generation 7 to 8. The largest value has no successor and
    // adding one would wrap to zero, so the step is left out there and only the adapter's
    // revocation and the poisoning remain.
    if (generation != kLargestValue) {
      const auto revoked = await(lock, "checkpoint.runtime_revoke",
                                 [&] { return runtime_.revokeGeneration({generation, generation + 1}); });
      (void)settle(lock, revoked, std::nullopt, std::nullopt);
    }
    // Has the last word on the reason code: if settling the revocation poisoned the bridge itself,
    // its code is replaced by the seal failure that started it all. The result of that settlement
    // is dropped for the same reason.
    return poison(lock, "recording_checkpoint_seal_failed", Failure::captureSeal(*sealFailure));
  }
  const RecordingCheckpointRequest request{settledState_.ownerID, SessionID{segment.sessionID.lowercaseString()},
                                           SegmentID{segment.segmentID.lowercaseString()},
                                           SegmentID{next->lowercaseString()}, segment.authorityGeneration};
  const auto transaction =
      await(lock, "checkpoint.runtime_event", [&] { return runtime_.checkpointRecording(request); });
  Result settled = settle(lock, transaction, next, segment);
  // Comes after the transaction, during which the runtime can still ask the adapter to persist
  // this segment. It runs on success and failure alike, so the old audio is not kept either way.
  await(lock, "checkpoint.adapter_release", [&] { adapter_.releaseTransientPCM(segment); });
  return settled;
}

// ---- Settlement, reconciliation, poisoning ----------------------------------------------------------------------

RecordingBridge::Result RecordingBridge::settle(Lock& lock, const BoundedSessionRuntimeTransaction& transaction,
                              const std::optional<Uuid>& expectedStartedSegmentID,
                              const std::optional<SegmentHandle>& rotatedFrom) {
  // Must be read before reconcileActive(), which may clear active_; the failure path below needs
  // the segment that was being captured.
  const std::optional<SegmentHandle> capturedBefore = active_ ? active_->currentSegment : std::nullopt;
  // Adopted even when the transaction failed, so the bridge follows the runtime's own account of
  // where it stands.
  settledState_ = transaction.state;
  reconcileActive(clock_.now());
  if (!transaction.failure) {
    // Both signs are required. A missing session alone would also be true of a transaction run
    // while idle, which ended nothing.
    const bool ended =
        !settledState_.activeSession &&
        std::any_of(transaction.appliedEffects.begin(), transaction.appliedEffects.end(),
                    [](const Effect& effect) { return std::holds_alternative<Effect::SessionEnded>(effect.value); });
    std::optional<SegmentHandle> started;
    // A checkpoint past the last segment a recording may hold ends it instead of starting the next one: an end,
    // not a mismatch.
    if (expectedStartedSegmentID && !ended) {
      // The runtime reported success, yet it is not recording the segment this call asked for. The
      // bridge can no longer tell what is being captured, so it poisons itself instead of
      // returning a handle.
      if (!active_ || !active_->currentSegment || active_->currentSegment->segmentID != *expectedStartedSegmentID ||
          active_->phase != RecordingBridgePhase::recording) {
        return poison(lock, "recording_start_identity_mismatch", Failure::of(RecordingFailureKind::segmentMismatch));
      }
      started = active_->currentSegment;
    }
    return {makeSnapshot(), started, rotatedFrom, false, ended, std::nullopt};
  }
  const auto& failure = *transaction.failure;
  if (std::holds_alternative<BoundedSessionRuntimeFailure::ReducerRejected>(failure.value)) {
    // The one failure that leaves the bridge usable: a rejected request is reported, and the
    // caller may go on with other operations.
    return {makeSnapshot(), {}, {}, false, false, Failure::runtimeFailure(failure)};
  }
  // Recorded before the wait, so that a call arriving meanwhile is refused as poisoned.
  poisonedReasonCode_ = runtimeFailureCode(failure);
  // reconcileActive() ran before the poison code was set, so the phase it derived has to be
  // overridden here.
  if (active_) active_->phase = RecordingBridgePhase::poisoned;
  // A failure that ended the session leaves no current segment to name, but the capture that ran before the
  // transaction may still run: a checkpoint's seal let it go on, and a persistence failure then ends the session.
  const std::optional<SegmentHandle> current = active_ && active_->currentSegment ? active_->currentSegment : capturedBefore;
  if (current) await(lock, "settle.adapter_revoke", [&] { adapter_.bestEffortRevoke(*current); });
  return {makeSnapshot(), {}, {}, false, false, Failure::runtimeFailure(failure)};
}

// For transactions that take a session out of capture. The audio is released only after settling,
// whatever the outcome; previous is empty when nothing was being captured, for example on stopping
// a paused session.
RecordingBridge::Result RecordingBridge::settleReleasing(Lock& lock, const BoundedSessionRuntimeTransaction& transaction,
                                       const std::optional<SegmentHandle>& previous) {
  Result settled = settle(lock, transaction, std::nullopt, std::nullopt);
  if (previous) await(lock, "settle.adapter_release", [&] { adapter_.releaseTransientPCM(*previous); });
  return settled;
}

// Rebuilds active_ wholly from settledState_, except for the two times, which the runtime state
// does not supply here. No recording, or a session ID that does not parse, leaves active_ empty.
void RecordingBridge::reconcileActive(Instant now) {
  const auto* recording = recordingOf(settledState_);
  const auto sessionID = recording ? Uuid::parse(recording->sessionID.rawValue) : std::nullopt;
  if (!sessionID) {
    active_.reset();
    return;
  }
  std::optional<SegmentHandle> segment;
  // Stands for every runtime phase other than the two tested below, and goes with an empty
  // segment.
  RecordingBridgePhase phase = RecordingBridgePhase::paused;
  if (const auto* capturing = std::get_if<RecordingPhase::Recording>(&recording->phase.value)) {
    segment = BoundedRecordingRuntimeEffectAdapter::handleForBridge(capturing->segment);
    phase = RecordingBridgePhase::recording;
  } else if (const auto* checkpointing = std::get_if<RecordingPhase::Checkpointing>(&recording->phase.value)) {
    const auto& checkpoint = checkpointing->checkpoint;
    segment = BoundedRecordingRuntimeEffectAdapter::handleForBridge(checkpoint.segment);
    // A checkpoint made in order to end the session shows as ending, so callers do not expect a
    // following segment.
    phase = std::holds_alternative<CheckpointDisposition::End>(checkpoint.disposition.value) ? RecordingBridgePhase::ending
                                                                                             : RecordingBridgePhase::checkpointing;
  }
  if (poisonedReasonCode_) phase = RecordingBridgePhase::poisoned;
  const std::optional<SegmentHandle> current = active_ ? active_->currentSegment : std::nullopt;
  std::optional<Instant> startedAt;
  std::optional<Instant> detectorResetAt;
  // The same segment keeps its times. If it began at 1000 and a tick settles at 4000, the start
  // stays 1000; restarting it at each settlement would put the checkpoint off for ever. With no
  // segment before or after, there is no time to set.
  if (segment == current) {
    if (active_) {
      startedAt = active_->segmentStartedAt;
      detectorResetAt = active_->nextNoVoiceDetectorResetAt;
    }
  } else if (segment) {
    // A new segment is timed from its settlement, not from when the runtime was asked to start it.
    startedAt = now;
    detectorResetAt = plus(now, noVoiceDetectorResetMilliseconds);
  }
  active_ = ActiveRecording{*sessionID, recording->authorityGeneration, phase, segment, startedAt, detectorResetAt};
}

RecordingBridge::Result RecordingBridge::poison(Lock& lock, std::string reasonCode, Failure failure) {
  // Set ahead of the revocation wait, during which other callers can enter and must already be
  // refused.
  poisonedReasonCode_ = std::move(reasonCode);
  if (active_) active_->phase = RecordingBridgePhase::poisoned;
  if (active_ && active_->currentSegment) {
    // Copied because the mutex is released during the wait and the lambda must not depend on
    // active_ staying as it is.
    const SegmentHandle current = *active_->currentSegment;
    await(lock, "poison.adapter_revoke", [&] { adapter_.bestEffortRevoke(current); });
  }
  return {makeSnapshot(), {}, {}, false, false, std::move(failure)};
}

// ---- Reads ------------------------------------------------------------------------------------------------------

BoundedRecordingBridgeSnapshot RecordingBridge::snapshot() {
  // Skips refusal(), so it also answers during an operation's wait and after poisoning. It can
  // therefore show provisional phases such as ending or checkpointing.
  const Lock lock(mutex_);
  return makeSnapshot();
}

// Asks the runtime directly, without mutex_ or refusal(). The answer need not match snapshot(),
// which tells of the last settled state.
std::optional<PrivacyPillProjection> RecordingBridge::privacyPill() { return runtime_.privacyPill(); }

// Like the next method, passes straight to the adapter without taking mutex_, so it is not refused
// while an operation is in flight or once the bridge is poisoned.
bool RecordingBridge::holdsSealedCapture(const SegmentHandle& segment) { return adapter_.holdsSealedCapture(segment); }

bool RecordingBridge::lastPersistenceFoundDiskFull() { return adapter_.lastPersistenceFoundDiskFull(); }

}  // namespace roridud
