/*
 * Sends each event to the reducer behind `host_`, carries out the effects it returns through the
 * bindings, and checks every answer against its request. The public methods go through `perform`,
 * which applies the effects in order; a playback mute or a stored segment feeds a follow-up event
 * back to the host, and its effects belong to the same transaction. One transaction runs at a
 * time, marked by a flag under `mutex_`, and the bindings are called with the mutex released. A
 * failed effect poisons the runtime, so later events are refused, and sets off containment unless
 * the failing step has already done its own.
 */
#include "bounded/runtime/BoundedSessionProductionRuntime.hpp"

#include <limits>
#include <utility>

namespace roridud {

using namespace BoundedSessionArbiter;
using Runtime = BoundedSessionProductionRuntime;
using Failure = BoundedSessionRuntimeFailure;

namespace {

constexpr std::uint64_t kLargestGeneration = std::numeric_limits<std::uint64_t>::max();

void append(std::vector<Effect>& to, std::vector<Effect> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// 64 hex digits are the 32 bytes of a SHA-256. Both cases pass here; the digest is lowercased
// before it goes to the host, so one digest has one spelling there.
bool isHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string lowercased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool isValidBoundedRecordingDurabilityProof(const BoundedRecordingSegmentDurabilityProof& proof,
                                            const BoundedRecordingSegmentPersistenceRequest& request,
                                            const BoundedRecordingPersistenceContract& contract) {
  // Every condition must hold, and the IDs, generation and segment tie the proof to this one
  // request. Subtracting 1 from the unsigned byte count checks both bounds at once: 0 wraps to the
  // largest value and fails, 1 to 2^30 pass, and 2^30 + 1 fails.
  return contract == BoundedRecordingPersistenceContract::canonical() &&
         proof.applicationID == request.applicationID && proof.authorityGeneration == request.authorityGeneration &&
         proof.segment == request.segment && proof.contractVersion == contract.version && proof.captureSealed &&
         proof.fileAndParentDirectorySynced && proof.authenticatedReadbackVerified && !proof.plaintextMediaPersisted &&
         static_cast<std::uint64_t>(proof.encryptedByteCount) - 1 < (std::uint64_t{1} << 30) &&
         !proof.durableCommitID.empty() && proof.durableCommitID.size() <= 128 && isHexDigest(proof.ciphertextSHA256);
}

// `host_` copies the state before `lastSettledState_` moves it away. Members are initialised in
// the order the class declares them, whatever this list says, so `host_` has to be declared first.
Runtime::BoundedSessionProductionRuntime(State initialState, BoundedSessionProductionBindings bindings,
                                         BoundedSessionArbiterClock clock)
    : host_(initialState, std::move(clock)), bindings_(std::move(bindings)), lastSettledState_(std::move(initialState)) {}

Runtime::Transaction Runtime::perform(const Event& event) {
  {
    // The checks and the claim share one lock, so two callers cannot both get through. The loser
    // is refused with the last settled state rather than made to wait, and so is a binding that
    // calls back into the runtime during a transaction.
    const std::lock_guard lock(mutex_);
    if (transactionInFlight_) return {lastSettledState_, {}, Failure::transactionInFlight()};
    if (poisonedReasonCode_) return {lastSettledState_, {}, Failure::poisoned(*poisonedReasonCode_)};
    transactionInFlight_ = true;
  }
  // Read before the event is reduced: an event that replaces the generation has its effects applied under the
  // one that was current when it arrived. Only this runtime sends to its host, so nothing moves in between.
  const std::uint64_t generation = host_.snapshot().authorityGeneration;
  const Transition transition = host_.send(event);
  // A rejection ran no effects, so it does not poison the runtime: the next event is accepted as
  // usual.
  if (transition.rejection) {
    const std::lock_guard lock(mutex_);
    lastSettledState_ = transition.state;
    transactionInFlight_ = false;
    return {transition.state, {}, Failure::reducerRejected(*transition.rejection)};
  }
  EffectProcessingResult result = applyEffects(transition.effects, generation);
  if (!result.failure) return settle(std::move(result.appliedEffects), std::nullopt);
  {
    // Poisoned before containment starts, while the transaction still counts as in flight, so no
    // other event can slip in between. The code kept is that of the failure that broke the
    // transaction; later ones during containment do not replace it.
    const std::lock_guard lock(mutex_);
    poisonedReasonCode_ = result.failure->reasonCode();
  }
  // A failed segment write has already sealed the recording and is marked contained. What
  // containment applies is added to the list, so the caller sees it too.
  if (!result.failureContained) append(result.appliedEffects, containFailure(transition.effects, generation));
  return settle(std::move(result.appliedEffects), std::move(result.failure));
}

Runtime::Transaction Runtime::settle(std::vector<Effect> applied, std::optional<Failure> failure) {
  State state = host_.snapshot();  // follow-up events may have moved it on
  const std::lock_guard lock(mutex_);
  lastSettledState_ = state;
  transactionInFlight_ = false;
  return {std::move(state), std::move(applied), std::move(failure)};
}

// Starting and resuming a recording come through here; pausing, checkpointing and stopping do not,
// so they work while recording is unavailable. A refusal here never reaches the host and poisons
// nothing.
Runtime::Transaction Runtime::gatedRecording(const Event& event) {
  if (!bindings_.recordingAvailability.isCanonical()) {
    const std::lock_guard lock(mutex_);
    return {lastSettledState_, {}, Failure::recordingUnavailable(bindings_.recordingAvailability.unavailableReasonCode())};
  }
  return perform(event);
}

// Stops at the first failure. Of three effects whose second fails, the first is reported as
// applied and the third is not tried, though whatever the failing step itself applied is kept.
// Follow-up effects run inside their step, so they come before the next effect of the list.
Runtime::EffectProcessingResult Runtime::applyEffects(const std::vector<Effect>& effects, std::uint64_t generation) {
  EffectProcessingResult accumulated;
  for (const Effect& effect : effects) {
    EffectProcessingResult step;
    if (const auto* mute = std::get_if<Effect::RequestExactPlaybackMute>(&effect.value)) {
      step = applyPlaybackMute(mute->lease, generation);
    } else if (const auto* persist = std::get_if<Effect::PersistEncryptedRecordingSegment>(&effect.value)) {
      step = persistRecordingSegment(persist->segment, generation);
    } else {
      step = applyThroughBinding(effect, generation);
    }
    append(accumulated.appliedEffects, std::move(step.appliedEffects));
    if (step.failure) {
      accumulated.failure = std::move(step.failure);
      accumulated.failureContained = step.failureContained;
      return accumulated;
    }
  }
  return accumulated;
}

Runtime::EffectProcessingResult Runtime::applyThroughBinding(const Effect& effect, std::uint64_t generation) {
  // The fresh ID ties the receipt to this attempt: one kept from an earlier application of an
  // equal effect does not match.
  const BoundedSessionEffectApplicationRequest request{Uuid::random(), generation, effect};
  // A binding that is not set counts as one that gave no receipt: the effect is unavailable and
  // the transaction fails.
  const auto receipt = bindings_.applyEffect ? bindings_.applyEffect(request) : std::nullopt;
  const std::string code(boundedSessionEffectCode(effect));
  if (!receipt) return {{}, Failure::effectUnavailable(code)};
  if (receipt->applicationID != request.applicationID || receipt->authorityGeneration != generation ||
      !(receipt->effect == request.effect)) {
    return {{}, Failure::effectReceiptMismatch(code)};
  }
  return {{effect}, std::nullopt};
}

Runtime::EffectProcessingResult Runtime::applyPlaybackMute(const PlaybackLease& lease, std::uint64_t generation) {
  const BoundedSessionPlaybackMuteRequest request{Uuid::random(), generation, lease};
  const auto proof = bindings_.mutePlayback ? bindings_.mutePlayback(request) : std::nullopt;
  if (!proof) return {{}, Failure::playbackMuteUnavailable()};
  if (proof->applicationID != request.applicationID || proof->authorityGeneration != generation ||
      !(proof->receipt.leaseID == lease.leaseID) || proof->receipt.generation != lease.generation) {
    return {{}, Failure::playbackMuteReceiptMismatch()};
  }
  // The host learns of the mute only after the proof matched both the request and the lease. A
  // rejected follow-up fails the step, and the mute is then not listed as applied.
  const Transition followUp = host_.send(Event::playbackMuteReceipt(proof->receipt));
  if (followUp.rejection) return {{}, Failure::effectReceiptMismatch("playback_mute_follow_up")};
  EffectProcessingResult result = applyEffects(followUp.effects, generation);
  // Put in front because the mute came before its follow-up effects; it stays listed even if one
  // of those failed.
  result.appliedEffects.insert(result.appliedEffects.begin(), Effect::requestExactPlaybackMute(lease));
  return result;
}

Runtime::EffectProcessingResult Runtime::persistRecordingSegment(const RecordingSegment& segment,
                                                                 std::uint64_t generation) {
  // Seals first, then reports: the result carries what the sealing applied, and its `true` keeps
  // `perform` from running `containFailure` on top.
  const auto sealed = [&](Failure failure) {
    return EffectProcessingResult{sealRecordingPersistenceFailure(segment), std::move(failure), true};
  };
  const auto* available = std::get_if<BoundedRecordingRuntimeAvailability::Available>(
      &bindings_.recordingAvailability.value);
  // Checked again although starting and resuming are gated, because the other events reach the
  // host without that gate.
  if (available == nullptr || !bindings_.recordingAvailability.isCanonical()) {
    return sealed(Failure::recordingDurabilityUnavailable());
  }
  const BoundedRecordingSegmentPersistenceRequest request{Uuid::random(), generation, segment};
  const auto proof = bindings_.persistRecordingSegment ? bindings_.persistRecordingSegment(request) : std::nullopt;
  if (!proof) return sealed(Failure::recordingDurabilityUnavailable());
  if (!isValidBoundedRecordingDurabilityProof(*proof, request, available->contract)) {
    return sealed(Failure::recordingDurabilityProofInvalid());
  }
  const Transition followUp = host_.send(Event::recordingSegmentPersisted(
      {segment.sessionID, segment.segmentID, segment.authorityGeneration, lowercased(proof->ciphertextSHA256)}));
  // Here the proof was valid, so the segment is not sealed as failed. The failure is left
  // uncontained, and `perform` runs the general containment.
  if (followUp.rejection) return {{}, Failure::effectReceiptMismatch("recording_persist_follow_up"), false};
  // The follow-up effects run under the segment's own generation, not the one the transaction
  // began with.
  EffectProcessingResult result = applyEffects(followUp.effects, segment.authorityGeneration);
  result.appliedEffects.insert(result.appliedEffects.begin(), Effect::persistEncryptedRecordingSegment(segment));
  return result;
}

std::vector<Effect> Runtime::sealRecordingPersistenceFailure(const RecordingSegment& segment) {
  // Built from the segment alone, so the same segment gives the same ID: session "s1", generation
  // 7 and ordinal 3 give "persistence-failed-s1-7-3".
  ArchiveID archive{"persistence-failed-" + segment.sessionID.rawValue + "-" +
                    std::to_string(segment.authorityGeneration) + "-" + std::to_string(segment.ordinal)};
  const Transition sealing = host_.send(Event::recordingSegmentPersistenceFailed(
      segment.sessionID, segment.segmentID, segment.authorityGeneration, std::move(archive)));
  // Even when the host refuses the sealing, the caller still reports the persistence failure, just
  // with no applied effects.
  if (sealing.rejection) return {};
  // A failure while the sealing's own effects are applied is dropped: the persistence failure is the one reported.
  return applyEffects(sealing.effects, segment.authorityGeneration).appliedEffects;
}

// Goes over the whole failed transition again, but only for playback mutes and microphone
// revocations, then revokes the generation. Those after the failure get their first try here;
// those before it are applied a second time under a new application ID, so their bindings can be
// asked twice and the list can name them twice. Failures are dropped, so one does not keep the
// rest from being tried.
std::vector<Effect> Runtime::containFailure(const std::vector<Effect>& effects, std::uint64_t generation) {
  std::vector<Effect> applied;
  for (const Effect& effect : effects) {
    if (const auto* mute = std::get_if<Effect::RequestExactPlaybackMute>(&effect.value)) {
      append(applied, applyPlaybackMute(mute->lease, generation).appliedEffects);
    } else if (std::holds_alternative<Effect::RevokeMicrophone>(effect.value)) {
      append(applied, applyThroughBinding(effect, generation).appliedEffects);
    }
  }
  // Read afresh: the failed transition may itself have replaced the generation.
  const std::uint64_t current = host_.snapshot().authorityGeneration;
  // At the largest value `current + 1` would wrap to 0, so the revocation is left out and only the
  // effects above count.
  if (current == kLargestGeneration) return applied;
  const Transition revocation = host_.send(Event::revokeGeneration({current, current + 1}));
  if (revocation.rejection) return applied;
  // Applied under the outgoing generation, as `perform` does: when 7 is replaced by 8, these
  // requests still carry 7.
  append(applied, applyEffects(revocation.effects, current).appliedEffects);
  return applied;
}

Runtime::State Runtime::snapshot() {
  const std::lock_guard lock(mutex_);
  // During a transaction the host may be between an event and its follow-ups, so readers get the
  // last settled state instead.
  if (!transactionInFlight_) lastSettledState_ = host_.snapshot();
  return lastSettledState_;
}

// Follows `snapshot`, so the pill does not change halfway through a transaction. The qualified
// name is needed: unqualified, it would find this method itself.
std::optional<PrivacyPillProjection> Runtime::privacyPill() { return BoundedSessionArbiter::privacyPill(snapshot()); }

Runtime::Transaction Runtime::startConversation(const ConversationStartRequest& r) {
  return perform(Event::startConversation(r));
}
Runtime::Transaction Runtime::continueConversation(const ConversationTurnRequest& r) {
  return perform(Event::continueConversation(r));
}
Runtime::Transaction Runtime::commitConversationCapture(const CaptureCommit& c) {
  return perform(Event::captureCommitted(c));
}
Runtime::Transaction Runtime::completeConversationTurn(const VoiceTurnCompletion& c) {
  return perform(Event::voiceTurnCompleted(c));
}
Runtime::Transaction Runtime::observePlaybackBegan(const PlaybackLease& l) { return perform(Event::playbackBegan(l)); }
Runtime::Transaction Runtime::observePlaybackDrain(const PlaybackDrainReceipt& r) {
  return perform(Event::playbackDrainReceipt(r));
}
Runtime::Transaction Runtime::startRecording(const RecordingStartRequest& r) {
  return gatedRecording(Event::startRecording(r));
}
Runtime::Transaction Runtime::pauseRecording(const RecordingControl& c) { return perform(Event::pauseRecording(c)); }
Runtime::Transaction Runtime::resumeRecording(const RecordingResumeRequest& r) {
  return gatedRecording(Event::resumeRecording(r));
}
Runtime::Transaction Runtime::noteRecordingVoiceActivity(const RecordingVoiceActivity& a) {
  return perform(Event::recordingVoiceActivity(a));
}
Runtime::Transaction Runtime::checkpointRecording(const RecordingCheckpointRequest& r) {
  return perform(Event::recordingCheckpointDue(r));
}
Runtime::Transaction Runtime::updateRecordingSTTEgress(const SegmentSTTEgressUpdate& u) {
  return perform(Event::updateSegmentSTTEgress(u));
}
Runtime::Transaction Runtime::requestRecordingAnalysis(const RecordingAnalysisRequest& r) {
  return perform(Event::requestRecordingAnalysis(r));
}
// Has no way past the checks in `perform`: a stop is refused while another transaction runs and
// once the runtime is poisoned, so the caller has to look at the returned failure.
Runtime::Transaction Runtime::stopSession(const SessionControl& c) { return perform(Event::stopSession(c)); }
Runtime::Transaction Runtime::applyPrivacyBoundary(const PrivacyBoundary& b) {
  return perform(Event::privacyBoundary(b));
}
Runtime::Transaction Runtime::revokeGeneration(const GenerationRevocation& r) {
  return perform(Event::revokeGeneration(r));
}
// The effects of this event are applied under the generation it replaces, which `perform` reads
// before sending it.
Runtime::Transaction Runtime::changeOwner(const OwnerID& owner, std::uint64_t replacement) {
  return perform(Event::ownerChanged(owner, replacement));
}
Runtime::Transaction Runtime::noteProcessRestart(const BootID& boot, std::uint64_t replacement) {
  return perform(Event::processRestarted(boot, replacement));
}
// A tick is a full transaction: if it meets another in flight it is refused, not queued, and its
// effects can fail and poison the runtime like those of other events.
Runtime::Transaction Runtime::tick() { return perform(Event::tick()); }

}  // namespace roridud
