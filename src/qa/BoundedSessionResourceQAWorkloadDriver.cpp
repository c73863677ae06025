/*
 * Drives one conversation and one recording through the production runtime with synthetic frames.
 * Its bindings hand the runtime's effects and mutes to host_ and send recorded audio from host_ to
 * the encrypted store. The frame methods admit audio first and then let a local voice detector
 * decide whether a turn ends or voice activity is noted. phase_ gates the frames, checkpoints and
 * session ends, while state_ holds the state of the latest transaction. The first failure code
 * sticks and stops further frames and session starts.
 */
#include "qa/BoundedSessionResourceQAWorkloadDriver.hpp"

#include <array>
#include <variant>

#include "base/Crypto.hpp"
#include "bounded/core/BoundedSessionArbiterClock.hpp"
#include "bounded/core/PrivacyPillProjection.hpp"
#include "bounded/runtime/BoundedSessionProductionRuntime.hpp"
#include "bounded/store/BoundedRecordingEncryptedSegmentStore.hpp"
#include "qa/QAFormat.hpp"
#include "qa/QAIdentityLabels.hpp"

namespace roridud {

namespace {


constexpr std::size_t kFrameSamples = 480;  // 20 ms at 24 kHz

// The synthetic frames, made once: a square wave of RMS 4000 (far above the detector's 420) and digital silence.
const Bytes& voicedFrame() {
  static const Bytes frame = [] {
    Bytes bytes(kFrameSamples * 2);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      // The sign flips at every sample, so each sample has the magnitude 4000. The bytes are
      // written low byte first on any machine: 4000 becomes A0 0F and -4000 becomes 60 F0.
      const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(i % 2 == 0 ? 4000 : -4000));
      bytes[2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    return bytes;
  }();
  return frame;
}

const Bytes& silentFrame() {
  static const Bytes frame(kFrameSamples * 2, 0);
  return frame;
}

// Both detectors share every setting but the longest segment, 30 s for a conversation turn and 600
// s for a recording. The 0.25 s of minimum speech fit into a turn's one voiced second, and 0.7 s
// of silence are 35 frames.
LocalVoiceActivityDetector detector(double maximumSegmentSeconds) {
  LocalVoiceActivityDetector vad;
  vad.sampleRate = 24'000;
  vad.speechThresholdRMS = 420;
  vad.minimumSpeechSeconds = 0.25;
  vad.endpointSilenceSeconds = 0.7;
  vad.maximumSegmentSeconds = maximumSegmentSeconds;
  return vad;
}

// The enumerator's value is the index, so the names must stand in the order of the enumeration.
// The assertion ties only the last enumerator to the count of 26: an added rejection stops the
// build, but a changed order would not.
std::string_view rejectionName(BoundedSessionArbiter::Rejection rejection) {
  static constexpr std::array<std::string_view, 26> names{
      "clock_moved_backwards", "owner_mismatch", "stale_authority_generation",
      "replacement_generation_not_monotonic", "authority_generation_exhausted", "session_already_active",
      "no_active_session", "wrong_session", "wrong_session_kind", "turn_generation_mismatch", "turn_identity_reused",
      "capture_token_reused", "conversation_turn_budget_exhausted", "turn_identity_mismatch",
      "capture_token_mismatch", "microphone_already_owned", "conversation_not_ready", "playback_not_muted",
      "playback_receipt_mismatch", "turn_generation_exhausted", "recording_not_ready", "segment_mismatch",
      "durability_receipt_mismatch", "egress_grant_mismatch", "archive_not_found", "analysis_scope_not_explicit"};
  static_assert(static_cast<std::size_t>(BoundedSessionArbiter::Rejection::analysisScopeNotExplicit) + 1 == names.size());
  return names[static_cast<std::size_t>(rejection)];
}

std::string_view pillStatusName(BoundedSessionArbiter::PrivacyPillStatus status) {
  switch (status) {
    case BoundedSessionArbiter::PrivacyPillStatus::preparing: return "preparing";
    case BoundedSessionArbiter::PrivacyPillStatus::listening: return "listening";
    case BoundedSessionArbiter::PrivacyPillStatus::thinking: return "thinking";
    case BoundedSessionArbiter::PrivacyPillStatus::recording: return "recording";
    case BoundedSessionArbiter::PrivacyPillStatus::checkpointing: return "checkpointing";
    // The QA files name the statuses they always had: a pause's seal was projected as ending.
    case BoundedSessionArbiter::PrivacyPillStatus::pausing: return "ending";
    case BoundedSessionArbiter::PrivacyPillStatus::paused: return "paused";
    case BoundedSessionArbiter::PrivacyPillStatus::ending: return "ending";
  }
  return "hidden";
}

// Returns null both without a session and when the active one is a recording, so callers need a
// single check. The pointer reaches into the given state and must not be used after accept has
// replaced state_.
const BoundedSessionArbiter::ConversationState* activeConversation(const BoundedSessionArbiter::State& state) {
  return state.activeSession ? std::get_if<BoundedSessionArbiter::ConversationState>(&*state.activeSession) : nullptr;
}

const BoundedSessionArbiter::RecordingState* activeRecording(const BoundedSessionArbiter::State& state) {
  return state.activeSession ? std::get_if<BoundedSessionArbiter::RecordingState>(&*state.activeSession) : nullptr;
}

std::string sessionIDOf(const BoundedSessionArbiter::ActiveSession& session) {
  return std::visit([](const auto& s) { return s.sessionID.rawValue; }, session);
}

}  // namespace

// Puts the kind of failure before its own code, so a rejection for owner_mismatch reads
// reducer_rejected_owner_mismatch, and accept adds bounded_runtime_ in front. Kinds without a
// branch here fall back to the failure's reasonCode.
std::string describeResourceQARuntimeFailure(const BoundedSessionRuntimeFailure& failure) {
  using F = BoundedSessionRuntimeFailure;
  if (const auto* poisoned = std::get_if<F::Poisoned>(&failure.value)) return "poisoned_" + poisoned->reasonCode;
  if (const auto* unavailable = std::get_if<F::RecordingUnavailable>(&failure.value)) {
    return "recording_unavailable_" + unavailable->reasonCode;
  }
  if (const auto* rejected = std::get_if<F::ReducerRejected>(&failure.value)) {
    return "reducer_rejected_" + std::string(rejectionName(rejected->rejection));
  }
  if (const auto* effect = std::get_if<F::EffectUnavailable>(&failure.value)) {
    return "effect_unavailable_" + effect->effectCode;
  }
  if (const auto* effect = std::get_if<F::EffectReceiptMismatch>(&failure.value)) {
    return "effect_receipt_mismatch_" + effect->effectCode;
  }
  return failure.reasonCode();
}

namespace {

// Hashes a label and three identity strings, each preceded by a separator. The 32-byte SHA-256
// digest has exactly the length of an AES-256 key, the cipher named in the persistence contract.
// The same inputs give the same key; a changed label or order gives another, which cannot open
// segments written before.
crypto::SymmetricKey segmentKeyMaterial(std::string_view campaignID, std::string_view sourceNonceSHA256,
                                        std::string_view appBinarySHA256) {
  std::string material(qa::labels::resourceSegmentKey);
  for (const std::string_view text : {campaignID, sourceNonceSHA256, appBinarySHA256}) {
    material += qa::kIdentitySeparator;
    material += text;
  }
  const crypto::Digest digest =
      crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(material.data()), material.size()));
  return crypto::SymmetricKey::fromBytes(ByteView(digest.data(), digest.size()));
}

}  // namespace

