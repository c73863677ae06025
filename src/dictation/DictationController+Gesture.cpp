// The physical key: presses and releases under their privacy permits, the hold and tap-latch gestures, and the
// fresh boundary each accepted press opens.

#include "audio/CapturePCMIngressQueue.hpp"
#include "audio/MonotonicEventTimestamp.hpp"
#include "base/DictationKeyName.hpp"
#include "base/async/Executor.hpp"
#include "dictation/BoundedSessionNeighbour.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationPrivacyBoundary.hpp"
#include "dictation/DictationSpeechOutput.hpp"
#include "dictation/DictationTextDelivery.hpp"
#include "dictation/QACampaignNeighbour.hpp"
#include "dictation/ReviewSurfaces.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

namespace {

using Trigger = FnDualGesturePolicy::FinishTrigger;
using PhaseKind = FnDualGesturePolicy::Phase::Kind;
using ConversationPhase = BoundedSessionNeighbour::ConversationPhase;
using RecordingPhase = BoundedSessionNeighbour::RecordingPhase;

// How a gesture ended decides how its words are treated: a held key gives the intent lane, a
// second tap the dictation lane. The return after the switch covers values outside the enum and
// picks the safety stop.
VoiceTurnCommitLane gestureCommitLane(Trigger trigger) {
  switch (trigger) {
    case Trigger::holdRelease:
      return VoiceTurnCommitLane::intent;
    case Trigger::secondTap:
      return VoiceTurnCommitLane::dictation;
    case Trigger::synthesizedRelease:
      return VoiceTurnCommitLane::safetyStop;
  }
  return VoiceTurnCommitLane::safetyStop;
}

constexpr const char* kResyncCommitLine = "{key} 松开由安全重同步合成：强制收口本轮";

}  // namespace

// Looks at the present conditions without a permit, which lets the rejection below tell a real
// boundary from input that merely came too late.
bool DictationController::privacyConditionHolds() const {
  return deps_.privacy.anyCaptureBlocked() || deps_.privacy.secureEventInputEnabled() || deps_.privacyFence.isBlocked();
}

// A missing permit is refused. The live blocks are asked before the fence, so a permit of a still
// accepted epoch does not help while secure input is on.
bool DictationController::acceptsFnPrivacyPermit(std::optional<PrivacyEffectPermit> permit) const {
  if (!permit || deps_.privacy.anyCaptureBlocked() || deps_.privacy.secureEventInputEnabled()) return false;
  return deps_.privacyFence.acceptedEpoch(*permit).has_value();
}

// The three fields are cleared together. A leftover id or permit could make a later release look
// as if it belonged to a running gesture.
void DictationController::resetFnGesture() {
  fnGesturePolicy_.phase = FnDualGesturePolicy::Phase::idle();
  activePhysicalFnGestureID_.reset();
  activePhysicalFnPrivacyPermit_.reset();
}

// The permit and the ingress go first, so chunks that still arrive while the engine stops find no
// open ingress.
void DictationController::stopCaptureForBoundary() {
  activeCapturePrivacyPermit_.reset();
  deps_.capturePCMIngress.revoke();
  (void)deps_.engine.stopCapture();
  captureMode_ = VoiceCaptureMode::none;
}

// Two absent permits compare equal: without a privacy condition, input lacking a permit still
// tears down when no gesture permit is held. A live turn is settled as aborted; a capture without
// a turn has to be stopped directly.
void DictationController::rejectFnInputAtPrivacyBoundary(std::optional<PrivacyEffectPermit> permit) {
  // Without any privacy condition the input is merely stale: only the active gesture's own permit tears down.
  if (!privacyConditionHolds() && permit != activePhysicalFnPrivacyPermit_) return;
  resetFnGesture();
  cancelPendingManualCapturePreparation(std::nullopt, "隐私边界已撤销排队的 {key} 手势");
  if (activeSessionTurn_) {
    settleSessionTurn(*activeSessionTurn_, Outcome::aborted, true, std::nullopt);
  } else if (captureMode_ != VoiceCaptureMode::none) {
    stopCaptureForBoundary();
    forwarding_ = false;
    wsStartSent_ = false;
  }
}

