/*
 * Puts a recording session's controller on top of the application's microphone, buffer, dictation,
 * speech and pill, and answers the privacy boundary's questions about that session. A voice turn's
 * accepted `record` request goes to the controller; stops from the pill, from quitting and from
 * the boundary go through the controller to the bridge, and their answers come back to it through
 * `consumeStop`. `configure` has to run before anything can reach the bridge. Stops of the engine
 * share one record of the capture being stopped and the last proven stop, so that several paths
 * may ask for the same stop. `stop` ends timers, controller and lane in that order, and later
 * calls meet the guards for a stopped object or for absent dictation.
 */
#include "app/AppBoundedRecording.hpp"

#include "app/AppBoundedSessionGate.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "audio/CaptureAudioBuffer.hpp"
#include "audio/CapturePCMIngressQueue.hpp"
#include "base/AppPaths.hpp"
#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "bounded/app/BoundedRecordingAppController.hpp"
#include "bounded/app/BoundedRecordingDictationNeighbour.hpp"
#include "bounded/app/BoundedSessionStartPolicy.hpp"
#include "bounded/bridge/BoundedRecordingAppBridge.hpp"
#include "bounded/core/BoundedSessionArbiterClock.hpp"
#include "bounded/pill/BoundedSessionPrivacyPillController.hpp"
#include "bounded/store/BoundedRecordingEncryptedSegmentStore.hpp"
#include "dictation/DictationAudioEngine.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationSpeechOutput.hpp"
#include "durability/TurnOutcomeProjecting.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "gateway/TurnLedger.hpp"
#include "platform/SecureInputProbe.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "shell/InterfaceState.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

namespace {

using Result = BoundedRecordingBridgeResult;

// A boundary's answer, with the session it was asked to end.
struct BoundaryAnswer {
  // Travels behind the untyped `detail` pointer of `RecordingResult`:
  // `applyRecordingPrivacyBoundary` packs it and `consumeBoundedRecordingBridgeResult` casts it
  // back, so the boundary carries the answer without knowing the bridge's types.
  Result result;
  Uuid sessionID;
};

constexpr auto kTickInterval = std::chrono::seconds(1);
// With the 20 retries below, a closeout asks the bridge at most 21 times and spends one second in
// waits (20 × 50 ms), besides the time the bridge takes to answer.
constexpr auto kStopRetryDelay = std::chrono::milliseconds(50);
constexpr int kStopRetries = 20;
// The pill's stop is asked until the bridge takes it: the pill says the session is ending from the press on, and a
// stop given up after a second while a pause's or a checkpoint's seal held the bridge left it saying so over a
// recording that went on.
constexpr int kPillStopRetries = std::numeric_limits<int>::max();
// When this runs out the closeout is not given up: `closeOutOverdue` stops the audio and the
// callers go on waiting for the seal.
constexpr auto kCloseOutWatchdog = std::chrono::seconds(6);
// How long the pill says a failure stopped the recording: long enough to be seen on the way back to the desk; the
// status line keeps saying it after.
constexpr auto kStoppedPillHold = std::chrono::seconds(20);
// The text names the 6 seconds of `kCloseOutWatchdog`, so the two change together.
constexpr std::string_view kCloseOutOverdueLog = "录音退出封存超过 6 秒；撤销新 PCM 并加入 exact stop，继续等待加密回读";

// There is no `default`, so a compiler that checks switches can point out a reason added later.
// The microphone permission case leaves the switch and shares the last return, which also covers a
// value outside the enumeration.
BoundedSessionArbiter::PrivacyBoundaryReason coreReason(BoundedSessionPrivacyBoundaryReason reason) {
  switch (reason) {
    case BoundedSessionPrivacyBoundaryReason::systemSleep: return BoundedSessionArbiter::PrivacyBoundaryReason::systemSleep;
    case BoundedSessionPrivacyBoundaryReason::screenLocked: return BoundedSessionArbiter::PrivacyBoundaryReason::screenLocked;
    case BoundedSessionPrivacyBoundaryReason::secureInput: return BoundedSessionArbiter::PrivacyBoundaryReason::secureInput;
    case BoundedSessionPrivacyBoundaryReason::microphonePermissionRevoked: break;
  }
  return BoundedSessionArbiter::PrivacyBoundaryReason::microphonePermissionRevoked;
}

}  // namespace