BoundedSessionResourceQAKeyProvider::BoundedSessionResourceQAKeyProvider(const BoundedSessionResourceQAModePass&,
                                                                         std::string_view campaignID,
                                                                         std::string_view sourceNonceSHA256,
                                                                         std::string_view appBinarySHA256)
    : key_(segmentKeyMaterial(campaignID, sourceNonceSHA256, appBinarySHA256)) {}

// keyProvider_ reads campaignID_, and members are initialised in the order of their declaration,
// so campaignID_ has to be declared ahead of it. The runtime is created last, from the finished
// bindings.
BoundedSessionResourceQAWorkloadDriver::BoundedSessionResourceQAWorkloadDriver(
    const BoundedSessionResourceQAModePass& pass, std::string campaignID, std::string_view sourceNonceSHA256,
    std::string_view appBinarySHA256, const std::filesystem::path& encryptedSegmentsURL, const Clock& clock)
    : campaignID_(std::move(campaignID)),
      keyProvider_(pass, campaignID_, sourceNonceSHA256, appBinarySHA256),
      conversationVAD_(detector(30)),
      recordingVAD_(detector(600)) {
  store_ = std::make_unique<BoundedRecordingEncryptedSegmentStore>("g11-" + campaignID_, encryptedSegmentsURL,
                                                                   keyProvider_);
  state_.ownerID = owner();
  state_.bootID = {"g11-" + campaignID_};
  state_.authorityGeneration = kAuthorityGeneration;
  state_.lastObservedAt = BoundedSessionArbiter::Instant{0};
  state_.microphoneOwner = BoundedSessionArbiter::MicrophoneOwner::none();
  state_.playback = BoundedSessionArbiter::PlaybackState::idle();

  BoundedSessionProductionBindings bindings;
  BoundedRecordingPersistenceContract contract;
  contract.version = std::string(BoundedRecordingPersistenceContract::canonicalVersion);
  contract.cipher = BoundedRecordingPersistenceContract::Cipher::aes256GCM;
  contract.durableCommit = BoundedRecordingPersistenceContract::DurableCommit::fileAndParentDirectoryFsync;
  contract.readback = BoundedRecordingPersistenceContract::Readback::authenticatedCiphertext;
  contract.restartPolicy = BoundedRecordingPersistenceContract::RestartPolicy::neverResumeCapture;
  contract.ciphertextOnlyAtRest = true;
  contract.exactSegmentIdempotency = true;
  bindings.recordingAvailability = BoundedRecordingRuntimeAvailability::available(contract);
  // The lambdas capture this, so the driver has to stay at one address for as long as the runtime
  // can call them. A refusal by the host is passed on as nullopt, without a receipt.
  bindings.applyEffect = [this](const BoundedSessionEffectApplicationRequest& request)
      -> std::optional<BoundedSessionEffectApplicationReceipt> {
    if (!host_.apply(request.effect)) return std::nullopt;
    return BoundedSessionEffectApplicationReceipt{request.applicationID, request.authorityGeneration, request.effect};
  };
  bindings.mutePlayback = [this](const BoundedSessionPlaybackMuteRequest& request) {
    return host_.mutePlayback(request);
  };
  // Takes the segment's PCM from the host, stages it, has the store persist it and returns the
  // proof. Both the success and the catch path call settlePersistence; if nothing was taken,
  // nothing is in flight to settle.
  bindings.persistRecordingSegment = [this](const BoundedRecordingSegmentPersistenceRequest& request)
      -> std::optional<BoundedRecordingSegmentDurabilityProof> {
    std::optional<Bytes> pcm = host_.takeRecordingPCM(request.segment);
    if (!pcm) return std::nullopt;
    try {
      store_->stage(*pcm, request.segment);
      BoundedRecordingSegmentDurabilityProof proof = store_->persist(request);
      host_.settlePersistence(proof.encryptedByteCount);
      return proof;
    } catch (const std::exception&) {
      // The runtime never asks again after a failed persistence: the staged audio is not kept in the clear.
      store_->discard(request.segment);
      host_.settlePersistence(std::nullopt);
      return std::nullopt;
    }
  };
  runtime_ = std::make_unique<BoundedSessionProductionRuntime>(state_, std::move(bindings),
                                                               BoundedSessionArbiterClock::uptimeOf(clock));
}