void DictationController::beginAcceptedPhysicalFnBoundary() {
  // After the largest value the counter continues at 1, so zero stays reserved for the time before
  // the first accepted press.
  acceptedPhysicalFnBoundaryGeneration_ =
      acceptedPhysicalFnBoundaryGeneration_ == UINT64_MAX ? 1 : acceptedPhysicalFnBoundaryGeneration_ + 1;
  deps_.voiceTurn.deactivateHostControlMutationAuthority();
  deps_.voiceTurn.cancelHostControlSpeechObservation();
  deps_.reviews.suppressMemoryRecoveryAutoPresentation();
  deps_.reviews.cancelActiveMemoryReviewForBoundary();
  deps_.reviews.cancelPendingTranscriptReview(true, withDictationKey("新一轮 {key} 已撤销上一轮转写选择"));
  deps_.voiceTurn.revokeResponseProjections();
  deps_.voiceTurn.deactivateResponseSpeechPermits();
  deps_.voiceTurn.forgetPendingSealedWriteInsertion();
}

// Which boundary refused a press: without the line the user only meets a key that did nothing.
void DictationController::logPressRefusedAtPrivacyBoundary() const {
  // The first matching reason is logged, and the order matters when several hold at once. The last
  // line also covers a press that carried no permit.
  if (deps_.privacy.screenLockCaptureBlocked()) return log("拒绝开启听写：登录会话未确认、不在前台或已锁定");
  if (deps_.privacy.systemSleepCaptureBlocked()) return log("拒绝开启听写：系统睡眠边界尚未解除");
  if (deps_.privacy.secureInputCaptureBlocked() || deps_.privacy.secureEventInputEnabled()) {
    return log("拒绝开启听写：安全输入已开启");
  }
  log("拒绝开启听写：{key} 隐私 epoch 已失效");
}

// The first matching owner takes the press: a running recording pauses, a recording in transition
// absorbs it, a capturing conversation commits, a thinking or speaking one is interrupted. What
// remains is either an acknowledgement or a dictation gesture. The boundary is opened before this
// choice, so the previous turn's authorities are withdrawn even if the press starts no dictation.
void DictationController::handlePhysicalFnPress(double at, std::optional<PrivacyEffectPermit> permit) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!acceptsFnPrivacyPermit(permit)) {
    logPressRefusedAtPrivacyBoundary();
    return rejectFnInputAtPrivacyBoundary(permit);
  }
  beginAcceptedPhysicalFnBoundary();

  auto& bounded = deps_.bounded;
  if (bounded.recordingPhase() == RecordingPhase::recording && bounded.recordingSessionActive()) {
    // The pause is the press's whole effect. Its release is marked to be swallowed, otherwise it
    // would go on to the gesture policy.
    bounded.swallowNextRecordingFnUp();
    resetFnGesture();
    show(AppState::processing, "正在安全暂停录音…暂停后再按 {key} 说控制指令");
    bounded.pauseRecordingForFnVoiceTurn();
    return;
  }
  if (bounded.recordingStartInFlight() || bounded.recordingPhase() == RecordingPhase::checkpointing ||
      bounded.recordingPhase() == RecordingPhase::ending) {
    // A recording that is starting, checkpointing or ending cannot take a command; the press and
    // its release are both dropped.
    bounded.swallowNextRecordingFnUp();
    return;
  }
  const auto conversation = bounded.conversationPhase();
  if (conversation == ConversationPhase::capturing && bounded.conversationTurn()) {
    bounded.swallowNextConversationFnUp();
    // Without a usable instant there is no commit time to give, so the conversation is stopped
    // instead of committed with an invented one.
    if (const auto instant = MonotonicEventTimestamp::nanoseconds(at)) {
      bounded.requestConversationCommit(*instant);
    } else {
      bounded.stopConversationFailSafe();
    }
    return;
  }
  if (conversation == ConversationPhase::thinking || conversation == ConversationPhase::speaking) {
    // The policy is told that no manual capture is active, since the conversation is thinking or
    // speaking. Id and permit are stored so that the release of this press is recognised as its
    // own.
    const auto action = fnGesturePolicy_.press(at, false);
    if (action && action->kind == FnDualGesturePolicy::Action::Kind::begin) {
      activePhysicalFnPrivacyPermit_ = permit;
      activePhysicalFnGestureID_ = action->id;
      bounded.beginConversationBargeIn();
    }
    return;
  }

  // The exchange clears the deadline whatever the outcome, so one stop absorbs at most one press.
  // A press after the deadline, or during a capture or a pending start, goes on as an ordinary
  // gesture.
  if (const auto until = std::exchange(failedStartAcknowledgementUntil_, std::nullopt);
      until && !manualFnCaptureIsActive() && !pendingManualCapture_ && uptimeNanoseconds() < *until) {
    // Its release then finds no gesture and is ignored too.
    resetFnGesture();
    if (pressAcknowledgedDetail_ == kFailedStartAcknowledgedDetail) {
      log("麦克风启动失败后的按键只作确认，未开始录音");
      show(AppState::error, std::string(kFailedStartAcknowledgedDetail));
    } else {
      log("录音自动停止后的按键只作确认，未开始录音");
      // A transcript still awaited keeps its own progress on show; only the word about the tap is added.
      show(pendingDictation ? AppState::processing : AppState::error, std::string(pressAcknowledgedDetail_));
    }
    return;
  }
  const auto action = fnGesturePolicy_.press(at, manualFnCaptureIsActive());
  if (!action || action->kind == FnDualGesturePolicy::Action::Kind::latch) return;
  // A press can itself end a gesture: the second tap commits as the key goes down, without waiting
  // for its release.
  if (action->kind == FnDualGesturePolicy::Action::Kind::finish) {
    return finishPhysicalFnGesture(action->id, action->trigger, at, permit);
  }
  // Stored before fnDown, because a rejection inside it compares the permit with this field to
  // decide whether to tear down.
  activePhysicalFnPrivacyPermit_ = permit;
  fnDown(permit);
  // fnDown reports no result. Whether the press led to a capture is read from the session state it
  // left behind.
  if (manualFnCaptureIsActive()) {
    activePhysicalFnGestureID_ = action->id;
    return;
  }
  // The start was refused: no gesture is left behind.
  if (fnGesturePolicy_.phase == FnDualGesturePolicy::Phase::pressed(action->id, at)) {
    // Reset while the phase is still this very press, by id and time; a phase that changed during
    // fnDown is left alone.
    fnGesturePolicy_.phase = FnDualGesturePolicy::Phase::idle();
  }
  if (activePhysicalFnGestureID_ == action->id) activePhysicalFnGestureID_.reset();
  activePhysicalFnPrivacyPermit_.reset();
}

