// The session arbiter's dispatch, the one settlement of a turn, and the close-out of a dead capture.

#include "dictation/QACampaignNeighbour.hpp"
#include "dictation/DictationController.hpp"

#include "audio/CaptureDeathReason.hpp"
#include "audio/CapturePCMIngressQueue.hpp"
#include "base/Json.hpp"
#include "base/async/Clock.hpp"
#include "dictation/BoundedSessionNeighbour.hpp"
#include "dictation/DictationPrivacyBoundary.hpp"
#include "dictation/DictationRecoveryNeighbour.hpp"
#include "dictation/DictationSpeechOutput.hpp"
#include "dictation/DictationTextDelivery.hpp"
#include "dictation/ReviewSurfaces.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/TurnLedger.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

namespace {

using DispatchEffectKind = SessionArbiter::Effect::Kind;
using ObservedFace = SessionArbiter::TurnFace;

constexpr const char* kPrivacyPauseReason = "语音采集因隐私/系统状态暂停";

}  // namespace

// dictateFallbackTimer is declared ahead of deps_ in the class, so it is built first and has to
// read the parameter. The other timers come after deps_ and read the member, because by then the
// parameter has been moved from. Reordering the members in the header changes which of the two is
// valid.
DictationController::DictationController(Dependencies dependencies)
    : dictateFallbackTimer(dependencies.clock, dependencies.main),
      deps_(std::move(dependencies)),
      capturePreparationHintTimer_(deps_.clock, deps_.main),
      dictateStartTimer_(deps_.clock, deps_.main),
      captureLimitTimer_(deps_.clock, deps_.main),
      gatewayReconnectTimer_(deps_.clock, deps_.main) {}

DictationController::~DictationController() = default;

bool DictationController::syntheticQARuns() const {
  return deps_.syntheticQA != nullptr && deps_.syntheticQA->syntheticQAActive();
}

// Nothing is built or recorded unless the product events are loaded. With no captureEventSource
// callback the event goes out without a source.
void DictationController::recordCaptureEvent(SignedAppObserverV2EventName name) const {
  if (!deps_.productEvents.loaded()) return;
  SignedAppObserverV2Attributes attributes;
  attributes.success = true;
  deps_.productEvents.record(name, deps_.captureEventSource ? deps_.captureEventSource() : std::nullopt, attributes);
}

void DictationController::recordGestureCommit(std::string_view gesture) const {
  if (!deps_.productEvents.loaded()) return;
  SignedAppObserverV2Attributes attributes;
  attributes.action = "commit";
  attributes.gesture = std::string(gesture);
  attributes.success = true;
  deps_.productEvents.record(SignedAppObserverV2EventName::gestureAction, std::nullopt, attributes);
}

void DictationController::log(std::string_view line) const {
  if (deps_.log) deps_.log(line);
}

void DictationController::show(AppState state, std::optional<std::string> detail) {
  deps_.interfaceState.set(state, std::move(detail));
}

// Asked anew on each call, since a reload replaces the stream. Callers test the result for null
// and should not keep the pointer beyond the current step.
GatewayStream* DictationController::stream() const { return deps_.stream ? deps_.stream() : nullptr; }

std::uint64_t DictationController::uptimeNanoseconds() const {
  return static_cast<std::uint64_t>(deps_.clock.uptime().count());
}

// --- Dispatch ---

void DictationController::dispatchSession(const SessionArbiter::Event& event) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  sessionEventQueue_.push_back(event);
  // An effect that dispatches only queues: the drain further up the stack reduces it after the effect returns.
  if (drainingSessionEvents_) return;
  // Stays set until the drift check is done, so an event dispatched by an effect joins this drain
  // instead of starting a nested one. Its turn comes after the remaining effects of the transition
  // being performed.
  drainingSessionEvents_ = true;
  while (!sessionEventQueue_.empty()) {
    // Copied out rather than referenced: the element is popped at once, and the effects below may
    // push onto the same queue.
    const SessionArbiter::Event next = sessionEventQueue_.front();
    sessionEventQueue_.pop_front();
    const auto transition = SessionArbiter::reduce(sessionState_, next);
    // Stored before the effects run, so an effect that reads the session state sees the one that
    // asked for it.
    sessionState_ = transition.state;
    for (const auto& effect : transition.effects) perform(effect);
  }
  // Compared only once the queue is empty. Between two events of a batch the live fields may lag
  // behind the stored state without anything being wrong.
  checkDrift();
  drainingSessionEvents_ = false;
}