BoundedSessionResourceQAWorkloadDriver::~BoundedSessionResourceQAWorkloadDriver() = default;

// Only the first code is kept, so a later consequence does not cover the cause. The false result
// lets callers refuse and record in one statement.
bool BoundedSessionResourceQAWorkloadDriver::fail(std::string_view code) {
  if (failureCode_.empty()) failureCode_ = std::string(code);
  return false;
}

// Takes over the transaction's state even when it failed, so snapshot and the next precondition
// see what the runtime reached.
bool BoundedSessionResourceQAWorkloadDriver::accept(const BoundedSessionRuntimeTransaction& transaction) {
  state_ = transaction.state;
  if (!transaction.failure) return true;
  return fail("bounded_runtime_" + describeResourceQARuntimeFailure(*transaction.failure));
}

bool BoundedSessionResourceQAWorkloadDriver::startConversation() {
  if (!failureCode_.empty() || state_.activeSession) return fail("conversation_start_precondition_failed");
  BoundedSessionArbiter::ConversationStartRequest request;
  request.ownerID = owner();
  request.sessionID = {campaignID_ + "-conversation"};
  request.firstTurnID = {"turn-1"};
  request.firstTurnGeneration = 1;
  request.captureToken = {"capture-1"};
  request.authorityGeneration = kAuthorityGeneration;
  request.source = BoundedSessionArbiter::AuthoritativeSessionStart::fnVoiceTurn;
  if (!accept(runtime_->startConversation(request))) return false;
  phase_ = "conversation";
  conversationSessionCount_ = 1;
  standardTurnStarted_ = 1;
  return true;
}