void DictationController::handlePhysicalFnRelease(double at, ReleaseOrigin origin,
                                                  std::optional<PrivacyEffectPermit> permit) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!acceptsFnPrivacyPermit(permit)) return rejectFnInputAtPrivacyBoundary(permit);
  auto& bounded = deps_.bounded;
  // Takes the mark set when a bounded session used the press. This comes before the policy is
  // asked, which knows nothing of that press.
  if (bounded.takeSwallowedFnUp()) return;
  // A release made up by the resync is weaker evidence than a real one. The conversation is
  // committed if voice was heard and the time converts, and stopped otherwise.
  if (origin == ReleaseOrigin::synthesizedResync && bounded.conversationPhase() == ConversationPhase::capturing &&
      bounded.conversationTurn()) {
    const auto instant = MonotonicEventTimestamp::nanoseconds(at);
    if (bounded.conversationObservedVoice() && instant) {
      bounded.requestConversationCommit(*instant);
    } else {
      bounded.stopConversationFailSafe();
    }
    resetFnGesture();
    return;
  }
  const auto action = fnGesturePolicy_.release(at, origin);
  if (!action) return;
  if (action->kind == FnDualGesturePolicy::Action::Kind::latch) {
    // A latch stands if the capture behind it still belongs to this press. Otherwise the phase
    // would stay latched with nothing recording, and the next tap would be taken for the end of a
    // recording.
    if (activePhysicalFnGestureID_ == action->id && manualFnCaptureIsActive()) {
      log("{key} 轻点：已锁定持续录音；再次按下 {key} 时提交");
      updateDictationCapturePresentation();
    } else {
      fnGesturePolicy_.phase = FnDualGesturePolicy::Phase::idle();
      activePhysicalFnGestureID_.reset();
    }
    return;
  }
  if (action->kind == FnDualGesturePolicy::Action::Kind::finish) {
    finishPhysicalFnGesture(action->id, action->trigger, at, permit);
  }
}