// The controller is given this object as its host and the lane by reference, and the neighbour is
// built from the controller. Members are initialized in the order they are declared, so
// `controller_` has to stay declared before `neighbour_`.
AppBoundedRecording::AppBoundedRecording(Dependencies dependencies)
    : d_(std::move(dependencies)),
      controller_(BoundedRecordingAppController::make(*this, d_.main, lane_)),
      neighbour_(std::make_unique<BoundedRecordingDictationNeighbour>(controller_)),
      tick_(d_.clock, d_.main) {
  // The gate gets two functions for the recording's side: whether it is occupied, and how the pill
  // stops it.
  d_.sessions.setSide(BoundedSessionArbiter::SessionKind::recording,
                      {[this] {
                         // A session id alone is not enough: a start that is pending or in flight,
                         // or a phase that is not yet back to idle, counts as occupied too, so a
                         // conversation is not let in between.
                         return controller_->sessionID().has_value() || controller_->startInFlight() ||
                                controller_->pendingStart().has_value() ||
                                controller_->phase() != BoundedRecordingBridgePhase::idle;
                       },
                       [this](const BoundedSessionArbiter::SessionID& sessionID) { stopFromPill(sessionID); }});
}

// `stop` returns at once when it has already run, so an earlier explicit call does no harm here.
AppBoundedRecording::~AppBoundedRecording() { stop(); }

BoundedSessionPrivacyPillController* AppBoundedRecording::pill() { return d_.sessions.pill(); }

BoundedSessionNeighbour& AppBoundedRecording::dictationNeighbour() { return *neighbour_; }

std::filesystem::path AppBoundedRecording::segmentFolder() { return AppPaths::applicationSupport() / "BoundedRecordings"; }

void AppBoundedRecording::configure(const std::string& ownerID,
                                    std::unique_ptr<BoundedRecordingEncryptedSegmentStore> store) {
  // A second call, a call after `stop` or one without a store changes nothing; a store handed over
  // then is destroyed with the parameter.
  if (bridge_ || stopped_ || !store) return;
  // The store is kept before the bridge is built, because the bridge is given a reference to
  // `*store_`.
  store_ = std::move(store);
  BoundedSessionArbiter::State state;
  state.ownerID = BoundedSessionArbiter::OwnerID{ownerID};
  // A fresh random value for each configured bridge, so state from one run does not carry the boot
  // identity of another.
  state.bootID = BoundedSessionArbiter::BootID{Uuid::random().lowercaseString()};
  // The bridge starts from the controller's own authority number; the stops sent later carry that
  // number again.
  state.authorityGeneration = controller_->authority();
  state.lastObservedAt = BoundedSessionArbiterClock::instantFromUptime(d_.clock.uptime());
  bridge_ = std::make_unique<BoundedRecordingAppBridge>(std::move(state), controller_->ports(), *store_,
                                                        BoundedRecordingIdentitySource::random(),
                                                        BoundedSessionArbiterClock::uptimeOf(d_.clock));
  // The controller gets a plain pointer; ownership stays with `bridge_` here.
  controller_->attachBridge(bridge_.get());
  (void)d_.sessions.ensurePill();
  // The tick holds the controller weakly, so the timer does not keep it alive and a late tick does
  // nothing.
  tick_.startRepeating(kTickInterval, [weak = std::weak_ptr(controller_)] {
    if (auto controller = weak.lock()) controller->tick();
  });
}

// True means `done` will be kept until the closeout resolves; false means there is nothing to wait
// for, and `done` is not called, so the caller goes on by itself. A second call during a closeout
// only joins the list: two callers, one stop asked, both told at the end. Once resolved, further
// calls answer false.
bool AppBoundedRecording::closeOutForQuit(std::function<void()> done) {
  if (stopped_ || closeOutResolved_ || !bridge_ || !controller_->sessionID()) return false;
  closeOutWaiting_.push_back(std::move(done));
  if (closeOutInFlight_) return true;
  closeOutInFlight_ = true;
  controller_->showPill(BoundedSessionArbiter::PrivacyPillStatus::ending, true);
  // Set before the bridge is asked, so that the time spent in retries counts towards the limit as
  // well.
  closeOutWatchdog_ = d_.clock.scheduleAfter(kCloseOutWatchdog, d_.main, [this] { closeOutOverdue(); });
  askToCloseOut(*controller_->sessionID(), kStopRetries);
  return true;
}