// The frame is admitted before the detector hears it, because an endpoint settles the turn and
// closes its capture; a frame appended afterwards would miss its turn.
bool BoundedSessionResourceQAWorkloadDriver::ingestConversationFrame() {
  if (phase_ != "conversation" || !failureCode_.empty()) return false;
  // Each turn speaks for its first second and is silent afterwards.
  const Bytes& frame = conversationFrameInTurn_ <= 49 ? voicedFrame() : silentFrame();
  if (!host_.append(frame, audioFrameCount_)) return fail("conversation_pcm_ingress_failed");
  // Counted only after admission and shared with the recording, so the frame indexes, and the
  // times the host makes from them, run on without a gap.
  ++audioFrameCount_;
  conversationDurationMilliseconds_ += 20;
  ++conversationFrameInTurn_;
  const LocalVADEvent event = conversationVAD_.consume(frame);
  if (event == LocalVADEvent::endpointReached || event == LocalVADEvent::maximumSegmentReached) {
    return settleConversationTurn();
  }
  return true;
}

// Carries a turn from its open capture to the next one: commit, completion, end of the reply,
// continuation. A failed step sets the failure code and skips the rest.
bool BoundedSessionResourceQAWorkloadDriver::settleConversationTurn() {
  const BoundedSessionArbiter::ConversationState* conversation = activeConversation(state_);
  const auto* capturing =
      conversation != nullptr ? std::get_if<BoundedSessionArbiter::ConversationPhase::Capturing>(&conversation->phase.value) : nullptr;
  if (capturing == nullptr) return fail("conversation_capture_lease_missing");
  // Copied, because accept replaces state_ and the pointer into it would no longer lead to this
  // lease.
  const BoundedSessionArbiter::TurnCaptureLease lease = capturing->lease;
  if (!accept(runtime_->commitConversationCapture(BoundedSessionArbiter::CaptureCommit{lease, true}))) return false;
  const std::int64_t n = ++standardTurnCommitted_;
  // Even commits are answered by voice, odd ones by text or silence: with n = 3 no playback
  // starts, with n = 4 the lease is playback-4 with generation 4.
  const bool spoken = n % 2 == 0;
  const BoundedSessionArbiter::PlaybackLease playback{{"playback-" + std::to_string(n)}, static_cast<std::uint64_t>(n)};
  // The reply starts after the commit, whose effect closes the capture in finishConversation; over
  // an open capture it would count as an authority split. It starts before the runtime hears of
  // it, so that a mute finds a reply playing.
  if (spoken) host_.beginPlayback();
  const BoundedSessionArbiter::VoiceTurnCompletion completion{lease.identity, kAuthorityGeneration,
                                       spoken ? BoundedSessionArbiter::VoiceTurnSurface::semanticVoice(playback)
                                              : BoundedSessionArbiter::VoiceTurnSurface::textOrSilent()};
  if (!accept(runtime_->completeConversationTurn(completion))) return false;
  ++standardTurnCompleted_;
  const std::int64_t k = ++nextTurnOrdinal_;
  BoundedSessionArbiter::ConversationTurnRequest next;
  next.ownerID = owner();
  next.conversationID = lease.identity.conversationID;
  next.turnID = {"turn-" + std::to_string(k)};
  next.turnGeneration = lease.identity.generation + 1;
  next.captureToken = {"capture-" + std::to_string(k)};
  next.authorityGeneration = kAuthorityGeneration;
  next.activation = BoundedSessionArbiter::ConversationTurnActivation::automaticAfterResponse;
  // A spoken reply with 6 completed turns is interrupted; with 2, 4, 8 or 10 it plays to its end.
  // On the interrupting path the host's playback flag stays set, so mutePlayback has a reply to
  // stop, and no drain is reported.
  if (spoken && standardTurnCompleted_ % 6 == 0) {
    // The user barges in: the runtime has the reply muted exactly before the next turn's capture begins.
    next.activation = BoundedSessionArbiter::ConversationTurnActivation::fn;
  } else if (spoken) {
    // The host stops playing before the next capture is asked for, since begin refuses a capture
    // while a reply plays.
    host_.endPlayback();
    if (!accept(runtime_->observePlaybackDrain(BoundedSessionArbiter::PlaybackDrainReceipt{playback.leaseID, playback.generation}))) {
      return false;
    }
  }
  if (!accept(runtime_->continueConversation(next))) return false;
  ++standardTurnStarted_;
  // Reset only once the next turn is granted, so that turn opens with its own voiced second and
  // the detector counts afresh.
  conversationFrameInTurn_ = 0;
  conversationVAD_.resetCounters();
  return true;
}