void DictationController::handlePhysicalFnCombination(double) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // Only a press that began a gesture and is still held: a second tap already committed when it went down.
  if (fnGesturePolicy_.phase.kind != PhaseKind::pressed) return;
  const std::uint64_t id = fnGesturePolicy_.phase.id;
  // Compared before resetFnGesture clears the id. It is false when the start was refused, and then
  // clearing the gesture is all there is to do.
  const bool started = activePhysicalFnGestureID_ == id;
  // Idle now, so the shortcut's release answers nothing: it neither latches nor commits.
  resetFnGesture();
  if (!started) return;
  log("{key} 与其他键组合按下：按快捷键处理，已撤销本次听写");
  if (pendingManualCapture_ && pendingManualCapture_->kind == PendingManualCapture::Kind::dictation) {
    // Quietly: the empty detail shows the idle title, not a message about the shortcut.
    (void)cancelPendingManualCapturePreparation(PendingManualCapture::Kind::dictation, std::string());
    // The microphone never started: no turn exists yet, the arbiter still dictates.
    return abortFailedSessionEffect(TurnMode::dictate);
  }
  // A press that interrupted a conversation also left a gesture id, so the turn's mode and the
  // capture mode are both checked; a conversation is not aborted by a shortcut.
  if (activeSessionTurn_ && activeSessionTurn_->mode == TurnMode::dictate &&
      captureMode_ == VoiceCaptureMode::dictation) {
    settleSessionTurn(*activeSessionTurn_, Outcome::aborted, true, std::nullopt);
    show(AppState::idle, std::nullopt);
  }
}

void DictationController::finishPhysicalFnGesture(std::uint64_t id, Trigger trigger, double at,
                                                  std::optional<PrivacyEffectPermit> permit) {
  // The finish belongs to a gesture that is no longer the active one. The phase returns to idle so
  // that the next press starts afresh, and nothing is committed.
  if (activePhysicalFnGestureID_ != id) {
    fnGesturePolicy_.phase = FnDualGesturePolicy::Phase::idle();
    return;
  }
  // The release must carry the permit the press was accepted under, and that permit must still
  // hold. If a boundary came and went while the key was down, a newly issued permit does not match
  // and the words are not committed.
  if (permit != activePhysicalFnPrivacyPermit_ || !acceptsFnPrivacyPermit(permit)) {
    return rejectFnInputAtPrivacyBoundary(permit);
  }
  // Cleared before the commit, so a second finish for the same id stops at the check above.
  activePhysicalFnGestureID_.reset();
  activePhysicalFnPrivacyPermit_.reset();
  // The capture may have ended by itself while the key was held, for instance when the microphone
  // died; then there is nothing left to commit.
  if (!manualFnCaptureIsActive()) return;
  switch (trigger) {
    case Trigger::holdRelease:
      log("{key} 长按松开：提交本轮");
      recordGestureCommit("hold_to_talk");
      break;
    case Trigger::secondTap:
      log("{key} 再次轻点：提交持续录音");
      recordGestureCommit("tap_toggle");
      break;
    case Trigger::synthesizedRelease:
      log(kResyncCommitLine);
      break;
  }
  // The commit carries the time of the key event and not the time of this call, so delays in
  // handling do not shift it.
  commitAt(at, gestureCommitLane(trigger), permit);
}

void DictationController::commitAt(double at, VoiceTurnCommitLane lane, std::optional<PrivacyEffectPermit> permit) {
  const auto instant = MonotonicEventTimestamp::nanoseconds(at);
  // A commit without a trustworthy instant is a detector failure, not a commit.
  if (!instant) return deps_.privacy.handlePrivacyBoundary(SessionArbiter::PrivacyReason::detectorUnavailable);
  fnUp(permit, *instant, lane);
}

// Both halves are needed, since the phase can stay latched for a moment after the capture has
// ended.
bool DictationController::isLatchedCaptureActive() const {
  return fnGesturePolicy_.phase.kind == PhaseKind::latched && manualFnCaptureIsActive();
}

// Opens the window in which handlePhysicalFnPress treats the next press as a mere acknowledgement.
// A user tapping to end a recording that has just stopped by itself then does not start a new one.
void DictationController::acknowledgeNextPressAfterStop() {
  failedStartAcknowledgementUntil_ =
      uptimeNanoseconds() +
      static_cast<std::uint64_t>(std::chrono::nanoseconds(kFailedStartAcknowledgementWindow).count());
  pressAcknowledgedDetail_ = kStoppedRecordingAcknowledgedDetail;
}

// Moves the arbiter on as after a commit. No audio is sent from here.
void DictationController::endRecordingAwaitingTranscript() {
  dispatchSession(SessionArbiter::Event::captureCommitted());
}