void AppBoundedRecording::askToCloseOut(const Uuid& sessionID, int retriesLeft) {
  std::weak_ptr<BoundedRecordingAppController> weak = controller_;
  // Uses its own timer handle, apart from the pill's, so that a pill stop being retried at the
  // same time does not take over this one's handle.
  stopWithRetries(sessionID, BoundedSessionArbiter::ExplicitSessionControl::fnVoiceTurn, retriesLeft, closeOutRetry_,
                  [this, weak, sessionID](const std::optional<Result>& last) {
                    // Both ways out below end here. The flags let it take effect once, however
                    // often it is called, so no waiting caller is told twice.
                    const auto resolve = [this, weak] {
                      if (!weak.lock() || closeOutResolved_ || !closeOutInFlight_) return;
                      closeOutResolved_ = true;
                      closeOutInFlight_ = false;
                      closeOutWatchdog_.cancel();
                      // The list is emptied before the callbacks run; one that calls
                      // `closeOutForQuit` again finds the closeout resolved and does not touch the
                      // list being walked.
                      for (auto& waiting : std::exchange(closeOutWaiting_, {})) waiting();
                    };
                    // No answer means the session went while the stop was being retried, so there
                    // is nothing left to take in. An answer, even a last "operation in flight"
                    // after the retries ran out, goes to `consumeStop`, which is handed `resolve`
                    // to call.
                    if (!last) return resolve();
                    controller_->consumeStop(*last, sessionID, resolve);
                  });
}

// The closeout takes too long: no more audio is admitted and the microphone is stopped exactly, while the seal
// goes on.
void AppBoundedRecording::closeOutOverdue() {
  if (stopped_ || !closeOutInFlight_ || closeOutResolved_) return;
  d_.log(kCloseOutOverdueLog);
  // Permit and ingress go before the engine is asked to stop: that stop is asynchronous, and audio
  // still arriving until it completes must find admission closed.
  setActiveCapturePrivacyPermit(std::nullopt);
  revokeIngress();
  controller_->showPill(BoundedSessionArbiter::PrivacyPillStatus::ending, true);
  cancelCapturePreparation();
  stopBoundedRecordingCaptureForPrivacy();
}

void AppBoundedRecording::stop() {
  if (stopped_) return;
  // Set first, so that bridge answers and retries arriving during the teardown return early
  // instead of scheduling new work.
  stopped_ = true;
  tick_.stop();
  pillRetry_.cancel();
  stoppedPillHold_.cancel();
  closeOutRetry_.cancel();
  closeOutWatchdog_.cancel();
  d_.sessions.dismissPill(BoundedSessionArbiter::SessionKind::recording);
  // A port still waiting for main answers nothing, so that the lane's work ends while everything it reaches exists.
  controller_->shutDown();
  // The empty job runs after the work queued before it, so returning from here means that work is
  // done. It has to follow `shutDown`: a port on the lane may be waiting for main, and main
  // waiting here for the lane would then never end. For the same reason this must not be called on
  // the lane itself.
  lane_.sync([] {});
  // Cleared only after the lane is drained. Host calls from now on take their null branches;
  // `microphoneOwnedElsewhere`, for one, answers true.
  dictation_ = nullptr;
  boundary_ = nullptr;
}