// Ends the conversation by a tick, which lets the runtime act on the time that has passed, or by
// an explicit stop that names the session. A required limit that the tick does not report is a
// failure and leaves phase_ unchanged.
bool BoundedSessionResourceQAWorkloadDriver::endConversation(bool requireHardLimit) {
  if (phase_ != "conversation") return fail("conversation_end_precondition_failed");
  BoundedSessionRuntimeTransaction transaction;
  if (requireHardLimit) {
    transaction = runtime_->tick();
  } else {
    if (!state_.activeSession) return fail("conversation_session_missing");
    BoundedSessionArbiter::SessionControl control;
    control.ownerID = owner();
    control.sessionID = {sessionIDOf(*state_.activeSession)};
    control.authorityGeneration = kAuthorityGeneration;
    control.source = BoundedSessionArbiter::ExplicitSessionControl::privacyPillStop;
    transaction = runtime_->stopSession(control);
  }
  if (!accept(transaction)) return false;
  // The flag is rebuilt from this transaction's effects alone. The ended session must be a
  // conversation and the reason its hard limit, so an end for another reason does not count.
  conversationHardLimitObserved_ = false;
  for (const BoundedSessionArbiter::Effect& effect : transaction.appliedEffects) {
    const auto* ended = std::get_if<BoundedSessionArbiter::Effect::SessionEnded>(&effect.value);
    if (ended != nullptr && ended->receipt.kind == BoundedSessionArbiter::SessionKind::conversation &&
        ended->receipt.reason == BoundedSessionArbiter::SessionEndReason::conversationHardLimit) {
      conversationHardLimitObserved_ = true;
    }
  }
  if (requireHardLimit && !conversationHardLimitObserved_) return fail("conversation_hard_limit_not_observed");
  phase_ = "between_sessions";
  return true;
}

bool BoundedSessionResourceQAWorkloadDriver::startRecording() {
  if (!failureCode_.empty() || state_.activeSession) return fail("recording_start_precondition_failed");
  BoundedSessionArbiter::RecordingStartRequest request;
  request.ownerID = owner();
  request.sessionID = {campaignID_ + "-recording"};
  request.firstSegmentID = {"segment-0"};
  request.authorityGeneration = kAuthorityGeneration;
  request.source = BoundedSessionArbiter::AuthoritativeSessionStart::fnVoiceTurn;
  if (!accept(runtime_->startRecording(request))) return false;
  phase_ = "recording";
  recordingSessionCount_ = 1;
  return true;
}

// Admits frames as the conversation does, but no detector event ends a segment here. The start of
// speech is the one event passed on to the runtime; segments change through checkpointRecording.
bool BoundedSessionResourceQAWorkloadDriver::ingestRecordingFrame() {
  if (phase_ != "recording" || !failureCode_.empty()) return false;
  // One second of voice, one of silence, from the start of each segment.
  const Bytes& frame = recordingFrameInSegment_ % 100 <= 49 ? voicedFrame() : silentFrame();
  if (!host_.append(frame, audioFrameCount_)) return fail("recording_pcm_ingress_failed");
  ++audioFrameCount_;
  ++recordingFrameInSegment_;
  // The detector is reset only at checkpoints, so it reports one speech start per segment.
  if (recordingVAD_.consume(frame) != LocalVADEvent::speechStarted) return true;
  const BoundedSessionArbiter::RecordingState* recording = activeRecording(state_);
  const auto* current = recording != nullptr ? std::get_if<BoundedSessionArbiter::RecordingPhase::Recording>(&recording->phase.value) : nullptr;
  // The frame has been admitted by now, so a session outside its recording phase is no failure;
  // there is just no current segment to credit with speech.
  if (current == nullptr) return true;
  const BoundedSessionArbiter::RecordingVoiceActivity activity{owner(), current->segment.sessionID, current->segment.segmentID,
                                        kAuthorityGeneration};
  return accept(runtime_->noteRecordingVoiceActivity(activity));
}