// Ends a latched recording without waiting for the second tap and commits what was heard under the
// safety stop lane. Other phases are left alone.
void DictationController::handleLatchedFnCaptureControlLoss(double at) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (fnGesturePolicy_.phase.kind != PhaseKind::latched) return;
  const std::uint64_t id = fnGesturePolicy_.phase.id;
  // Idle before anything else, so a later press begins a new gesture instead of finishing this
  // one. The alarm sounds before the id and permit checks and is therefore heard even when the
  // commit is refused.
  fnGesturePolicy_.phase = FnDualGesturePolicy::Phase::idle();
  deps_.privacy.soundRecordingInterruptionAlarm();
  if (activePhysicalFnGestureID_ != id) return;
  const auto permit = activePhysicalFnPrivacyPermit_;
  if (!acceptsFnPrivacyPermit(permit)) return rejectFnInputAtPrivacyBoundary(permit);
  activePhysicalFnGestureID_.reset();
  activePhysicalFnPrivacyPermit_.reset();
  if (!manualFnCaptureIsActive()) return;
  log(kResyncCommitLine);
  commitAt(at, VoiceTurnCommitLane::safetyStop, permit);
}

// Conversations are dealt with first and return early. For a dictation, the order is to end the
// pending agent turn, clear the previous turn's remains, and then let the arbiter start the new
// one; starting first would expose the new turn to that cleanup.
void DictationController::fnDown(std::optional<PrivacyEffectPermit> permit) {
  if (!acceptsFnPrivacyPermit(permit)) return rejectFnInputAtPrivacyBoundary(permit);
  auto& bounded = deps_.bounded;
  const auto conversation = bounded.conversationPhase();
  if (conversation == ConversationPhase::thinking || conversation == ConversationPhase::speaking) {
    if (bounded.hasConversationBridge()) {
      deps_.voiceTurn.cancelPendingUnifiedVoiceTurn(std::nullopt);
      bounded.beginConversationBargeIn();
    }
    return;
  }
  if (conversation == ConversationPhase::capturing) {
    if (bounded.hasConversationBridge()) bounded.stopConversationFailSafe();
    return;
  }
  // A press while the agent still plans the last question ends that turn, its words kept, and dictates anew:
  // otherwise the turn would wait for an answer nobody may deliver any more, and hold every later press off.
  if (captureMode_ == VoiceCaptureMode::none && deps_.voiceTurn.keepPendingUnifiedVoiceTurnOnResultSlip()) {
    log("{key} 按下：上一轮仍在规划，已收口并开始新的一轮");
  }
  deps_.voiceTurn.cancelPendingUnifiedVoiceTurn(std::nullopt);
  const auto face = sessionState_.turn;
  // A face that is already dictating is left out: the cleanup would discard the work of the
  // gesture in progress.
  if (captureMode_ == VoiceCaptureMode::none &&
      (face == SessionArbiter::TurnFace::idle || face == SessionArbiter::TurnFace::awaitingAgentResponse ||
       face == SessionArbiter::TurnFace::speaking)) {
    prepareFreshVoiceGestureBoundary("fresh_fn_unconditional_drop", true);
  }
  if (deps_.fullProcessMode && captureMode_ == VoiceCaptureMode::none) {
    // Posted so that the read-back runs after this press has been handled. The weak binding drops
    // it if the controller is gone, and the QA state is asked when it runs.
    deps_.main.post(weakFactory_.weakPtr().bind([](DictationController& self) {
      if (!self.syntheticQARuns()) self.deps_.voiceTurn.readBackLatestDeliveredSpan();
    }));
  }
  // Asked again although the permit check at the top covers it, because secure input may have come
  // on while the previous turn was being cleared.
  if (deps_.privacy.secureEventInputEnabled()) return deps_.privacy.activateSecureInputPrivacyBoundary();
  // Lent to the effects of this one dispatch and taken back right after it, so an effect run later
  // cannot act under this press's permit.
  sessionEffectPrivacyPermit_ = permit;
  dispatchSession(SessionArbiter::Event::fnDown());
  sessionEffectPrivacyPermit_.reset();
}

