// The voice engine's capture stops: joining or reserving the one physical stop in flight, the lane stop with its
// drain wait, the receipts every waiter gets, and the cancellation of a start still being prepared.
#include <utility>

#include "audio/CaptureLivenessWatchdog.hpp"
#include "audio/MicrophoneCallbackDrainFence.hpp"
#include "audio/MicrophoneCaptureCallback.hpp"
#include "audio/SyntheticCaptureSource.hpp"
#include "audio/VoiceEngine.hpp"
#include "foundation/Log.hpp"
#include "gateway/RuntimeTrace.hpp"

namespace roridud {

// The lane counts as idle only if all three answers agree; a start in flight or an active capture
// is enough to say no.
bool VoiceEngine::laneIsIdle() const {
  return !audioCaptureControl_->hasStartInFlight() && !audioCaptureControl_->hasActiveCapture() &&
         audioCaptureControl_->isIdle();
}

void VoiceEngine::markCaptureStopInTrace() {
  std::optional<std::string> traceID;
  {
    std::lock_guard guard(lock_);
    // Taking the id out makes the mark happen once per capture: a second stop finds nothing to
    // mark.
    traceID = std::exchange(captureTraceID_, std::nullopt);
  }
  if (traceID && environment_.trace != nullptr) {
    environment_.trace->mark(RuntimeTraceStage::captureStop, traceID, nowNanoseconds());
  }
}

// Before admission closes: the converter's last audio reaches the owner that is stopping.
void VoiceEngine::deliverMicrophoneTail() {
  std::shared_ptr<MicrophoneCaptureCallback> callback;
  {
    std::lock_guard guard(lock_);
    // Taken out before the checks, so the callback is let go even when no tail may be delivered,
    // and a second call has nothing to send.
    callback = std::exchange(microphoneCallback_, nullptr);
    // A revoked authorization (speech began, or a hand-over failed) already ended what may be delivered.
    if (!capturing_ || captureUsesSyntheticSource_ || !captureRuntimeAuthorization_ ||
        captureRuntimeAuthorization_->state() == AudioCaptureStartupAuthorization::State::revoked) {
      return;
    }
  }
  // Called without lock_, because the callback's hooks lead back into this engine.
  if (callback) callback->deliverTail();
}

// Ends admission for the current capture or pending start and says whether the stop is incomplete.
// The authorizations go first, then the token, the owner and the tap, and last the drain fence is
// deactivated. Callers deliver the tail beforehand, since nothing passes once the authorizations
// are revoked.
bool VoiceEngine::closeControlLaneCaptureAdmission() {
  captureWatchdog_->cancel();
  revokeAndClearCaptureAuthorizations();
  std::optional<Lane::Token> token;
  bool startWasPending = false;
  {
    std::lock_guard guard(lock_);
    token = std::exchange(physicalCaptureStartToken_, std::nullopt);
    // Must be read before capturing_ is cleared. A token stays stored after a successful start, so
    // the token alone does not mean that a start is pending.
    startWasPending = token.has_value() && !capturing_;
    capturing_ = false;
    physicalCaptureManagedByControlLane_ = false;
  }
  if (token) audioCaptureControl_->cancel(*token);
  bool continuityWasPending = false;
  {
    std::lock_guard guard(lock_);
    continuityWasPending = endCaptureOwnerLocked();
    microphoneCaptureActive_ = false;
    resetTapLocked();
    captureUsesSyntheticSource_ = false;
  }
  microphoneCallbackDrainFence_->deactivate();
  markCaptureStopInTrace();
  // A stop before the first audible sample shows the second case: the token is set and capturing_
  // was true, so no start was pending, but continuity was, and the result is true.
  return startWasPending || continuityWasPending;
}

// Answers a stop request from what is already known. Handled without an immediate receipt means
// that the waiter was queued; not handled means that the caller must stop the capture itself. The
// waiter is moved from only when it is queued.
VoiceEngine::JoinResult VoiceEngine::joinPhysicalCaptureStopIfPresentLocked(
    std::optional<CaptureGenerationReceipt> expectedOwner, StopCompletion& waiter) {
  if (physicalCaptureStopInFlight_) {
    if (!expectedOwner || *expectedOwner == physicalCaptureStopInFlight_->receipt.retiredCaptureReceipt) {
      physicalCaptureStopInFlight_->waiters.push_back(std::move(waiter));
      return {true, std::nullopt};
    }
    // The stop in flight belongs to another owner, so the caller is answered at once instead of
    // being given that owner's result.
    return {true, CaptureStopReceipt{CaptureSealReadiness::incompleteRecovery, *expectedOwner, std::nullopt}};
  }
  // A repeated stop for an owner already retired gets the earlier proof. If owner 9 was stopped
  // and the engine now stands at owner 10, a request for 9 still succeeds here, where the
  // ownership test in stopCaptureAsync would turn it away.
  if (expectedOwner && lastPhysicalCaptureStopReceipt_ &&
      lastPhysicalCaptureStopReceipt_->retiredCaptureReceipt == *expectedOwner &&
      lastPhysicalCaptureStopReceipt_->stoppedAndDrainedAtMonotonicNanoseconds) {
    return {true, *lastPhysicalCaptureStopReceipt_};
  }
  return {};
}

// Joins the matching stop in flight or opens a new one, under the caller's lock. The result tells
// whether this call must carry the stop out and whether its waiter was queued.
VoiceEngine::Reservation VoiceEngine::reservePhysicalCaptureStopLocked(
    CaptureStopReceipt provisional, std::optional<CaptureGenerationReceipt> expectedOwner, StopCompletion waiter) {
  // Read before the waiter is moved from.
  const bool hasWaiter = static_cast<bool>(waiter);
  // The same test as in the join, repeated because stopCaptureAsync releases lock_ between the two
  // calls.
  if (physicalCaptureStopInFlight_ &&
      (!expectedOwner || *expectedOwner == physicalCaptureStopInFlight_->receipt.retiredCaptureReceipt)) {
    if (hasWaiter) physicalCaptureStopInFlight_->waiters.push_back(std::move(waiter));
    return {physicalCaptureStopInFlight_->id, physicalCaptureStopInFlight_->receipt, false, hasWaiter};
  }
  if (!physicalCaptureStopInFlight_ && (!expectedOwner || *expectedOwner == captureGenerationState_)) {
    const std::uint64_t id = ++physicalCaptureStopSequence_;
    // Only the readiness is taken from the provisional receipt. The retired receipt is read here
    // under lock_, so it names the capture as it stands now.
    PhysicalCaptureStopInFlight stop{id, {provisional.readiness, captureGenerationState_, std::nullopt}, {}};
    if (hasWaiter) stop.waiters.push_back(std::move(waiter));
    physicalCaptureStopInFlight_ = std::move(stop);
    return {id, physicalCaptureStopInFlight_->receipt, true, hasWaiter};
  }
  // Neither joined nor opened: the expected owner matches neither the stop in flight nor the
  // current capture.
  return {0,
          {CaptureSealReadiness::incompleteRecovery, expectedOwner.value_or(captureGenerationState_), std::nullopt},
          false,
          false};
}

// Stops the capture and answers with a receipt. With no expected owner it stops whatever is
// current; with one, it refuses to touch a capture that has passed to someone else.
void VoiceEngine::stopCaptureAsync(std::optional<CaptureGenerationReceipt> expectedOwner,
                                   StopCompletion completion) {
  CaptureGenerationReceipt current;
  bool laneManaged = false;
  {
    std::unique_lock guard(lock_);
    // A copy, because joining may move it away while completion is still needed for an immediate
    // answer.
    StopCompletion waiter = completion;
    auto joined = joinPhysicalCaptureStopIfPresentLocked(expectedOwner, waiter);
    if (joined.handled) {
      // Released before the completion runs, because a completion may start a capture again and
      // need lock_.
      guard.unlock();
      if (joined.immediate && completion) completion(*joined.immediate);
      return;
    }
    current = captureGenerationState_;
    laneManaged = physicalCaptureStartToken_.has_value() || physicalCaptureManagedByControlLane_;
  }
  auto answer = [&completion](CaptureStopReceipt receipt) {
    if (completion) completion(receipt);
  };
  if (expectedOwner && *expectedOwner != current) {
    answer({CaptureSealReadiness::incompleteRecovery, *expectedOwner, std::nullopt});
    return;
  }
  // With no lane involved the stop is done on the spot, and the completion runs before this call
  // returns.
  if (!laneManaged && laneIsIdle()) {
    answer(stopCapture());
    return;
  }
  Reservation reservation;
  {
    std::lock_guard guard(lock_);
    // A waiter is always registered: the reservation tells by it whether this call owns the retirement.
    StopCompletion waiter = completion ? completion : StopCompletion([](CaptureStopReceipt) {});
    reservation = reservePhysicalCaptureStopLocked({CaptureSealReadiness::incompleteRecovery, current, std::nullopt},
                                                   expectedOwner, std::move(waiter));
  }
  // The capture changed hands after the check above, so nothing was queued and the answer has to
  // be given here.
  if (!reservation.waiterRegistered) {
    answer(reservation.receipt);
    return;
  }
  // Another call carries this stop out; the queued waiter is answered when it finishes.
  if (!reservation.ownsRetirement) return;
  deliverMicrophoneTail();
  const bool incomplete = closeControlLaneCaptureAdmission();
  {
    std::lock_guard guard(lock_);
    // The receipt was reserved as incompleteRecovery and is graded only now. The id test leaves a
    // different stop's receipt alone.
    if (physicalCaptureStopInFlight_ && physicalCaptureStopInFlight_->id == reservation.id) {
      physicalCaptureStopInFlight_->receipt = {
          incomplete ? CaptureSealReadiness::incompleteRecovery : CaptureSealReadiness::complete,
          reservation.receipt.retiredCaptureReceipt, std::nullopt};
    }
  }
  // Asked last, because finishPhysicalCaptureStop takes the readiness from the receipt written
  // above.
  askLaneToStop(reservation.id);
}

// Synchronous stop. When the lane is involved it can return only a provisional receipt, while the
// proof comes later to waiters that join; without the lane the returned receipt is final.
VoiceEngine::CaptureStopReceipt VoiceEngine::stopCapture() {
  CaptureGenerationReceipt current;
  bool laneManaged = false;
  bool synthetic = false;
  {
    std::lock_guard guard(lock_);
    if (physicalCaptureStopInFlight_) return physicalCaptureStopInFlight_->receipt;
    current = captureGenerationState_;
    laneManaged = physicalCaptureStartToken_.has_value() || physicalCaptureManagedByControlLane_;
    synthetic = captureUsesSyntheticSource_;
  }
  const CaptureStopReceipt provisional{CaptureSealReadiness::incompleteRecovery, current, std::nullopt};
  if (laneManaged || !laneIsIdle()) {
    std::uint64_t id = 0;
    {
      std::lock_guard guard(lock_);
      // Checked again because lock_ was released while the lane was asked whether it is idle.
      if (physicalCaptureStopInFlight_) return physicalCaptureStopInFlight_->receipt;
      id = ++physicalCaptureStopSequence_;
      physicalCaptureStopInFlight_ = PhysicalCaptureStopInFlight{id, provisional, {}};
    }
    deliverMicrophoneTail();
    (void)closeControlLaneCaptureAdmission();
    askLaneToStop(id);
    return provisional;
  }
  captureWatchdog_->cancel();
  if (!synthetic) {
    bool incomplete = false;
    {
      std::lock_guard guard(lock_);
      // Capturing without the lane or a synthetic source leaves nothing that could prove the stop,
      // so it is reported as incomplete. If nothing was running, the receipt is complete and the
      // owner number stays.
      incomplete = capturing_;
      capturing_ = false;
      if (incomplete) captureGenerationState_.ownerGeneration += 1;
      currentCaptureOwnerHasNonzeroPCM_ = false;
      lastNonzeroMicrophonePCMAtUptime_.reset();
      captureContinuityPending_ = false;
      checkpoint_.clear();
      microphoneCaptureActive_ = false;
      resetTapLocked();
    }
    microphoneCallbackDrainFence_->deactivate();
    markCaptureStopInTrace();
    if (incomplete) return provisional;
    return {CaptureSealReadiness::complete, current, nowNanoseconds()};
  }
  bool continuityWasPending = false;
  {
    std::lock_guard guard(lock_);
    continuityWasPending = endCaptureOwnerLocked();
    // Raised before the source is stopped, so a feed start still queued on main sees another
    // number and does not start the source afterwards.
    ++syntheticStartGeneration_;
  }
  synthetic_->stop();
  {
    std::lock_guard guard(lock_);
    capturing_ = false;
    microphoneCaptureActive_ = false;
    captureUsesSyntheticSource_ = false;
  }
  markCaptureStopInTrace();
  if (continuityWasPending) return provisional;
  const CaptureStopReceipt stopped{CaptureSealReadiness::complete, current, nowNanoseconds()};
  std::lock_guard guard(lock_);
  // Kept so that a later stop naming the same owner is answered from the join with this receipt.
  lastPhysicalCaptureStopReceipt_ = stopped;
  return stopped;
}

// Asks the lane to stop, then waits for the callbacks still running, then finishes on main. The id
// travels along so that the finish can recognise its own stop.
void VoiceEngine::askLaneToStop(std::uint64_t id) {
  audioCaptureControl_->stop([weak = weak_from_this(), fence = microphoneCallbackDrainFence_,
                              &waits = environment_.stopDrainWaits, &main = environment_.main,
                              bound = options_.stopDrainBound, id](Lane::StopResult result) {
    // The executors are the engine's environment's, which ends with the engine: a lane that answers after the
    // engine is gone (a composition torn down while its capture stopped) must not post to them.
    if (weak.expired()) return;
    // The wait may block up to the bound, so it runs off main and holds only the fence; the engine is taken
    // back on main.
    waits.post([weak, fence, &main, bound, id, result] {
      // False when the bound passes before the callbacks have drained; the stop then counts as
      // unproven, even if the lane has stopped.
      const bool drained = fence->waitUntilDrained(bound);
      main.post([weak, id, result, drained] {
        if (auto engine = weak.lock()) engine->finishPhysicalCaptureStop(id, result, drained);
      });
    });
  });
}

void VoiceEngine::finishPhysicalCaptureStop(std::uint64_t id, Lane::StopResult result, bool drained) {
  // Both proofs are needed. If the lane stopped but the drain ran out of time, the receipt is
  // incompleteRecovery without a timestamp, and it is not kept for later callers.
  const bool proven = result != Lane::StopResult::stopUnproved && drained;
  CaptureStopReceipt terminal;
  std::vector<StopCompletion> waiters;
  std::vector<DeferredPlaybackChunk> refusedPlayback;
  std::optional<std::uint64_t> armedFlush;
  {
    std::lock_guard guard(lock_);
    // A result for a stop that is no longer in flight is dropped.
    if (!physicalCaptureStopInFlight_ || physicalCaptureStopInFlight_->id != id) return;
    const auto& inFlight = physicalCaptureStopInFlight_->receipt;
    if (proven) {
      terminal = {inFlight.readiness, inFlight.retiredCaptureReceipt, nowNanoseconds()};
      lastPhysicalCaptureStopReceipt_ = terminal;
    } else {
      terminal = {CaptureSealReadiness::incompleteRecovery, inFlight.retiredCaptureReceipt, std::nullopt};
    }
    // The waiters are moved out and the stop cleared under lock_, before anyone is told. A waiter
    // that starts a capture again is then not refused as busy because of this stop.
    waiters = std::move(physicalCaptureStopInFlight_->waiters);
    physicalCaptureStopInFlight_.reset();
    // Speech held behind this stop: refused when the stop is unproven, otherwise replayed under a new flush id.
    if (!proven) {
      refusedPlayback.swap(deferredPlaybackUntilCaptureStop_);
      deferredPlaybackBytes_ = 0;
      deferredPlaybackFlushPending_ = false;
      deferredPlaybackFlushID_.reset();
    } else if (!deferredPlaybackUntilCaptureStop_.empty()) {
      deferredPlaybackFlushID_ = ++deferredPlaybackFlushSequence_;
      deferredPlaybackFlushPending_ = true;
      armedFlush = deferredPlaybackFlushID_;
    }
  }
  if (!drained) Log::write("停录后麦克风回调未在限时内排空；停止未获证明");
  if (!refusedPlayback.empty()) failDeferredPlayback(refusedPlayback, "capture_stop_unproved");
  if (armedFlush) flushDeferredPlaybackAfterCaptureStop(*armedFlush);
  // Runs without lock_ and after the held speech has been refused or replayed, so a waiter finds
  // the playback side already dealt with.
  for (auto& waiter : waiters) {
    if (waiter) waiter(terminal);
  }
}

// Gives up a start that has not become a capture yet. Returns false when there is no such start,
// or when the lane did not cancel it.
bool VoiceEngine::cancelCapturePreparation() {
  std::optional<Lane::Token> token;
  {
    std::lock_guard guard(lock_);
    if (capturing_ || !physicalCaptureStartToken_) return false;
  }
  revokeAndClearCaptureAuthorizations();
  {
    std::lock_guard guard(lock_);
    // Taken only now, because the revocation runs without lock_ and a stop may have claimed the
    // token in between. In that case the stop does the cleanup.
    token = std::exchange(physicalCaptureStartToken_, std::nullopt);
  }
  if (!token) return false;
  const bool cancelled = audioCaptureControl_->cancel(*token);
  {
    std::lock_guard guard(lock_);
    // The tap is reset whatever the lane answered, so the next start can reserve a generation.
    resetTapLocked();
    microphoneCaptureActive_ = false;
    lastNonzeroMicrophonePCMAtUptime_.reset();
    captureContinuityPending_ = false;
  }
  microphoneCallbackDrainFence_->deactivate();
  return cancelled;
}

}  // namespace roridud