void DictationController::perform(const SessionArbiter::Effect& effect) {
  switch (effect.kind) {
    case DispatchEffectKind::startDictation:
      // The abort notifies the arbiter. As this runs inside a drain, that event is queued and
      // reduced after this effect returns, which takes the stored state back out of the start that
      // failed.
      if (!startDictation()) abortFailedSessionEffect(TurnMode::dictate);
      return;
    case DispatchEffectKind::finishDictation:
      finishDictation(effect.committedAtNanoseconds, effect.lane);
      return;
    case DispatchEffectKind::interruptAwaitedResponse:
      // The arbiter ordered this end and its new state is already stored, so the settlement does
      // not report back to it.
      if (activeSessionTurn_) settleSessionTurn(*activeSessionTurn_, Outcome::aborted, false, std::nullopt);
      return;
    case DispatchEffectKind::cancelTurnForPrivacy:
      if (!deps_.speech.responseModeFullySilent()) deps_.speech.playSystemSound("Basso");
      deps_.privacy.cancelCaptureAndTurnForPrivacyBoundary(kPrivacyPauseReason);
      return;
    case DispatchEffectKind::claimSpeakingHUD:
      show(AppState::speaking, "Voice Agent 播报中…");
      return;
    case DispatchEffectKind::releaseSpeakingHUD:
      deps_.voiceTurn.maybeIdleAfterSpeech();
      return;
    case DispatchEffectKind::closeOutCaptureDeath:
      // The captureDied event carries no text. The reason travels in this field beside it, and
      // "unknown" stands in when the field is empty.
      handleCaptureDied(pendingCaptureDeathReason_.value_or("unknown"));
      return;
  }
}

void DictationController::handSessionTurnToAgent(const TurnReference& turn) {
  if (activeSessionTurn_ != turn) return;
  // Set before the dispatch, because the drift check that ends it reads this field: a dictate turn
  // counts as awaiting the agent only while it equals the active turn.
  sessionTurnHandedToAgent_ = turn;
  dispatchSession(SessionArbiter::Event::promptReviewStarted());
}

// Diagnostic only: a difference is counted and logged, and neither the stored state nor the live
// fields are corrected.
void DictationController::checkDrift() {
  SessionArbiter::State observed = currentSessionFaces();
  // While a playback stop is unconfirmed the speech flag cannot be observed truthfully: compare the turn only.
  if (deps_.speech.physicalStopPending()) observed.speechActive = sessionState_.speechActive;
  if (observed == sessionState_) return;
  ++sessionShadowDrift_;
  log("Arbiter 真相校验分歧 #" + std::to_string(sessionShadowDrift_) + " after=batch stored=" +
      SessionArbiter::describe(sessionState_) + " observed=" + SessionArbiter::describe(observed));
}

// The order of the tests decides the face. A running dictation capture wins even while an earlier
// segment is still pending, and an agent turn wins over a plain wait. With commitOnStart_ set, the
// first test fails although the capture mode is dictation, and the last one gives
// awaitingDictation.
SessionArbiter::State DictationController::currentSessionFaces() const {
  SessionArbiter::State observed;
  // A gesture that ended while its microphone still started awaits its dictation, as the arbiter has it.
  if (captureMode_ == VoiceCaptureMode::dictation && !commitOnStart_) {
    observed.turn = ObservedFace::dictating;
  } else if (deps_.voiceTurn.pendingUnifiedVoiceTurn() || deps_.voiceTurn.hasVisiblePromptTurn() ||
             (activeSessionTurn_ &&
              (activeSessionTurn_->mode == TurnMode::agent || activeSessionTurn_ == sessionTurnHandedToAgent_))) {
    observed.turn = ObservedFace::awaitingAgentResponse;
  } else if (pendingDictation || activeSessionTurn_ || commitOnStart_) {
    observed.turn = ObservedFace::awaitingDictation;
  }
  observed.speechActive = deps_.speech.actualSpeechOutputActive();
  return observed;
}

void DictationController::abortFailedSessionEffect(TurnMode mode) {
  if (mode == TurnMode::dictate) resetFnGesture();
  // A start can fail before any turn exists. A fresh turn of generation 1 is then made the active
  // one, so that the settlement has a current turn equal to the expected one and the usual
  // clean-up runs.
  if (!activeSessionTurn_) activeSessionTurn_ = TurnReference{Uuid::random(), 1, mode};
  settleSessionTurn(*activeSessionTurn_, Outcome::aborted, true, std::nullopt);
}

// --- Settlement ---