void AppBoundedRecording::projectUnifiedSessionTransition(const VoiceTurnSessionTransition& transition,
                                                          const TurnFinalResult& final,
                                                          const TurnReference& sourceTurn, PrivacyEffectPermit permit) {
  // A start beside a conversation is refused before the bridge is asked: asked to present a session then, it
  // would refuse and keep that as its poison, and no later recording could start.
  const bool ours = transition.outcome == AgentLoopOutcome::record && transition.transition && bridge_ &&
                    BoundedRecordingAppTransitionAdmissionPolicy::admits(transition.transition->action, sourceTurn,
                                                                         final, transition) &&
                    (transition.transition->action != AgentLoopSessionAction::start ||
                     d_.sessions.admitsStart(BoundedSessionArbiter::SessionKind::recording));
  // Whatever is not the recording's is passed on unchanged, or dropped when no other receiver is
  // set. Before `configure` there is no bridge, so even a `record` request takes this way.
  if (!ours) {
    if (others_ != nullptr) others_->projectUnifiedSessionTransition(transition, final, sourceTurn, permit);
    return;
  }
  // Borrowed pointers to the caller's arguments, valid only during the call below. They are
  // cleared right after it, so a slip asked for later, from an asynchronous step, shows nothing
  // instead of reading objects that are gone.
  slipFinal_ = &final;
  slipTurn_ = &sourceTurn;
  controller_->projectRecordTransition(transition, final, sourceTurn, permit);
  slipFinal_ = nullptr;
  slipTurn_ = nullptr;
}

void AppBoundedRecording::showResultSlip(std::string_view line) {
  // `slipTurn_` is set and cleared together with `slipFinal_`, so checking the one covers both.
  if (resultSlip_ == nullptr || slipFinal_ == nullptr) return;
  // The raw transcript is preferred; the final text stands in only when the raw one is empty.
  const std::string& text = slipFinal_->rawText.empty() ? slipFinal_->finalText : slipFinal_->rawText;
  resultSlip_->projectUnifiedResultSlip(text, *slipFinal_, *slipTurn_, std::string(line));
}

// The pill's stop reaches the session it was shown for.
void AppBoundedRecording::stopFromPill(const BoundedSessionArbiter::SessionID& sessionID) {
  const auto parsed = Uuid::parse(sessionID.rawValue);
  // A press meant for an earlier session must not end the present one. Without a session the
  // comparison with `parsed` already fails, so the dereference that follows is not reached. The
  // text has to equal the lowercase form exactly; an id spelled in another way is ignored even if
  // it parses to the same value.
  if (!bridge_ || !parsed || controller_->sessionID() != parsed ||
      controller_->sessionID()->lowercaseString() != sessionID.rawValue) {
    return;
  }
  // When the session went during the retries there is no answer, and nothing is consumed.
  stopWithRetries(*parsed, BoundedSessionArbiter::ExplicitSessionControl::privacyPillStop, kPillStopRetries, pillRetry_,
                  [this, session = *parsed](const std::optional<Result>& last) {
                    if (last) controller_->consumeStop(*last, session);
                  });
}

// Asks the bridge to stop `sessionID`, with the authority of the moment, and again 50 ms later while it is busy
// with another operation (at most `retriesLeft` times) and the session is still the one asked for; `last` gets
// the answer kept, or nothing when the session went meanwhile.
void AppBoundedRecording::stopWithRetries(const Uuid& sessionID, BoundedSessionArbiter::ExplicitSessionControl source,
                                          int retriesLeft, TimerHandle& retry,
                                          std::function<void(const std::optional<Result>&)> last) {
  // `retry` is captured by reference into callbacks that outlive this call, so it has to be a
  // member handle, not a local one. Every attempt comes through here again and reads the authority
  // anew, so a number that moved on between two attempts does not get the later one refused as
  // outdated.
  std::weak_ptr<BoundedRecordingAppController> weak = controller_;
  controller_->callBridge(
      [sessionID, source, generation = controller_->authority()](BoundedRecordingAppBridge& bridge) {
        return bridge.stopExplicitly(sessionID, generation, source);
      },
      [this, weak, sessionID, source, retriesLeft, &retry, last = std::move(last)](Result result) mutable {
        // The weak pointer is tested first, so that no member is read once the controller is gone.
        if (!weak.lock() || stopped_) return;
        // Only "operation in flight" is worth asking again; success and any other failure are
        // final and go to `last`. Starting with 2 retries, a bridge that stays busy is asked with
        // 2, 1 and 0 left, and the third answer is handed on as it is.
        if (result.failure && result.failure->kind == BoundedRecordingBridgeFailure::Kind::operationInFlight &&
            retriesLeft > 0) {
          retry = d_.clock.scheduleAfter(kStopRetryDelay, d_.main,
                                         [this, weak, sessionID, source, retriesLeft, &retry, last]() mutable {
                                           if (!weak.lock() || stopped_) return;
                                           // Another session may have taken the place of this one
                                           // during the 50 ms, so the id is compared, not just its
                                           // presence.
                                           if (controller_->sessionID() != sessionID) return last(std::nullopt);
                                           stopWithRetries(sessionID, source, retriesLeft - 1, retry, std::move(last));
                                         });
          return;
        }
        last(result);
      });
}

