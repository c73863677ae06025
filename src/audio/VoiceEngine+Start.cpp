// The voice engine's capture start: the two-phase physical start through the capture lane (authorization,
// tap generation, converter and startup queue, activation and the startup flush), the adoption of a running
// capture by a new start or a new turn, and the synthetic feed's start.
#include <utility>

#include "audio/CaptureLivenessWatchdog.hpp"
#include "audio/DynamicInputConverter.hpp"
#include "audio/MicrophoneCallbackDrainFence.hpp"
#include "audio/MicrophoneCaptureCallback.hpp"
#include "audio/StartupConvertedPCMQueue.hpp"
#include "audio/SyntheticCaptureSource.hpp"
#include "audio/VoiceEngine.hpp"
#include "gateway/RuntimeTrace.hpp"

namespace roridud {

namespace {

using VoiceEngineFailureKind = VoiceEngine::CaptureStartFailure::Kind;

// A refusal for another start or stop in flight, or a cancellation, names itself by its code too: the log keeps
// the code where it drops the rest of a failure's text.
VoiceEngine::CaptureStartFailure voiceEngineFailure(VoiceEngineFailureKind kind, std::string reason = {}) {
  // Only busy and cancelled get a default text, and only when the caller gave none. An empty
  // reason with timedOut or restartRequired stays empty, so readers of the failure must go by its
  // kind there.
  if (reason.empty() && kind == VoiceEngineFailureKind::busy) reason = capture_start_code::captureBusy;
  if (reason.empty() && kind == VoiceEngineFailureKind::cancelled) reason = capture_start_code::captureCancelled;
  return {kind, std::move(reason)};
}

// Maps a lane failure onto the engine's own kinds. The lane's text travels on for backend alone;
// the other kinds drop it, and voiceEngineFailure then fills in the code for busy and cancelled.
VoiceEngine::CaptureStartFailure voiceEngineLaneFailure(const AudioCaptureControlLane::StartFailure& failure) {
  using LaneKind = AudioCaptureControlLane::StartFailure::Kind;
  switch (failure.kind) {
    case LaneKind::backend:
      return voiceEngineFailure(VoiceEngineFailureKind::backend, failure.reason);
    case LaneKind::busy:
      return voiceEngineFailure(VoiceEngineFailureKind::busy);
    case LaneKind::restartRequired:
      return voiceEngineFailure(VoiceEngineFailureKind::restartRequired);
    case LaneKind::timedOut:
      return voiceEngineFailure(VoiceEngineFailureKind::timedOut);
    case LaneKind::cancelled:
      return voiceEngineFailure(VoiceEngineFailureKind::cancelled);
  }
  // Each enumerator listed above returns, so this line is reached only by a value outside them. It
  // keeps the function returning on every path and treats such a value as a backend failure.
  return voiceEngineFailure(VoiceEngineFailureKind::backend, failure.reason);
}

constexpr std::chrono::milliseconds kVoiceEngineActivationTimeout = AudioCaptureControlLane::kEngineActivationTimeout;

}  // namespace

// One physical start attempt: what its closures share.
struct VoiceEngine::PhysicalStart {
  // Held by shared pointer because the lane's start closure and the activation closure both need
  // it after startPhysicalCapture has returned.
  std::shared_ptr<AudioCaptureStartupAuthorization> authorization;
  // Reserved from microphoneTapLifecycle_. A start that does not reach an installed tap has to
  // roll this number back, or the reservation would keep later starts out.
  std::uint64_t tapGeneration = 0;
  // Shared with the capture callback, which converts with it, and with the activation step, which
  // prepares it for the incoming buffer.
  std::shared_ptr<DynamicInputConverter> converter;
  // Holds converted PCM until the start commits. Failure paths invalidate it, so audio from an
  // abandoned start is not flushed into a later capture.
  std::shared_ptr<StartupConvertedPCMQueue> queue;
  StartCompletion completion;
};

// Sorts a start request into one of four outcomes: refused, a synthetic feed, a physical start
// through the lane, or adoption of the capture already running. Once an authorization has been
// drawn, each path has to commit it, clear it or pass it on.
void VoiceEngine::startCaptureAsync(StartCompletion completion) {
  // Takes completion by reference, so it may be used only before completion is moved into one of
  // the later calls. The answer goes through postToMain with its own copy.
  auto refuse = [this, &completion](const Authorization& authorization, CaptureStartFailure failure) {
    if (authorization) clearCaptureStartupAuthorization(authorization, true);
    postToMain([completion, failure = std::move(failure)](VoiceEngine& engine) {
      engine.complete(completion, CaptureStartResult::failed(failure));
    });
  };
  bool muteUnproven = false;
  bool stopInFlight = false;
  {
    // The flags are copied under lock_ and judged after it is released, so refuse runs without the
    // lock held.
    std::lock_guard guard(lock_);
    muteUnproven = playbackMuteUnproven_;
    stopInFlight = physicalCaptureStopInFlight_.has_value();
  }
  // Tested ahead of the stop in flight: when both hold, the caller hears restartRequired rather
  // than busy, which would suggest that trying again later helps. No authorization exists yet,
  // hence the null passed to refuse.
  if (muteUnproven || options_.playbackLane.isPoisoned()) {
    refuse(nullptr, voiceEngineFailure(VoiceEngineFailureKind::restartRequired));
    return;
  }
  if (stopInFlight) {
    refuse(nullptr, voiceEngineFailure(VoiceEngineFailureKind::busy));
    return;
  }
  // From here on a refusal has to hand the authorization back through refuse, which clears it with
  // the flag set to true. The paths that have committed it pass false instead.
  auto authorization = beginCaptureStartupAuthorization();
  if (!authorization) {
    refuse(nullptr, voiceEngineFailure(VoiceEngineFailureKind::busy));
    return;
  }
  bool capturing = false;
  bool synthetic = false;
  CaptureGenerationReceipt receipt;
  {
    // The receipt is taken together with the flags, so the deferred adoption below can tell
    // whether the capture it saw is still the one running.
    std::lock_guard guard(lock_);
    capturing = capturing_;
    synthetic = captureUsesSyntheticSource_;
    receipt = captureGenerationState_;
  }
  if (!capturing) {
    // An armed capture goes before a staged one, and either goes before the test for disabled
    // physical capture. A synthetic feed can therefore start even where the microphone may not.
    auto capture = synthetic_->takeArmed();
    if (!capture) capture = synthetic_->takeStaged();
    if (capture) {
      // A synthetic start never passes through handleActivation, where a physical start commits,
      // so its authorization has to be committed here before the feed begins.
      if (!authorization->commitIfStillAuthorized()) {
        refuse(authorization, voiceEngineFailure(VoiceEngineFailureKind::admissionFence));
        return;
      }
      clearCaptureStartupAuthorization(authorization, false);
      startSyntheticCapture(std::move(*capture), completion);
      return;
    }
    if (synthetic_->physicalCaptureDisabled()) {
      refuse(authorization, voiceEngineFailure(VoiceEngineFailureKind::backend, std::string(capture_start_code::physicalCaptureDisabled)));
      return;
    }
    startPhysicalCapture(authorization, std::move(completion));
    return;
  }
  // A running physical capture must prove that it still hears audio before it is adopted. A
  // running synthetic feed needs only an unchanged receipt, which is checked below.
  if (!synthetic) {
    adoptRunningCapture(authorization, std::move(completion));
    return;
  }
  // A stop or a new turn may run before this closure does, so the capture is compared again on
  // main. With a receipt of capture 4 and owner 9, a new turn gives 5 and 10, the comparison fails
  // and the caller gets admissionFence.
  postToMain([authorization, receipt, completion = std::move(completion)](VoiceEngine& engine) {
    bool same = false;
    {
      std::lock_guard guard(engine.lock_);
      same = engine.capturing_ && engine.captureGenerationState_ == receipt;
    }
    if (same && authorization->commitIfStillAuthorized()) {
      engine.clearCaptureStartupAuthorization(authorization, false);
      // The true marks a capture that was already running; fresh physical and synthetic starts
      // report false.
      engine.complete(completion, CaptureStartResult::startedWith(true));
      return;
    }
    engine.clearCaptureStartupAuthorization(authorization, true);
    engine.complete(completion, CaptureStartResult::failed(voiceEngineFailure(VoiceEngineFailureKind::admissionFence)));
  });
}

// First phase of a physical start: reserves a tap generation, builds the converter, queue and
// callback around it, and asks the lane to start. Nothing counts as capturing yet;
// handleStartResult and handleActivation carry the attempt on from the lane's answers.
void VoiceEngine::startPhysicalCapture(const Authorization& authorization, StartCompletion completion) {
  auto refuseBusy = [&] {
    clearCaptureStartupAuthorization(authorization, true);
    postToMain([completion](VoiceEngine& engine) {
      engine.complete(completion, CaptureStartResult::failed(voiceEngineFailure(VoiceEngineFailureKind::busy)));
    });
  };
  std::optional<std::uint64_t> reserved;
  {
    std::lock_guard guard(lock_);
    // A stored token means that another start owns the lane, so no generation is reserved. The
    // token test and the reservation share one lock, so two starts cannot both pass.
    if (!physicalCaptureStartToken_) reserved = microphoneTapLifecycle_.reserve();
  }
  if (!reserved) {
    refuseBusy();
    return;
  }
  auto start = std::make_shared<PhysicalStart>();
  start->authorization = authorization;
  start->tapGeneration = *reserved;
  start->converter = DynamicInputConverter::make(environment_.converterBuilds);
  start->queue = std::make_shared<StartupConvertedPCMQueue>();
  start->completion = std::move(completion);
  // Playback that starts before the commit revokes the authorization, which drops the held PCM at once.
  const auto seen = authorization->addRevocationHandler([queue = std::weak_ptr(start->queue)] {
    if (auto strong = queue.lock()) strong->invalidate();
  });
  // Covers a revocation that came before the handler was added: the returned state reveals it, and
  // the queue is invalidated here instead.
  if (seen == AudioCaptureStartupAuthorization::State::revoked) start->queue->invalidate();

  // The engine stores the callback in microphoneCallback_, and the callback stores these hooks. A
  // strong engine pointer in them would make a cycle that keeps both alive.
  std::weak_ptr<VoiceEngine> weak = weak_from_this();
  const std::uint64_t tap = start->tapGeneration;
  auto callback = std::make_shared<MicrophoneCaptureCallback>(
      tap, start->converter, start->queue, microphoneCallbackDrainFence_,
      MicrophoneCaptureCallback::Hooks{
          [weak, authorization, tap] {
            // Admission is asked for this authorization and this tap together. Once the engine is
            // gone the answer is false.
            auto engine = weak.lock();
            return engine && engine->captureCallbackIsAuthorized(authorization, tap);
          },
          [weak, tap](ByteView pcm16, std::int16_t peak, MonotonicPCMSampleInterval interval) -> std::size_t {
            // Zero is the delivered count when the engine no longer exists.
            auto engine = weak.lock();
            return engine ? engine->deliverCapturedPCM(pcm16, peak, interval, tap, std::nullopt) : 0;
          },
          [weak, tap](std::string reason) {
            // A failure is handled on main and carries its tap generation, so the handler can tell
            // which tap it came from.
            if (auto engine = weak.lock()) {
              engine->postToMain([reason = std::move(reason), tap](VoiceEngine& main) {
                main.handleControlLaneCaptureFailure(reason, tap);
              });
            }
          }});
  // The buffer closure owns the callback, so the callback exists for as long as the lane keeps
  // that closure. A start result that arrives after the engine is gone is dropped.
  const auto token = audioCaptureControl_->start(
      Lane::kEngineHardTimeout, authorization,
      [callback](const TimedAudioCaptureBuffer& buffer) { (*callback)(buffer); },
      [weak, start](Lane::StartResult result) {
        if (auto engine = weak.lock()) engine->handleStartResult(start, std::move(result));
      });
  if (!token) {
    // The lane reports its refusal through the start completion.
    clearCaptureStartupAuthorization(authorization, true);
    // handleStartResult does the same clearing and rollback when the refusal reaches it, so both
    // steps have to stand being repeated for one tap.
    rollBackTapGeneration(tap);
    return;
  }
  std::lock_guard guard(lock_);
  // handleStartResult and handleActivation compare their own token with this one. A stop or
  // cancellation disowns the start by taking the token out, and their comparison then fails.
  physicalCaptureStartToken_ = token;
  microphoneCallback_ = std::move(callback);
}

// Takes lock_ itself, so callers release the lock before calling it.
void VoiceEngine::rollBackTapGeneration(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  microphoneTapLifecycle_.rollBack(generation);
}

// A new capture starts counting from nothing and waits for its first audible sample.
void VoiceEngine::beginCaptureOwnerLocked() {
  // Runs with lock_ held by the caller, for a committed physical start and for a new turn that
  // takes over a running capture. It leaves the generations and the checkpoint alone; those belong
  // to the caller.
  captureBytesDelivered_ = 0;
  captureLimitSignalled_ = false;
  captureChunksSeen_ = 0;
  captureSignalPeak_ = 0;
  currentCaptureOwnerHasNonzeroPCM_ = false;
  lastNonzeroMicrophonePCMAtUptime_.reset();
  // While this is set the capture cannot be adopted by another start, and a stop reports its
  // receipt as incomplete.
  captureContinuityPending_ = true;
}

// The capture's owner is gone: its chunks, its pending route change and its held checkpoint go with it. Answers
// whether the owner was still waiting for audio to continue.
bool VoiceEngine::endCaptureOwnerLocked() {
  // Read before the reset below, because the caller needs the old value to grade its stop receipt.
  const bool continuityWasPending = captureContinuityPending_;
  // Receipts taken from the old owner stop matching at this point. Only the owner number moves:
  // capture 4 with owner 9 becomes capture 4 with owner 10.
  captureGenerationState_.ownerGeneration += 1;
  pendingCaptureRouteChange_.reset();
  currentCaptureOwnerHasNonzeroPCM_ = false;
  lastNonzeroMicrophonePCMAtUptime_.reset();
  captureContinuityPending_ = false;
  checkpoint_.clear();
  return continuityWasPending;
}

// Drops whatever tap is installed or being installed and moves on to a new generation.
// rollBackTapGeneration differs in that it gives up one named generation. The caller holds lock_.
void VoiceEngine::resetTapLocked() {
  microphoneTapLifecycle_.tapInstalled = false;
  microphoneTapLifecycle_.installInFlightGeneration.reset();
  microphoneTapLifecycle_.generation += 1;
}

// Second step of a physical start, run on the lane's answer. A refusal is cleaned up and reported,
// a start that has lost its token or authorization is cancelled, and a start that still holds both
// goes on to activation.
void VoiceEngine::handleStartResult(const std::shared_ptr<PhysicalStart>& start, Lane::StartResult result) {
  const auto& authorization = start->authorization;
  if (!result.started()) {
    start->queue->invalidate();
    clearCaptureStartupAuthorization(authorization, true);
    rollBackTapGeneration(start->tapGeneration);
    {
      std::lock_guard guard(lock_);
      microphoneCaptureActive_ = false;
      lastNonzeroMicrophonePCMAtUptime_.reset();
      captureContinuityPending_ = false;
      // A refusal without a token belongs to no stored start; never clear another start's token.
      if (result.token && physicalCaptureStartToken_ == result.token) physicalCaptureStartToken_.reset();
    }
    microphoneCallbackDrainFence_->deactivate();
    // Relies on the lane setting a failure whenever started() is false, just as the lines below
    // rely on a token when it is true.
    complete(start->completion, CaptureStartResult::failed(voiceEngineLaneFailure(*result.failure)));
    return;
  }
  const Lane::Token token = *result.token;
  bool stale = false;
  {
    std::lock_guard guard(lock_);
    // The token differs once a stop or cancellation has taken it out, or when another start has
    // stored its own.
    stale = physicalCaptureStartToken_ != token;
  }
  // The authorization can lapse while the token stays, for example when playback begins. Either
  // loss makes the start stale.
  stale = stale || authorization->state() != AudioCaptureStartupAuthorization::State::open || !authorization->isLive();
  if (stale) {
    start->queue->invalidate();
    clearCaptureStartupAuthorization(authorization, true);
    // The lane did start, so it has to be told to let go of this capture; clearing the engine's
    // own state would not do that.
    audioCaptureControl_->cancel(token);
    // The reserved tap generation is given up too, or every later start would be refused as busy.
    rollBackTapGeneration(start->tapGeneration);
    bool ours = false;
    {
      std::lock_guard guard(lock_);
      // Asked again because lock_ was released since the first comparison. If the token is still
      // stored, nobody else has ended this start, and it falls to this method to answer the
      // caller.
      ours = physicalCaptureStartToken_ == token;
      if (ours) physicalCaptureStartToken_.reset();
    }
    if (ours) {
      complete(start->completion,
               CaptureStartResult::failed(voiceEngineFailure(VoiceEngineFailureKind::admissionFence)));
    }
    return;
  }
  // The prepare closure captures just the converter, so it does not hold the whole start with its
  // completion.
  auto converter = start->converter;
  // Delivery is switched on as a separate, time-bounded step. The start is reported as successful
  // only after handleActivation has passed its own checks.
  audioCaptureControl_->activateDelivery(
      token, authorization, [converter](const AudioPCMBuffer& buffer) { return converter->prepare(buffer); },
      kVoiceEngineActivationTimeout, [weak = weak_from_this(), start, token](bool activated) {
        if (auto engine = weak.lock()) engine->handleActivation(start, token, activated);
      });
}

// Shared exit for a start that fails after the lane has begun. The completion comes last, after
// the token is cleared and the lane cancelled, so a caller that starts again from it does not meet
// this start's token.
void VoiceEngine::failActivation(const std::shared_ptr<PhysicalStart>& start, Lane::Token token,
                                 CaptureStartFailure failure) {
  start->queue->invalidate();
  rollBackTapGeneration(start->tapGeneration);
  {
    std::lock_guard guard(lock_);
    microphoneCaptureActive_ = false;
    captureContinuityPending_ = false;
  }
  microphoneCallbackDrainFence_->deactivate();
  clearCaptureStartupAuthorization(start->authorization, true);
  {
    std::lock_guard guard(lock_);
    // The token may have been replaced or taken by now; another start's token stays untouched.
    if (physicalCaptureStartToken_ == token) physicalCaptureStartToken_.reset();
  }
  audioCaptureControl_->cancel(token);
  complete(start->completion, CaptureStartResult::failed(std::move(failure)));
}

// Last step of a physical start. The checks run in a fixed order: token, authorization,
// activation, queue, runtime commit, tap and fence. After them the new capture is recorded, the
// caller answered and the held PCM flushed.
void VoiceEngine::handleActivation(const std::shared_ptr<PhysicalStart>& start, Lane::Token token, bool activated) {
  const auto& authorization = start->authorization;
  const std::uint64_t tap = start->tapGeneration;
  bool current = false;
  {
    std::lock_guard guard(lock_);
    current = physicalCaptureStartToken_ == token;
  }
  if (!current) {
    // Cancelled or stopped meanwhile: whoever did that answers the caller.
    start->queue->invalidate();
    clearCaptureStartupAuthorization(authorization, true);
    audioCaptureControl_->cancel(token);
    rollBackTapGeneration(tap);
    return;
  }
  // Tested before activated, so when playback revoked the authorization and activation failed as
  // well, the caller learns of the playback.
  if (authorization->state() != AudioCaptureStartupAuthorization::State::open || !authorization->isLive()) {
    failActivation(start, token,
                   voiceEngineFailure(VoiceEngineFailureKind::backend, std::string(capture_start_code::outputStartedDuringActivation)));
    return;
  }
  if (!activated) {
    failActivation(start, token,
                   voiceEngineFailure(VoiceEngineFailureKind::backend, std::string(capture_start_code::deliveryActivationFailed)));
    return;
  }
  // A returned value is the text of a failure; an empty one means that the queue was sealed and
  // the start may go on.
  if (auto reason = start->queue->sealAdmission()) {
    failActivation(start, token, voiceEngineFailure(VoiceEngineFailureKind::backend, std::move(*reason)));
    return;
  }
  bool committed = commitCaptureRuntimeAuthorization(authorization, tap);
  if (committed) {
    // startCaptureAsync checked this too, but playback may have lost its mute proof while the lane
    // was starting.
    std::lock_guard guard(lock_);
    committed = !playbackMuteUnproven_;
  }
  committed = committed && !options_.playbackLane.isPoisoned();
  if (!committed) {
    // One answer covers three cases: the commit was refused, the mute is unproven, or the playback
    // lane is poisoned.
    failActivation(start, token, voiceEngineFailure(VoiceEngineFailureKind::restartRequired));
    return;
  }
  // Runs after the authorization is committed and before the tap is marked installed, with lock_
  // released.
  if (options_.captureRuntimeCommitHandoffHook) options_.captureRuntimeCommitHandoffHook();
  bool installed = false;
  {
    std::lock_guard guard(lock_);
    installed = microphoneTapLifecycle_.markInstalled(tap);
  }
  // The fence is activated only for a tap the lifecycle accepted: if markInstalled refuses, the
  // second test is skipped.
  if (!installed || !microphoneCallbackDrainFence_->activate(tap)) {
    start->queue->invalidate();
    clearCaptureStartupAuthorization(authorization, true);
    rollBackTapGeneration(tap);
    {
      std::lock_guard guard(lock_);
      if (physicalCaptureStartToken_ == token) physicalCaptureStartToken_.reset();
    }
    audioCaptureControl_->cancel(token);
    complete(start->completion,
             CaptureStartResult::failed(voiceEngineFailure(VoiceEngineFailureKind::admissionFence)));
    return;
  }
  {
    std::lock_guard guard(lock_);
    // Both numbers move, because this is a new capture as well as a new owner. Any receipt from
    // before the start stops matching.
    captureGenerationState_.captureGeneration += 1;
    captureGenerationState_.ownerGeneration += 1;
    checkpoint_.clear();
    beginCaptureOwnerLocked();
    microphoneCaptureActive_ = true;
    // The startup authorization is dropped once the runtime one has taken over. Comparing both
    // identities and the tap keeps a newer start's authorization from being cleared by this one.
    if (captureStartupAuthorization_ && captureRuntimeAuthorization_ &&
        captureStartupAuthorization_->identity() == authorization->identity() &&
        captureRuntimeAuthorization_->identity() == authorization->identity() &&
        captureRuntimeAuthorizationTapGeneration_ == tap) {
      captureStartupAuthorization_.reset();
    }
  }
  std::optional<std::string> traceID;
  // The trace is called without lock_; its id is then stored in the same locked step that sets
  // capturing_.
  if (environment_.trace != nullptr) traceID = environment_.trace->beginCapture();
  {
    std::lock_guard guard(lock_);
    captureTraceID_ = std::move(traceID);
    capturing_ = true;
    captureUsesSyntheticSource_ = false;
    physicalCaptureManagedByControlLane_ = true;
  }
  armCaptureLivenessWatchdog(1);
  // The caller hears of the start before the flush below hands over the held PCM, so it is ready
  // for the first chunk.
  complete(start->completion, CaptureStartResult::startedWith(false));
  flushStartupQueue(start);
}

void VoiceEngine::flushStartupQueue(const std::shared_ptr<PhysicalStart>& start) {
  const std::uint64_t tap = start->tapGeneration;
  // What the microphone gave while the start waited for main arrives in one go: seconds of it on a busy machine,
  // which counted as live audio would fail the ingress closed before main could drain any of it.
  auto failure = start->queue->flush([this, tap](const StartupConvertedPCMQueue::Item& item) {
    (void)deliver(item.data, item.peak, item.sampleInterval, tap, std::nullopt, std::nullopt, true);
  });
  // The start has already been reported as successful, so a flush failure goes the way of a
  // running capture's failure and not to the start completion.
  if (failure) handleControlLaneCaptureFailure(*failure, tap);
}

// Gives the running microphone to the new caller if it has lately been heard to work. Otherwise it
// stops that capture and begins again from startCaptureAsync.
void VoiceEngine::adoptRunningCapture(const Authorization& authorization, StartCompletion completion) {
  // Adoptable: the owner heard nonzero PCM no longer than the adoption window ago, with no continuity gap.
  auto adoptableLocked = [this](std::chrono::nanoseconds now) {
    if (!currentCaptureOwnerHasNonzeroPCM_ || captureContinuityPending_ || !lastNonzeroMicrophonePCMAtUptime_) {
      return false;
    }
    const auto age = now - *lastNonzeroMicrophonePCMAtUptime_;
    // Both ends are included. A sample stamped 10 ms later than now gives an age of -10 ms and is
    // not adoptable.
    return age >= std::chrono::nanoseconds(0) && age <= kAdoptionWindow;
  };
  bool adoptable = false;
  CaptureGenerationReceipt receipt;
  {
    std::lock_guard guard(lock_);
    adoptable = adoptableLocked(environment_.clock.uptime());
    receipt = captureGenerationState_;
  }
  if (adoptable) {
    postToMain([authorization, receipt, adoptableLocked, completion = std::move(completion)](VoiceEngine& engine) {
      bool still = false;
      {
        std::lock_guard guard(engine.lock_);
        // Checked again on main, because the receipt may have changed or the window run out while
        // the closure waited. A failure here is reported as admissionFence; it does not fall back
        // to a restart.
        still = engine.capturing_ && engine.captureGenerationState_ == receipt &&
                adoptableLocked(engine.environment_.clock.uptime());
      }
      if (still && authorization->commitIfStillAuthorized()) {
        engine.clearCaptureStartupAuthorization(authorization, false);
        engine.complete(completion, CaptureStartResult::startedWith(true));
        return;
      }
      engine.clearCaptureStartupAuthorization(authorization, true);
      engine.complete(completion,
                      CaptureStartResult::failed(voiceEngineFailure(VoiceEngineFailureKind::admissionFence)));
    });
    return;
  }
  // This authorization is given up before the stop; the restart draws its own.
  clearCaptureStartupAuthorization(authorization, true);
  stopCaptureAsync(std::nullopt, [weak = weak_from_this(), completion](CaptureStopReceipt stopped) {
    auto engine = weak.lock();
    if (!engine) return;
    // Readiness also falls to incompleteRecovery when the old owner was still waiting for its
    // first audible sample. Such a capture is stopped, but the caller gets this failure instead of
    // a restart.
    if (stopped.readiness == CaptureSealReadiness::incompleteRecovery) {
      engine->complete(completion, CaptureStartResult::failed(voiceEngineFailure(VoiceEngineFailureKind::backend,
                                                                                  std::string(capture_start_code::existingCaptureStopUnproved))));
      return;
    }
    engine->startCaptureAsync(completion);
  });
}

// Starts the feed in two steps: the engine state changes here, and the source itself starts from a
// closure on main. The caller has already committed the authorization.
void VoiceEngine::startSyntheticCapture(SyntheticCapture capture, const StartCompletion& completion) {
  std::uint64_t generation = 0;
  std::optional<std::string> traceID;
  if (environment_.trace != nullptr) traceID = environment_.trace->beginCapture();
  {
    std::lock_guard guard(lock_);
    captureGenerationState_.captureGeneration += 1;
    captureGenerationState_.ownerGeneration += 1;
    checkpoint_.clear();
    captureBytesDelivered_ = 0;
    captureLimitSignalled_ = false;
    // Names this feed. stopCapture raises the same counter, which is how the closure below finds
    // out that it has been overtaken.
    generation = ++syntheticStartGeneration_;
    captureTraceID_ = std::move(traceID);
    captureUsesSyntheticSource_ = true;
    capturing_ = true;
  }
  // The caller learns of the start before the first chunk can be emitted, so it can admit that chunk.
  postToMain([capture = std::move(capture), completion, generation](VoiceEngine& engine) {
    engine.complete(completion, CaptureStartResult::startedWith(false));
    {
      std::lock_guard guard(engine.lock_);
      // If this start drew 7 and a stop raised the counter to 8 before main got here, the numbers
      // differ and the source is not started.
      if (engine.syntheticStartGeneration_ != generation || !engine.capturing_ ||
          !engine.captureUsesSyntheticSource_) {
        return;
      }
    }
    // Called after lock_ is released. The engine is held weakly because it owns the source, and
    // the generation goes with each chunk so that deliver can tell feeds apart.
    engine.synthetic_->start(capture, [weak = engine.weak_from_this(), generation](
                                          ByteView pcm16, MonotonicPCMSampleInterval interval) -> std::size_t {
      auto strong = weak.lock();
      return strong ? strong->deliver(pcm16, std::nullopt, interval, std::nullopt, std::nullopt, generation) : 0;
    });
  });
}

// Passes a running physical capture to a new owner without stopping the microphone. Returns the
// new owner's receipt, or nothing when there is no capture to take over or the hook refused.
std::optional<VoiceEngine::CaptureGenerationReceipt> VoiceEngine::adoptCaptureSessionForNewTurn(
    const std::function<bool(CaptureGenerationReceipt)>& beforeCheckpointFlush) {
  CaptureGenerationReceipt receipt;
  std::optional<std::uint64_t> flushID;
  {
    std::lock_guard guard(lock_);
    if (!capturing_ || captureUsesSyntheticSource_ || physicalCaptureStopInFlight_) return std::nullopt;
    // A held checkpoint has to be sealed under the current receipt; one sealed under another
    // receipt must not flow to the new owner.
    if (checkpoint_.pending() && checkpoint_.pending()->sealingReceipt != captureGenerationState_) {
      return std::nullopt;
    }
    captureGenerationState_.captureGeneration += 1;
    captureGenerationState_.ownerGeneration += 1;
    receipt = captureGenerationState_;
    // The checkpoint is deliberately absent from this reset, so audio held for the turn survives
    // until the flush below.
    beginCaptureOwnerLocked();
    // A hook is enough to begin a flush, even with nothing held, because the hook runs only inside
    // a flush.
    if (beforeCheckpointFlush || checkpoint_.pending()) flushID = checkpoint_.beginFlush();
  }
  if (flushID) {
    // The hook sees the new receipt before any held audio is flushed, and it runs without lock_.
    if (beforeCheckpointFlush && !beforeCheckpointFlush(receipt)) {
      {
        std::lock_guard guard(lock_);
        // lock_ was free while the hook ran, so the checkpoint is cleared only if this flush is
        // still the current one.
        if (checkpoint_.flushID() == flushID) {
          checkpoint_.clear();
          captureContinuityPending_ = true;
          // With the authorizations revoked, deliverMicrophoneTail sends nothing more during the
          // stop that follows.
          revokeCaptureAuthorizationsLocked();
        }
      }
      // The stop names the new receipt, so it cannot end a capture that has changed owner since.
      // The death is scheduled whatever the stop receipt says.
      stopCaptureAsync(receipt, [weak = weak_from_this(), receipt](CaptureStopReceipt) {
        if (auto engine = weak.lock()) engine->scheduleCaptureDeath("capture_checkpoint_publication_failed", receipt);
      });
      return std::nullopt;
    }
    flushCaptureCheckpoint(*flushID);
  }
  // The new owner has heard nothing yet, so the liveness watch starts over for it.
  armCaptureLivenessWatchdog(1);
  return receipt;
}

}  // namespace roridud