bool DictationController::settleSessionTurn(const TurnReference& expected, Outcome outcome, bool notifyArbiter,
                                            std::optional<std::uint64_t> preservingCaptureBufferGeneration) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  const std::optional<TurnReference> current = activeSessionTurn_;
  // The gate decides before anything is touched. Without an event the turn is stale or already
  // settled, and returning here keeps a late caller from clearing the fields of a newer turn.
  const auto event = sessionTurnSettlementGate_.terminalEvent(expected, current, outcome);
  if (!event) {
    log("Turn 结算忽略：旧代或已结算 " + expected.idString() + "#" + std::to_string(expected.generation));
    return false;
  }
  const bool aborted = outcome == Outcome::aborted;
  if (aborted) deps_.reviews.revokePendingPromptWork(expected, true, false);

  const auto& ledger = deps_.turnLedger.current();
  const bool ledgerReady = ledger && ledger->turn == expected && ledger->insertion == TurnLedger::InsertionState::ready;

  // Has to come before the clean-up below, which clears both the capture mode and the pending
  // dictation this test reads. The gateway is told only while this turn's ledger entry is ready
  // and audio is still being captured or a final is awaited.
  if (aborted && ledgerReady &&
      (captureMode_ != VoiceCaptureMode::none || (pendingDictation && pendingDictation->turn == expected))) {
    if (GatewayStream* s = stream()) {
      s->sendJSON(
          json::Value{{"type", "turn.cancel"}, {"turn_id", expected.idString()}, {"generation", expected.generation}});
    }
  }

  captureLimitTimer_.stop();
  dictateStartTimer_.stop();
  dictateFallbackTimer.stop();
  commitOnStart_.reset();

  deps_.voiceTurn.cancelPendingUnifiedVoiceTurnPreparation(expected);
  if (const auto pending = deps_.voiceTurn.pendingUnifiedVoiceTurn(); pending && *pending == expected) {
    deps_.voiceTurn.cancelPendingUnifiedVoiceTurn(expected);
  }
  if (pendingDictation && pendingDictation->turn == expected) pendingDictation.reset();

  if (expected.mode == TurnMode::dictate) {
    activeVoiceTurnWriteAuthority_.reset();
    activeVoiceTurnPrivacyPermit_.reset();
    deps_.voiceTurn.clearVoiceTurnProfileOverride(expected);
    deps_.voiceTurn.forgetPendingSealedWriteInsertion();
    deps_.recovery.clearForSettledDictationTurn();
  }

  // The microphone is stopped before held output resumes, so that playback does not run into a
  // live capture.
  if (captureMode_ != VoiceCaptureMode::none) {
    stopCaptureForBoundary();
    resumeHeldOutput();
  }

  // A caller that still needs the audio names its generation. With generation 7 current, passing 7
  // keeps the buffer and the field, while passing none cancels 7 and forgets it. A bounded
  // recording that owns the buffer keeps it in either case.
  if (!deps_.bounded.recordingOwnsCaptureBuffer() && captureAudioGeneration_ != preservingCaptureBufferGeneration) {
    deps_.captureAudioBuffer.cancel(captureAudioGeneration_);
    captureAudioGeneration_.reset();
  }

  forwarding_ = false;
  wsStartSent_ = false;
  utterance_.clear();
  screenTargetAtStart_.reset();

  if (aborted && ledgerReady) deps_.turnLedger.cancel();

  deps_.textDelivery.cancelDeliveries(TextDeliveryGenerationFence{expected.idString(), expected.generation});
  // Callers in this class pass *activeSessionTurn_ itself as expected, so expected must not be
  // read after this reset.
  activeSessionTurn_.reset();
  // Comes after the fields are cleared. Outside a drain this performs the next effects at once,
  // and a dictation started by one of them would otherwise have its new state wiped by the lines
  // above.
  if (notifyArbiter) dispatchSession(*event);
  deps_.reviews.reevaluateMemoryReviewSurfaceAfterInteraction();
  return true;
}

void DictationController::resumeHeldOutput() {
  deps_.speech.resumeAgentVoiceMonitor();
  deps_.speech.resumeAfterCapture();
}

// --- Privacy boundary ---

void DictationController::clearCaptureForPrivacy() {
  // Touches only timers and fields. Stopping the microphone, cancelling the buffer generation and
  // ending the session turn are left to other calls.
  captureLimitTimer_.stop();
  dictateStartTimer_.stop();
  dictateFallbackTimer.stop();
  pendingDictation.reset();
  captureMode_ = VoiceCaptureMode::none;
  forwarding_ = false;
  wsStartSent_ = false;
  utterance_.clear();
}