bool BoundedSessionResourceQAWorkloadDriver::checkpointRecording() {
  const BoundedSessionArbiter::RecordingState* recording = activeRecording(state_);
  const auto* current = recording != nullptr ? std::get_if<BoundedSessionArbiter::RecordingPhase::Recording>(&recording->phase.value) : nullptr;
  if (phase_ != "recording" || current == nullptr) return fail("recording_checkpoint_precondition_failed");
  BoundedSessionArbiter::RecordingCheckpointRequest request;
  request.ownerID = owner();
  request.sessionID = current->segment.sessionID;
  request.currentSegmentID = current->segment.segmentID;
  request.nextSegmentID = {"segment-" + std::to_string(nextSegmentOrdinal_)};
  request.authorityGeneration = kAuthorityGeneration;
  // Raised before the call, so a refused checkpoint does not leave its segment name to be used
  // again.
  ++nextSegmentOrdinal_;
  if (!accept(runtime_->checkpointRecording(request))) return false;
  ++recordingCheckpointCount_;
  // These change only after an accepted checkpoint: the new segment begins with a voiced second,
  // and the reset detector can report its speech start.
  recordingFrameInSegment_ = 0;
  recordingVAD_.resetCounters();
  return true;
}

// Unlike the conversation's stop, this one names an archive. phase_ becomes finished only once the
// runtime accepts, and from then on frames and checkpoints are refused.
bool BoundedSessionResourceQAWorkloadDriver::stopRecording() {
  if (phase_ != "recording" || !state_.activeSession) return fail("recording_stop_precondition_failed");
  BoundedSessionArbiter::SessionControl control;
  control.ownerID = owner();
  control.sessionID = {sessionIDOf(*state_.activeSession)};
  control.authorityGeneration = kAuthorityGeneration;
  control.source = BoundedSessionArbiter::ExplicitSessionControl::privacyPillStop;
  control.archiveID = BoundedSessionArbiter::ArchiveID{campaignID_ + "-archive"};
  if (!accept(runtime_->stopSession(control))) return false;
  phase_ = "finished";
  return true;
}

// Joins the driver's counts with the host's. The pill is computed from state_, the result of the
// latest transaction, so time passed since then does not show until another one. Without a pill
// the kind is none, the status hidden and the microphone off.
BoundedSessionResourceQAWorkloadDriver::Snapshot BoundedSessionResourceQAWorkloadDriver::snapshot() const {
  Snapshot snapshot;
  snapshot.phase = phase_;
  const std::optional<BoundedSessionArbiter::PrivacyPillProjection> pill = BoundedSessionArbiter::privacyPill(state_);
  snapshot.sessionKind = !pill ? "none" : pill->kind == BoundedSessionArbiter::SessionKind::conversation ? "conversation" : "recording";
  snapshot.authorityGeneration = state_.authorityGeneration;
  snapshot.privacyPillStatus = pill ? std::string(pillStatusName(pill->status)) : "hidden";
  snapshot.privacyPillMicrophoneOn = pill && pill->microphoneOn;
  snapshot.audioFrameCount = audioFrameCount_;
  snapshot.conversationSessionCount = conversationSessionCount_;
  snapshot.conversationDurationMilliseconds = conversationDurationMilliseconds_;
  snapshot.conversationHardLimitObserved = conversationHardLimitObserved_;
  snapshot.standardTurnStarted = standardTurnStarted_;
  snapshot.standardTurnCommitted = standardTurnCommitted_;
  snapshot.standardTurnCompleted = standardTurnCompleted_;
  snapshot.recordingSessionCount = recordingSessionCount_;
  snapshot.recordingCheckpointCount = recordingCheckpointCount_;
  snapshot.host = host_.snapshot();
  snapshot.failureCode = failureCode_;
  return snapshot;
}

}  // namespace roridud