// ---- The host: the application around the recording ----

std::optional<TurnReference> AppBoundedRecording::activeSessionTurn() const {
  // Dictation may be absent, as it is after `stop`; the queries here then answer nothing and the
  // setters do nothing.
  return dictation_ != nullptr ? dictation_->activeSessionTurn() : std::nullopt;
}

std::optional<PrivacyEffectPermit> AppBoundedRecording::activeVoiceTurnPrivacyPermit() const {
  return dictation_ != nullptr ? dictation_->activeVoiceTurnPrivacyPermit() : std::nullopt;
}

std::optional<TurnReference> AppBoundedRecording::pendingDictationTurn() const {
  if (dictation_ == nullptr || !dictation_->pendingDictation) return std::nullopt;
  return dictation_->pendingDictation->turn;
}

bool AppBoundedRecording::acceptsPrivacyEffect(PrivacyEffectPermit permit, const TurnReference& turn) const {
  // Without a boundary to ask, the effect is refused.
  return boundary_ != nullptr && boundary_->acceptsPrivacyEffect(permit, turn);
}

bool AppBoundedRecording::settleSourceTurnDelivered(const TurnReference& turn) {
  if (dictation_ == nullptr) return false;
  // The ledger is cancelled only while it still stands at this very turn and generation; a newer
  // turn that has taken its place keeps running.
  if (d_.turnLedger.isCurrent(turn.id, turn.generation)) d_.turnLedger.cancel();
  return dictation_->settleSessionTurn(turn, DictationController::Outcome::delivered, true, std::nullopt);
}

// Unlike the delivered case, this leaves the turn ledger alone and does not report whether the
// turn was settled.
void AppBoundedRecording::settleSourceTurnAborted(const TurnReference& turn) {
  if (dictation_ != nullptr) (void)dictation_->settleSessionTurn(turn, DictationController::Outcome::aborted, true, std::nullopt);
}

BoundedRecordingAppHost::FenceState AppBoundedRecording::privacyFence() const { return gate_.fence(); }

bool AppBoundedRecording::captureBlocked() const { return gate_.blocked(boundary_); }

BoundedSessionArbiter::PrivacyBoundaryReason AppBoundedRecording::captureBlockReason() const {
  return gate_.reason(boundary_);
}

bool AppBoundedRecording::microphoneOwnedElsewhere() const {
  // Not knowing counts as taken, so no recording opens the microphone without dictation to ask.
  if (dictation_ == nullptr) return true;
  // Any one of these is enough. A manual capture still pending, for example, has claimed the
  // microphone although dictation may have no audio generation for it yet.
  return dictation_->captureAudioGeneration().has_value() || dictation_->pendingManualCapture().has_value() ||
         dictation_->captureMode() != VoiceCaptureMode::none || !conversationIdleWithoutTurn();
}

std::optional<std::uint64_t> AppBoundedRecording::captureAudioGeneration() const {
  return dictation_ != nullptr ? dictation_->captureAudioGeneration() : std::nullopt;
}

void AppBoundedRecording::setCaptureAudioGeneration(std::optional<std::uint64_t> generation) {
  if (dictation_ != nullptr) dictation_->setCaptureAudioGeneration(generation);
}

void AppBoundedRecording::setActiveCapturePrivacyPermit(std::optional<PrivacyEffectPermit> permit) {
  if (dictation_ != nullptr) dictation_->setActiveCapturePrivacyPermit(permit);
}

void AppBoundedRecording::clearDictationUtterance() {
  if (dictation_ == nullptr) return;
  dictation_->resetStreamFlags();
  dictation_->clearUtterance();
}