void DictationController::fnUp(std::optional<PrivacyEffectPermit> permit, std::uint64_t committedAtNanoseconds,
                               VoiceTurnCommitLane lane) {
  if (!acceptsFnPrivacyPermit(permit)) return rejectFnInputAtPrivacyBoundary(permit);
  if (deps_.privacy.secureEventInputEnabled()) return deps_.privacy.activateSecureInputPrivacyBoundary();
  // A capturing conversation commits through the bounded session; the arbiter is not sent a key
  // release for it.
  if (deps_.bounded.conversationPhase() == ConversationPhase::capturing && deps_.bounded.conversationTurn()) {
    return deps_.bounded.requestConversationCommit(committedAtNanoseconds);
  }
  dispatchSession(SessionArbiter::Event::fnUp(committedAtNanoseconds, lane));
}

void DictationController::prepareFreshVoiceGestureBoundary(const std::string& reason, bool resetStatus) {
  deps_.textDelivery.revokeActiveDeliveries();
  deps_.privacy.discardPreviousTurnArtifacts(reason, resetStatus);
  // Read after the artifacts are discarded, which may have changed it. An idle or speaking face
  // beside a turn still recorded as active means the two have drifted apart, and the leftover turn
  // is settled. A turn awaiting the agent's response is not touched here.
  const auto face = sessionState_.turn;
  if (activeSessionTurn_ && (face == SessionArbiter::TurnFace::idle || face == SessionArbiter::TurnFace::speaking)) {
    settleSessionTurn(*activeSessionTurn_, Outcome::aborted, false, std::nullopt);
    log("新语音手势已同步清理漂移的上一 turn");
  }
}

// The dictating face counts even before the microphone runs. That is why a short tap during a slow
// start can still latch, and why its release is not taken for a stray one.
bool DictationController::manualFnCaptureIsActive() const {
  const auto conversation = deps_.bounded.conversationPhase();
  return conversation == ConversationPhase::capturing ||
         (deps_.bounded.conversationTurn() && captureMode_ == VoiceCaptureMode::dictation) ||
         sessionState_.turn == SessionArbiter::TurnFace::dictating;
}

// The latched phase chooses the wording both during preparation and while recording. The warning
// about a missing target appears once the start is no longer pending.
void DictationController::updateDictationCapturePresentation() {
  const bool latched = fnGesturePolicy_.phase.kind == PhaseKind::latched;
  if (pendingManualCapture_) {
    show(AppState::preparing, std::string(latched ? kPreparingLatchedCaptureTitle : kPreparingCaptureTitle));
  } else {
    const std::string hint = latched ? "持续录音中 · 再按一次 {key} 结束" : "按住说话，松开结束 · 轻点可持续录音";
    // Said while the user still speaks, so that no one dictates a long text expecting it in the field.
    show(AppState::recording, targetAtStart_ ? hint : "未找到可写入的输入框 · " + hint);
  }
}

// Without a pending start the answer is none, even for a latched gesture: this describes the
// preparation and not the recording.
PendingCapturePresentation DictationController::pendingCapturePresentation() const {
  if (!pendingManualCapture_) return PendingCapturePresentation::none;
  return fnGesturePolicy_.phase.kind == PhaseKind::latched ? PendingCapturePresentation::pendingLatched
                                                           : PendingCapturePresentation::pending;
}

bool DictationController::cancelPendingManualCapturePreparation(std::optional<PendingManualCapture::Kind> kind,
                                                                const std::string& detail) {
  // No kind matches a pending start of either sort. A mismatch returns false and changes nothing,
  // so callers may ask without first checking what is pending.
  if (!pendingManualCapture_ || (kind && *kind != pendingManualCapture_->kind)) return false;
  // A microphone that already runs while the gesture's target was still being read has no preparation left to
  // cancel: it is stopped.
  const bool microphoneRunning = pendingManualCapture_->startedBeforeTarget.has_value();
  dropEarlyCapturedAudio();
  // Whether the microphone runs was noted above, because the record that knows it ends here.
  // commitOnStart_ goes with it; a kept one could commit a later start the user had not finished.
  pendingManualCapture_.reset();
  commitOnStart_.reset();
  capturePreparationHintTimer_.stop();
  (void)deps_.engine.cancelCapturePreparation();
  // Cancelling the preparation does not end a capture that already runs, so that one needs a stop
  // of its own.
  if (microphoneRunning) (void)deps_.engine.stopCapture();
  captureMode_ = VoiceCaptureMode::none;
  resumeHeldOutput();
  show(AppState::idle, detail);
  return true;
}

}  // namespace roridud