// The utterance, the pending dictation and the session turn survive this, so the turn can still go
// on to its transcript.
void DictationController::endCapture() {
  captureMode_ = VoiceCaptureMode::none;
  captureLimitTimer_.stop();
  dictateFallbackTimer.stop();
  resetStreamFlags();
}

void DictationController::cancelCaptureAudioBuffer() {
  if (deps_.bounded.recordingOwnsCaptureBuffer()) return;
  deps_.captureAudioBuffer.cancel(captureAudioGeneration_);
  captureAudioGeneration_.reset();
}

void DictationController::dropEarlyCapturedAudio() {
  if (!pendingManualCapture_ || !pendingManualCapture_->earlyCaptureBufferGeneration) return;
  // The permit and the ingress go before the buffer, so that the audio thread is shut out before
  // the generation it fills is cancelled.
  activeCapturePrivacyPermit_.reset();
  deps_.capturePCMIngress.revoke();
  deps_.captureAudioBuffer.cancel(*pendingManualCapture_->earlyCaptureBufferGeneration);
}

std::optional<std::uint64_t> DictationController::ingressCaptureBufferGeneration() const {
  // The turn's own generation takes precedence: with 5 for the turn and 6 for a pending capture,
  // the answer is 5. With neither there is no buffer to fill.
  if (captureAudioGeneration_) return captureAudioGeneration_;
  return pendingManualCapture_ ? pendingManualCapture_->earlyCaptureBufferGeneration : std::nullopt;
}

void DictationController::clearPendingManualCapture() {
  // Must precede the reset, since the early buffer generation is read from the pending capture.
  dropEarlyCapturedAudio();
  pendingManualCapture_.reset();
  capturePreparationHintTimer_.stop();
}

// --- Capture death ---

void DictationController::dispatchCaptureDeath(const std::string& reason) {
  // A bounded recording seals and closes itself through its neighbour; the arbiter hears nothing
  // of this death.
  if (deps_.bounded.recordingSessionActive()) {
    log("有界录音采集终态：" + reason + "；尝试精确封存后收口");
    deps_.bounded.stopRecordingForCaptureDeath(reason);
    return;
  }
  // The conversation's listening turn has lost its microphone: after the turn's own close-out the conversation
  // stops too, or it would go on showing a turn that listens to nothing.
  const bool conversationListened =
      deps_.bounded.conversationPhase() == BoundedSessionNeighbour::ConversationPhase::capturing;
  resetFnGesture();
  pendingCaptureDeathReason_ = reason;
  dispatchSession(SessionArbiter::Event::captureDied());
  pendingCaptureDeathReason_.reset();
  // Uses the phase read before the dispatch, as the turn's close-out may already have moved the
  // conversation on.
  if (conversationListened) deps_.bounded.stopConversationForCaptureDeath(reason);
}

void DictationController::handleCaptureDied(const std::string& reason) {
  cancelPendingManualCapturePreparation(std::nullopt, "麦克风准备已由采集终态撤销");
  log("采集死亡收口（" + reason + "）");
  captureHealthNote_ = "无输入（自愈已用尽）";
  // With a turn, the settlement does the whole close-out, unreported because the arbiter raised
  // this effect. A dictation capture that has no turn cannot be settled, so its timers, audio and
  // stream flags are cleared by hand in the other branch.
  if (activeSessionTurn_) {
    settleSessionTurn(*activeSessionTurn_, Outcome::aborted, false, std::nullopt);
  } else if (captureMode_ == VoiceCaptureMode::dictation) {
    stopCaptureForBoundary();
    dictateStartTimer_.stop();
    captureLimitTimer_.stop();
    utterance_.clear();
    if (captureAudioGeneration_) {
      deps_.captureAudioBuffer.cancel(*captureAudioGeneration_);
      captureAudioGeneration_.reset();
    }
    forwarding_ = false;
    wsStartSent_ = false;
    resumeHeldOutput();
  }
  // A sound server that went away is no device problem: the user is told what happened, not to check Bluetooth.
  show(AppState::error, reason == kCaptureDeathSoundServerGone ? "声音服务已退出；本轮已收口，声音服务恢复后请重试"
                                                               : "麦克风无输入；本轮已收口，请检查蓝牙或输入设备后重试");
  deps_.interfaceState.scheduleIdle(std::chrono::seconds(3));
}

}  // namespace roridud