CaptureGenerationReceipt AppBoundedRecording::engineReceipt() const {
  // A default receipt stands for "no capture", which lets callers compare receipts without
  // handling an empty optional.
  return d_.engine.currentCaptureReceipt().value_or(CaptureGenerationReceipt{});
}

void AppBoundedRecording::startEngineCapture(std::function<void(EngineStart)> completion) {
  d_.engine.startCaptureAsync([completion = std::move(completion)](DictationAudioEngine::CaptureStartResult result) {
    // The failure is looked at first, since whether a capture was adopted matters only when there
    // is one.
    if (result.failure) return completion(EngineStart::failed);
    completion(result.adoptedExistingCapture ? EngineStart::adoptedExisting : EngineStart::started);
  });
}

void AppBoundedRecording::cancelCapturePreparation() { (void)d_.engine.cancelCapturePreparation(); }

// A stop already proven for this owner is answered from `lastStop_`, one under way is joined, and
// otherwise the engine is asked. If the boundary stops capture R and the seal then asks for R too,
// the engine is asked once and both get the same receipt. A replayed answer calls `completion`
// before this returns, so callers must be ready for that.
void AppBoundedRecording::stopEngineCapture(std::optional<CaptureGenerationReceipt> expectedOwner,
                                            std::function<void(StopReceipt)> completion) {
  if (expectedOwner && lastStop_ && lastStop_->retiredCaptureReceipt == *expectedOwner &&
      engineReceipt() != *expectedOwner) {
    return completion(*lastStop_);
  }
  // A second stop of the capture being stopped waits for the first one's proof.
  if (expectedOwner && stopping_ && stopping_->owner == *expectedOwner) {
    stopping_->waiting.push_back(std::move(completion));
    return;
  }
  // A stop without an owner is not recorded: there is no receipt by which a later request could be
  // matched to it.
  if (expectedOwner) stopping_ = Stopping{*expectedOwner, {}};
  // The caller's `completion` runs even if the controller is gone by then; only the members are
  // left untouched in that case.
  d_.engine.stopCaptureAsync(expectedOwner, [this, alive = std::weak_ptr(controller_), expectedOwner,
                                             completion = std::move(completion)](
                                                DictationAudioEngine::CaptureStopReceipt stop) {
    const StopReceipt receipt{stop.readiness == DictationAudioEngine::CaptureStopReceipt::Readiness::complete
                                  ? StopReadiness::complete
                                  : StopReadiness::incompleteRecovery,
                              stop.retiredCaptureReceipt, stop.stoppedAndDrainedAtMonotonicNanoseconds};
    std::vector<std::function<void(StopReceipt)>> waiting;
    if (!alive.expired()) {
      // Only a complete stop with a time of draining is kept as proof. After an incomplete one,
      // the next request goes to the engine again.
      if (receipt.readiness == StopReadiness::complete && receipt.stoppedAndDrainedAtMonotonicNanoseconds) {
        lastStop_ = receipt;
      }
      if (expectedOwner && stopping_ && stopping_->owner == *expectedOwner) {
        // The waiting callbacks are taken out and `stopping_` is cleared before any callback runs,
        // so one that asks for another stop finds no stale entry.
        waiting = std::move(stopping_->waiting);
        stopping_.reset();
      }
    }
    completion(receipt);
    for (auto& next : waiting) next(receipt);
  });
}

std::optional<CaptureGenerationReceipt> AppBoundedRecording::adoptCaptureForCheckpoint(
    const std::function<bool(CaptureGenerationReceipt)>& beforeFlush) {
  // The callback refers to `beforeFlush` by reference and must therefore run before this call
  // returns. Its answer tells the engine whether the new receipt was taken.
  auto adopted = d_.engine.adoptCaptureSessionForNewTurn([this, &beforeFlush](CaptureGenerationReceipt next) {
    // `rotateCaptureBuffer`, called from within `beforeFlush`, finds the new receipt here. It is
    // reset right after, so a rotation outside an adoption does not authorize the ingress for it.
    adoptedReceipt_ = next;
    const bool taken = beforeFlush(next);
    adoptedReceipt_.reset();
    return taken;
  });
  return adopted;
}

std::uint64_t AppBoundedRecording::beginCaptureBuffer() { return d_.captureBuffer.begin(); }

// Inside a checkpoint's adoption the buffer turns over together with the ingress's authorization for the new
// receipt, under the queue's lock, so that no chunk of the old receipt meets a generation that is gone.
std::optional<BoundedRecordingAppHost::Rotation> AppBoundedRecording::rotateCaptureBuffer(std::uint64_t generation) {
  const auto permit = controller_->privacyPermit();
  std::optional<CapturedAudioRotation> rotation;
  if (adoptedReceipt_ && permit) {
    rotation = d_.ingress.rotateCaptureBuffer(*adoptedReceipt_, generation, *permit, d_.captureBuffer);
  } else {
    // Without an adopted receipt or a permit there is no new authorization to give, and the buffer
    // turns over alone.
    rotation = d_.captureBuffer.rotate(generation);
  }
  if (!rotation) return std::nullopt;
  // The completed audio is moved out, not copied. The caller goes on with `nextGeneration`; the
  // generation it passed in is finished.
  return Rotation{std::move(rotation->completed.pcm16), rotation->nextGeneration};
}

std::optional<Bytes> AppBoundedRecording::finishCaptureBuffer(std::uint64_t generation) {
  auto snapshot = d_.captureBuffer.finish(generation);
  if (!snapshot) return std::nullopt;
  return std::move(snapshot->pcm16);
}

void AppBoundedRecording::cancelCaptureBuffer(std::optional<std::uint64_t> generation) {
  d_.captureBuffer.cancel(generation);
}

bool AppBoundedRecording::authorizeIngress(CaptureGenerationReceipt receipt, std::optional<std::uint64_t> bufferGeneration,
                                           PrivacyEffectPermit permit) {
  // Only whether an authorization was given is passed on; its value is not kept here.
  return d_.ingress.authorize(receipt, bufferGeneration, permit).has_value();
}

void AppBoundedRecording::revokeIngress() { d_.ingress.revoke(); }

void AppBoundedRecording::suspendSpeechForCapture(std::function<void(std::optional<std::uint64_t>)> completion) {
  d_.speech.suspendForCapture(uptimeNanoseconds(), std::move(completion));
}

void AppBoundedRecording::releaseDelegatedVoiceItem() { d_.speech.cancelAgentVoiceCurrent(false); }

void AppBoundedRecording::resumeAudioSurfaces() {
  d_.speech.resumeAgentVoiceMonitor();
  d_.speech.resumeAfterCapture();
}

std::uint64_t AppBoundedRecording::uptimeNanoseconds() const {
  // `count()` converts no units, so the number is in nanoseconds only as long as the clock's
  // uptime is.
  return static_cast<std::uint64_t>(d_.clock.uptime().count());
}

void AppBoundedRecording::setStatus(AppState state, std::string_view detail) {
  d_.interfaceState.set(state, std::string(detail));
}

void AppBoundedRecording::applyPrivacyPill(const std::optional<BoundedSessionArbiter::PrivacyPillProjection>& projection) {
  d_.sessions.applyPill(BoundedSessionArbiter::SessionKind::recording, projection);
}

void AppBoundedRecording::dismissPrivacyPill() {
  d_.sessions.dismissPill(BoundedSessionArbiter::SessionKind::recording);
}

void AppBoundedRecording::showPrivacyPillStopped(const BoundedSessionArbiter::PrivacyPillProjection& last,
                                                 std::string_view why) {
  d_.sessions.showStopped(BoundedSessionArbiter::SessionKind::recording, last, std::string(why));
  // The session id is copied into the timer's callback, because `last` is a reference that need
  // not exist 20 seconds later. Passing the id names the stopped notice meant, should another
  // session have its own by then.
  stoppedPillHold_ = d_.clock.scheduleAfter(kStoppedPillHold, d_.main,
                                            [this, session = last.sessionID] { d_.sessions.dismissStopped(session); });
}

// ---- The privacy boundary's view ----

bool AppBoundedRecording::hasRecordingBridge() const { return controller_->hasBridge(); }

std::optional<Uuid> AppBoundedRecording::boundedRecordingSessionID() const { return controller_->sessionID(); }

std::uint64_t AppBoundedRecording::boundedRecordingAuthority() const { return controller_->authority(); }

void AppBoundedRecording::applyRecordingPrivacyBoundary(const Uuid& sessionID,
                                                        std::optional<BoundedSessionPrivacyBoundaryReason> reason,
                                                        std::uint64_t authorityGeneration,
                                                        std::function<void(RecordingResult)> completion) {
  // Answers at once with an empty result. Its `detail` is null, so
  // `consumeBoundedRecordingBridgeResult` only clears the flag for it.
  if (!controller_->hasBridge()) return completion({});
  // Stays set until the result is handed back to `consumeBoundedRecordingBridgeResult`, so each
  // result, empty or busy, has to be returned there.
  controller_->setAuthorityRefreshInFlight(true);
  controller_->showPill(BoundedSessionArbiter::PrivacyPillStatus::ending, true);
  controller_->callBridge(
      [sessionID, reason, authorityGeneration](BoundedRecordingAppBridge& bridge) {
        // Without a reason this is an ordinary stop of the named session. With one, the bridge is
        // given reason and authority only, and `sessionID` merely travels along in the answer.
        if (!reason) {
          return bridge.stopExplicitly(sessionID, authorityGeneration,
                                       BoundedSessionArbiter::ExplicitSessionControl::fnVoiceTurn);
        }
        return bridge.applyPrivacyBoundary(coreReason(*reason), authorityGeneration);
      },
      [sessionID, completion = std::move(completion)](Result result) {
        // Read before `result` is moved into the answer below. It lets the boundary see a busy
        // bridge without looking into `detail`.
        const bool inFlight =
            result.failure && result.failure->kind == BoundedRecordingBridgeFailure::Kind::operationInFlight;
        completion(RecordingResult{inFlight, std::make_shared<const BoundaryAnswer>(BoundaryAnswer{std::move(result), sessionID})});
      });
}

void AppBoundedRecording::consumeBoundedRecordingBridgeResult(const RecordingResult& result) {
  controller_->setAuthorityRefreshInFlight(false);
  if (!result.detail) return;
  // The cast is unchecked: a `detail` that is not null must have been made by
  // `applyRecordingPrivacyBoundary`.
  const auto& answer = *std::static_pointer_cast<const BoundaryAnswer>(result.detail);
  controller_->consumeStop(answer.result, answer.sessionID);
}

bool AppBoundedRecording::boundedRecordingOwnsMicrophone() const {
  return controller_->binding().has_value() || controller_->continuation().has_value();
}

// The microphone stops at once for the recording's own capture; the seal that follows through the bridge finds
// it stopped and takes the same proof.
void AppBoundedRecording::stopBoundedRecordingCaptureForPrivacy() {
  std::optional<CaptureGenerationReceipt> owner;
  // The binding's receipt comes first; the continuation's is used only when there is no binding.
  if (const auto& binding = controller_->binding()) owner = binding->engineReceipt;
  if (const auto& continuation = controller_->continuation(); !owner && continuation) {
    owner = continuation->engineReceipt;
  }
  // Going on without an owner would ask the engine for a stop of whatever capture is running,
  // which may be dictation's.
  if (!owner) return;
  controller_->showPill(BoundedSessionArbiter::PrivacyPillStatus::ending, true);
  std::weak_ptr<BoundedRecordingAppController> weak = controller_;
  stopEngineCapture(owner, [weak, owner](StopReceipt stop) {
    auto controller = weak.lock();
    // The pill changes only on full proof: a complete stop, of this very capture, with the time it
    // was drained. Otherwise it stays as it was set above.
    if (!controller || stop.readiness != StopReadiness::complete || stop.retiredCaptureReceipt != *owner ||
        !stop.stoppedAndDrainedAtMonotonicNanoseconds) {
      return;
    }
    controller->showPill(BoundedSessionArbiter::PrivacyPillStatus::ending, false);
  });
}

bool AppBoundedRecording::boundedRecordingSessionExists() const { return controller_->sessionID().has_value(); }

bool AppBoundedRecording::boundedRecordingStartInFlight() const { return controller_->startInFlight(); }

void AppBoundedRecording::clearBoundedRecordingSwallowNextFnUp() { controller_->swallowNextFnUp = false; }

}  // namespace roridud
