#include "audio/VoiceEngine.hpp"

#include <algorithm>
#include <utility>

#include "audio/CaptureLivenessWatchdog.hpp"
#include "audio/CaptureSampleIntervalPartition.hpp"
#include "audio/DynamicInputConverter.hpp"
#include "audio/MicrophoneCallbackDrainFence.hpp"
#include "audio/MicrophoneCaptureCallback.hpp"
#include "audio/StartupConvertedPCMQueue.hpp"
#include "audio/SyntheticCaptureSource.hpp"
#include "base/async/Clock.hpp"
#include "foundation/Log.hpp"
#include "gateway/RuntimeTrace.hpp"

namespace roridud {

namespace {

using VoiceEngineFailureKind = VoiceEngine::CaptureStartFailure::Kind;

VoiceEngine::CaptureStartFailure voiceEngineFailure(VoiceEngineFailureKind kind, std::string reason = {}) {
  return {kind, std::move(reason)};
}

VoiceEngine::CaptureStartFailure voiceEngineLaneFailure(const AudioCaptureControlLane::StartFailure& failure) {
  using LaneKind = AudioCaptureControlLane::StartFailure::Kind;
  switch (failure.kind) {
    case LaneKind::backend:
      return voiceEngineFailure(VoiceEngineFailureKind::backend, failure.backendDescription);
    case LaneKind::busy:
      return voiceEngineFailure(VoiceEngineFailureKind::busy);
    case LaneKind::restartRequired:
      return voiceEngineFailure(VoiceEngineFailureKind::restartRequired);
    case LaneKind::timedOut:
      return voiceEngineFailure(VoiceEngineFailureKind::timedOut);
    case LaneKind::cancelled:
      return voiceEngineFailure(VoiceEngineFailureKind::cancelled);
  }
  return voiceEngineFailure(VoiceEngineFailureKind::backend, failure.backendDescription);
}

constexpr std::chrono::milliseconds kVoiceEngineActivationTimeout = AudioCaptureControlLane::kEngineActivationTimeout;

}  // namespace

// One physical start attempt: what its closures share.
struct VoiceEngine::PhysicalStart {
  std::shared_ptr<AudioCaptureStartupAuthorization> authorization;
  std::uint64_t tapGeneration = 0;
  std::shared_ptr<DynamicInputConverter> converter;
  std::shared_ptr<StartupConvertedPCMQueue> queue;
  StartCompletion completion;
};

std::shared_ptr<VoiceEngine> VoiceEngine::make(std::size_t captureByteLimit,
                                               std::shared_ptr<AudioCaptureBackend> audioCaptureBackend,
                                               Environment environment, Options options) {
  auto engine = std::shared_ptr<VoiceEngine>(
      new VoiceEngine(captureByteLimit, std::move(audioCaptureBackend), environment, std::move(options)));
  engine->wireLane();
  engine->wirePlayback();
  return engine;
}

std::shared_ptr<VoiceEngine> VoiceEngine::make(std::size_t captureByteLimit,
                                               std::shared_ptr<AudioCaptureBackend> audioCaptureBackend,
                                               Environment environment) {
  return make(captureByteLimit, std::move(audioCaptureBackend), environment, Options{});
}

VoiceEngine::VoiceEngine(std::size_t captureByteLimit, std::shared_ptr<AudioCaptureBackend> backend,
                         Environment environment, Options options)
    : captureByteLimit_(std::max(captureByteLimit, kMinimumCaptureByteLimit)),
      environment_(environment),
      options_(std::move(options)),
      microphoneCallbackDrainFence_(std::make_shared<MicrophoneCallbackDrainFence>()),
      checkpoint_(captureByteLimit_) {
  if (!options_.playbackLane.isIdle) options_.playbackLane.isIdle = [] { return true; };
  if (!options_.playbackLane.isPoisoned) options_.playbackLane.isPoisoned = [] { return false; };
  Executor& main = environment_.main;
  audioCaptureControl_ = Lane::make(std::move(backend), environment_.captureLaneQueue, environment_.laneTimeouts,
                                    environment_.clock, [&main](Job job) { main.post(std::move(job)); });
  synthetic_ =
      SyntheticCaptureSource::make(environment_.clock, environment_.syntheticCapture, main, captureByteLimit_);
  // The watchdog's hooks run on main, where the watchdog lives and dies with the engine.
  captureWatchdog_ = std::make_unique<CaptureLivenessWatchdog>(
      environment_.clock, main,
      CaptureLivenessWatchdog::Hooks{
          [this] { return currentCaptureReceipt(); },
          [this](CaptureGenerationReceipt expected) -> std::optional<CaptureLivenessWatchdog::Observation> {
            std::lock_guard guard(lock_);
            if (!capturing_ || captureUsesSyntheticSource_ || captureGenerationState_ != expected) {
              return std::nullopt;
            }
            return CaptureLivenessWatchdog::Observation{captureChunksSeen_, captureSignalPeak_};
          },
          [this](CaptureGenerationReceipt expected) {
            std::lock_guard guard(lock_);
            if (captureGenerationState_ != expected) return;
            captureChunksSeen_ = 0;
            captureSignalPeak_ = 0;
          },
          [this](CaptureLivenessWatchdog::Observation last) {
            Log::write("直采图无有效输入（chunks=" + std::to_string(last.chunksSeen) +
                       " peak=" + std::to_string(last.signalPeak) + "）；关闭本图，不在主进程并发重建");
            stopThenReportDeath("direct_capture_no_input");
          }});
  // Binds the watchdog's timer to the sequence that builds the engine (main) before any job touches it.
  captureWatchdog_->cancel();
}

void VoiceEngine::wireLane() {
  std::weak_ptr<VoiceEngine> weak = weak_from_this();
  audioCaptureControl_->setOnConfigurationChange([weak](Lane::ConfigurationChangeReceipt receipt) {
    auto engine = weak.lock();
    return engine && engine->acceptControlLaneCaptureConfigurationChange(receipt);
  });
  audioCaptureControl_->setOnConfigurationChangeResumed([weak](Lane::ConfigurationChangeReceipt receipt) {
    if (auto engine = weak.lock()) engine->acceptControlLaneCaptureConfigurationResume(receipt);
  });
  audioCaptureControl_->setOnConfigurationChangeFailed([weak](Lane::ConfigurationChangeReceipt receipt) {
    if (auto engine = weak.lock()) engine->acceptControlLaneCaptureConfigurationFailure(receipt);
  });
}

VoiceEngine::~VoiceEngine() {
  Authorization startup;
  Authorization runtime;
  std::optional<Lane::Token> token;
  {
    std::lock_guard guard(lock_);
    startup = captureStartupAuthorization_;
    runtime = captureRuntimeAuthorization_;
    token = physicalCaptureStartToken_;
  }
  if (startup) startup->revoke();
  if (runtime) runtime->revoke();
  // Only a start still pending is cancelled: the owner stops a running capture before releasing the engine.
  if (token && !isCapturing()) audioCaptureControl_->cancel(*token);
}

void VoiceEngine::postToMain(std::function<void(VoiceEngine&)> job) {
  environment_.main.post([weak = weak_from_this(), job = std::move(job)] {
    if (auto engine = weak.lock()) job(*engine);
  });
}

void VoiceEngine::complete(const StartCompletion& completion, CaptureStartResult result) {
  if (completion) completion(std::move(result));
}

std::uint64_t VoiceEngine::nowNanoseconds() const {
  return static_cast<std::uint64_t>(environment_.clock.uptime().count());
}

VoiceEngine::CaptureGenerationReceipt VoiceEngine::currentCaptureReceipt() const {
  std::lock_guard guard(lock_);
  return captureGenerationState_;
}

bool VoiceEngine::isCapturing() const {
  std::lock_guard guard(lock_);
  return capturing_;
}

// ---- Authorization ----

bool VoiceEngine::playbackQuietLocked() const {
  return scheduled_ == 0 && !playbackStopping_ && !playbackMuteUnproven_ && !playbackTerminalPendingGeneration_ &&
         !deferredPlaybackFlushPending_ && !deferredPlaybackFlushID_ && deferredPlaybackUntilCaptureStop_.empty() &&
         options_.playbackLane.isIdle();
}

VoiceEngine::Authorization VoiceEngine::beginCaptureStartupAuthorization() {
  const Uuid identity = Uuid::random();
  std::lock_guard guard(lock_);
  if (captureStartupAuthorization_ || !playbackQuietLocked()) return nullptr;
  const std::uint64_t epoch = playbackEpoch_;
  auto authorization = std::make_shared<AudioCaptureStartupAuthorization>(
      identity, [weak = weak_from_this(), identity, epoch] {
        auto engine = weak.lock();
        if (!engine) return false;
        std::lock_guard probeGuard(engine->lock_);
        return engine->captureStartupAuthorization_ && engine->captureStartupAuthorization_->identity() == identity &&
               engine->playbackEpoch_ == epoch && engine->playbackQuietLocked();
      });
  captureStartupAuthorization_ = authorization;
  return authorization;
}

void VoiceEngine::clearCaptureStartupAuthorization(const Authorization& authorization, bool revoke) {
  if (!authorization) return;
  if (revoke) authorization->revoke();
  std::lock_guard guard(lock_);
  if (captureStartupAuthorization_ && captureStartupAuthorization_->identity() == authorization->identity()) {
    captureStartupAuthorization_.reset();
  }
  if (captureRuntimeAuthorization_ && captureRuntimeAuthorization_->identity() == authorization->identity()) {
    captureRuntimeAuthorization_.reset();
    captureRuntimeAuthorizationTapGeneration_.reset();
  }
}

void VoiceEngine::revokeCaptureAuthorizationsLocked() {
  if (captureStartupAuthorization_) captureStartupAuthorization_->revoke();
  if (captureRuntimeAuthorization_) captureRuntimeAuthorization_->revoke();
}

void VoiceEngine::revokeAndClearCaptureAuthorizations() {
  std::lock_guard guard(lock_);
  revokeCaptureAuthorizationsLocked();
  captureStartupAuthorization_.reset();
  captureRuntimeAuthorization_.reset();
  captureRuntimeAuthorizationTapGeneration_.reset();
}

bool VoiceEngine::captureCallbackIsAuthorized(const Authorization& startup, std::uint64_t tapGeneration) {
  {
    std::unique_lock guard(lock_);
    if (captureRuntimeAuthorizationTapGeneration_ == tapGeneration && captureRuntimeAuthorization_ &&
        captureRuntimeAuthorization_->state() == AudioCaptureStartupAuthorization::State::committed &&
        microphoneCaptureActive_ && microphoneTapLifecycle_.tapInstalled &&
        !microphoneTapLifecycle_.installInFlightGeneration && microphoneTapLifecycle_.generation == tapGeneration) {
      return true;
    }
    if (!captureStartupAuthorization_ || captureStartupAuthorization_->identity() != startup->identity()) {
      guard.unlock();
      startup->revoke();
      return false;
    }
  }
  if (startup->permitsCallback()) return true;
  startup->revoke();
  return false;
}

bool VoiceEngine::commitCaptureRuntimeAuthorization(const Authorization& authorization, std::uint64_t tapGeneration) {
  if (!authorization->commitIfStillAuthorized()) return false;
  {
    std::lock_guard guard(lock_);
    if (captureStartupAuthorization_ && captureStartupAuthorization_->identity() == authorization->identity() &&
        authorization->state() == AudioCaptureStartupAuthorization::State::committed && playbackQuietLocked()) {
      if (captureRuntimeAuthorization_) captureRuntimeAuthorization_->revoke();
      captureRuntimeAuthorization_ = authorization;
      captureRuntimeAuthorizationTapGeneration_ = tapGeneration;
      return true;
    }
  }
  authorization->revoke();
  return false;
}

void VoiceEngine::renewCaptureRuntimeAuthorizationAfterMute() {
  struct Snapshot {
    Uuid predecessor;
    std::uint64_t tapGeneration = 0;
    std::uint64_t captureGeneration = 0;
    std::uint64_t playbackEpoch = 0;
  };
  // Both the probe and the final check ask the same question of the engine's state.
  auto unchangedLocked = [this](const Snapshot& snapshot) {
    return capturing_ && physicalCaptureManagedByControlLane_ && microphoneCaptureActive_ &&
           captureRuntimeAuthorization_ && captureRuntimeAuthorization_->identity() == snapshot.predecessor &&
           captureRuntimeAuthorizationTapGeneration_ == snapshot.tapGeneration &&
           microphoneTapLifecycle_.tapInstalled && !microphoneTapLifecycle_.installInFlightGeneration &&
           microphoneTapLifecycle_.generation == snapshot.tapGeneration &&
           captureGenerationState_.captureGeneration == snapshot.captureGeneration &&
           playbackEpoch_ == snapshot.playbackEpoch && playbackQuietLocked();
  };
  std::optional<Snapshot> taken;
  {
    std::lock_guard guard(lock_);
    if (!capturing_ || !physicalCaptureManagedByControlLane_ || !microphoneCaptureActive_ ||
        !captureRuntimeAuthorization_ || !captureRuntimeAuthorizationTapGeneration_ ||
        !microphoneTapLifecycle_.tapInstalled || microphoneTapLifecycle_.installInFlightGeneration ||
        microphoneTapLifecycle_.generation != *captureRuntimeAuthorizationTapGeneration_ || !playbackQuietLocked()) {
      return;
    }
    taken = Snapshot{captureRuntimeAuthorization_->identity(), *captureRuntimeAuthorizationTapGeneration_,
                     captureGenerationState_.captureGeneration, playbackEpoch_};
  }
  const Snapshot snapshot = *taken;
  auto renewed = std::make_shared<AudioCaptureStartupAuthorization>(
      Uuid::random(), [weak = weak_from_this(), snapshot, unchangedLocked] {
        auto engine = weak.lock();
        if (!engine) return false;
        std::lock_guard probeGuard(engine->lock_);
        return unchangedLocked(snapshot);
      });
  if (!renewed->commitIfStillAuthorized()) return;
  {
    std::lock_guard guard(lock_);
    if (unchangedLocked(snapshot)) {
      captureRuntimeAuthorization_ = renewed;
      return;
    }
  }
  renewed->revoke();
}

// ---- Start ----

void VoiceEngine::startCaptureAsync(StartCompletion completion) {
  auto refuse = [this, &completion](const Authorization& authorization, CaptureStartFailure failure) {
    if (authorization) clearCaptureStartupAuthorization(authorization, true);
    postToMain([completion, failure = std::move(failure)](VoiceEngine& engine) {
      engine.complete(completion, CaptureStartResult::failed(failure));
    });
  };
  bool muteUnproven = false;
  bool stopInFlight = false;
  {
    std::lock_guard guard(lock_);
    muteUnproven = playbackMuteUnproven_;
    stopInFlight = physicalCaptureStopInFlight_.has_value();
  }
  if (muteUnproven || options_.playbackLane.isPoisoned()) {
    refuse(nullptr, voiceEngineFailure(VoiceEngineFailureKind::restartRequired));
    return;
  }
  if (stopInFlight) {
    refuse(nullptr, voiceEngineFailure(VoiceEngineFailureKind::busy));
    return;
  }
  auto authorization = beginCaptureStartupAuthorization();
  if (!authorization) {
    refuse(nullptr, voiceEngineFailure(VoiceEngineFailureKind::busy));
    return;
  }
  bool capturing = false;
  bool synthetic = false;
  CaptureGenerationReceipt receipt;
  {
    std::lock_guard guard(lock_);
    capturing = capturing_;
    synthetic = captureUsesSyntheticSource_;
    receipt = captureGenerationState_;
  }
  if (!capturing) {
    auto capture = synthetic_->takeArmed();
    if (!capture) capture = synthetic_->takeStaged();
    if (capture) {
      if (!authorization->commitIfStillAuthorized()) {
        refuse(authorization, voiceEngineFailure(VoiceEngineFailureKind::admissionFence));
        return;
      }
      clearCaptureStartupAuthorization(authorization, false);
      startSyntheticCapture(std::move(*capture), completion);
      return;
    }
    if (synthetic_->physicalCaptureDisabled()) {
      refuse(authorization, voiceEngineFailure(VoiceEngineFailureKind::backend, "physical capture disabled"));
      return;
    }
    startPhysicalCapture(authorization, std::move(completion));
    return;
  }
  if (!synthetic) {
    adoptRunningCapture(authorization, std::move(completion));
    return;
  }
  postToMain([authorization, receipt, completion = std::move(completion)](VoiceEngine& engine) {
    bool same = false;
    {
      std::lock_guard guard(engine.lock_);
      same = engine.capturing_ && engine.captureGenerationState_ == receipt;
    }
    if (same && authorization->commitIfStillAuthorized()) {
      engine.clearCaptureStartupAuthorization(authorization, false);
      engine.complete(completion, CaptureStartResult::startedWith(true));
      return;
    }
    engine.clearCaptureStartupAuthorization(authorization, true);
    engine.complete(completion, CaptureStartResult::failed(voiceEngineFailure(VoiceEngineFailureKind::admissionFence)));
  });
}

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
  if (seen == AudioCaptureStartupAuthorization::State::revoked) start->queue->invalidate();

  std::weak_ptr<VoiceEngine> weak = weak_from_this();
  const std::uint64_t tap = start->tapGeneration;
  MicrophoneCaptureCallback callback(
      tap, start->converter, start->queue, microphoneCallbackDrainFence_,
      MicrophoneCaptureCallback::Hooks{
          [weak, authorization, tap] {
            auto engine = weak.lock();
            return engine && engine->captureCallbackIsAuthorized(authorization, tap);
          },
          [weak, tap](ByteView pcm16, std::int16_t peak, MonotonicPCMSampleInterval interval) -> std::size_t {
            auto engine = weak.lock();
            return engine ? engine->deliverCapturedPCM(pcm16, peak, interval, tap, std::nullopt) : 0;
          },
          [weak, tap](std::string reason) {
            if (auto engine = weak.lock()) {
              engine->postToMain([reason = std::move(reason), tap](VoiceEngine& main) {
                main.handleControlLaneCaptureFailure(reason, tap);
              });
            }
          }});
  const auto token = audioCaptureControl_->start(
      Lane::kEngineHardTimeout, authorization,
      [callback = std::move(callback)](const TimedAudioCaptureBuffer& buffer) { callback(buffer); },
      [weak, start](Lane::StartResult result) {
        if (auto engine = weak.lock()) engine->handleStartResult(start, std::move(result));
      });
  if (!token) {
    // The lane reports its refusal through the start completion.
    clearCaptureStartupAuthorization(authorization, true);
    rollBackTapGeneration(tap);
    return;
  }
  std::lock_guard guard(lock_);
  physicalCaptureStartToken_ = token;
}

void VoiceEngine::rollBackTapGeneration(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  microphoneTapLifecycle_.rollBack(generation);
}

// A new capture starts counting from nothing and waits for its first audible sample.
void VoiceEngine::beginCaptureOwnerLocked() {
  captureBytesDelivered_ = 0;
  captureLimitSignalled_ = false;
  captureChunksSeen_ = 0;
  captureSignalPeak_ = 0;
  currentCaptureOwnerHasNonzeroPCM_ = false;
  lastNonzeroMicrophonePCMAtUptime_.reset();
  captureContinuityPending_ = true;
}

// The capture's owner is gone: its chunks, its pending route change and its held checkpoint go with it. Answers
// whether the owner was still waiting for audio to continue.
bool VoiceEngine::endCaptureOwnerLocked() {
  const bool continuityWasPending = captureContinuityPending_;
  captureGenerationState_.ownerGeneration += 1;
  pendingCaptureRouteChange_.reset();
  currentCaptureOwnerHasNonzeroPCM_ = false;
  lastNonzeroMicrophonePCMAtUptime_.reset();
  captureContinuityPending_ = false;
  checkpoint_.clear();
  return continuityWasPending;
}

void VoiceEngine::resetTapLocked() {
  microphoneTapLifecycle_.tapInstalled = false;
  microphoneTapLifecycle_.installInFlightGeneration.reset();
  microphoneTapLifecycle_.generation += 1;
}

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
    complete(start->completion, CaptureStartResult::failed(voiceEngineLaneFailure(*result.failure)));
    return;
  }
  const Lane::Token token = *result.token;
  bool stale = false;
  {
    std::lock_guard guard(lock_);
    stale = physicalCaptureStartToken_ != token;
  }
  stale = stale || authorization->state() != AudioCaptureStartupAuthorization::State::open || !authorization->isLive();
  if (stale) {
    start->queue->invalidate();
    clearCaptureStartupAuthorization(authorization, true);
    audioCaptureControl_->cancel(token);
    // The reserved tap generation is given up too, or every later start would be refused as busy.
    rollBackTapGeneration(start->tapGeneration);
    bool ours = false;
    {
      std::lock_guard guard(lock_);
      ours = physicalCaptureStartToken_ == token;
      if (ours) physicalCaptureStartToken_.reset();
    }
    if (ours) {
      complete(start->completion,
               CaptureStartResult::failed(voiceEngineFailure(VoiceEngineFailureKind::admissionFence)));
    }
    return;
  }
  auto converter = start->converter;
  audioCaptureControl_->activateDelivery(
      token, authorization, [converter](const AudioPCMBuffer& buffer) { return converter->prepare(buffer); },
      kVoiceEngineActivationTimeout, [weak = weak_from_this(), start, token](bool activated) {
        if (auto engine = weak.lock()) engine->handleActivation(start, token, activated);
      });
}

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
    if (physicalCaptureStartToken_ == token) physicalCaptureStartToken_.reset();
  }
  audioCaptureControl_->cancel(token);
  complete(start->completion, CaptureStartResult::failed(std::move(failure)));
}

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
  if (authorization->state() != AudioCaptureStartupAuthorization::State::open || !authorization->isLive()) {
    failActivation(start, token,
                   voiceEngineFailure(VoiceEngineFailureKind::backend, "acoustic_output_started_during_phase_two"));
    return;
  }
  if (!activated) {
    failActivation(start, token,
                   voiceEngineFailure(VoiceEngineFailureKind::backend, "candidate_delivery_activation_failed"));
    return;
  }
  if (auto reason = start->queue->sealAdmission()) {
    failActivation(start, token, voiceEngineFailure(VoiceEngineFailureKind::backend, std::move(*reason)));
    return;
  }
  bool committed = commitCaptureRuntimeAuthorization(authorization, tap);
  if (committed) {
    std::lock_guard guard(lock_);
    committed = !playbackMuteUnproven_;
  }
  committed = committed && !options_.playbackLane.isPoisoned();
  if (!committed) {
    failActivation(start, token, voiceEngineFailure(VoiceEngineFailureKind::restartRequired));
    return;
  }
  if (options_.captureRuntimeCommitHandoffHook) options_.captureRuntimeCommitHandoffHook();
  bool installed = false;
  {
    std::lock_guard guard(lock_);
    installed = microphoneTapLifecycle_.markInstalled(tap);
  }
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
    captureGenerationState_.captureGeneration += 1;
    captureGenerationState_.ownerGeneration += 1;
    checkpoint_.clear();
    beginCaptureOwnerLocked();
    microphoneCaptureActive_ = true;
    if (captureStartupAuthorization_ && captureRuntimeAuthorization_ &&
        captureStartupAuthorization_->identity() == authorization->identity() &&
        captureRuntimeAuthorization_->identity() == authorization->identity() &&
        captureRuntimeAuthorizationTapGeneration_ == tap) {
      captureStartupAuthorization_.reset();
    }
  }
  std::optional<std::string> traceID;
  if (environment_.trace != nullptr) traceID = environment_.trace->beginCapture();
  {
    std::lock_guard guard(lock_);
    captureTraceID_ = std::move(traceID);
    capturing_ = true;
    captureUsesSyntheticSource_ = false;
    physicalCaptureManagedByControlLane_ = true;
  }
  armCaptureLivenessWatchdog(1);
  complete(start->completion, CaptureStartResult::startedWith(false));
  flushStartupQueue(start);
}

void VoiceEngine::flushStartupQueue(const std::shared_ptr<PhysicalStart>& start) {
  const std::uint64_t tap = start->tapGeneration;
  auto failure = start->queue->flush([this, tap](const StartupConvertedPCMQueue::Item& item) {
    deliverCapturedPCM(item.data, item.peak, item.sampleInterval, tap, std::nullopt);
  });
  if (failure) handleControlLaneCaptureFailure(*failure, tap);
}

void VoiceEngine::adoptRunningCapture(const Authorization& authorization, StartCompletion completion) {
  // Adoptable: the owner heard nonzero PCM no longer than the adoption window ago, with no continuity gap.
  auto adoptableLocked = [this](std::chrono::nanoseconds now) {
    if (!currentCaptureOwnerHasNonzeroPCM_ || captureContinuityPending_ || !lastNonzeroMicrophonePCMAtUptime_) {
      return false;
    }
    const auto age = now - *lastNonzeroMicrophonePCMAtUptime_;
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
  clearCaptureStartupAuthorization(authorization, true);
  stopCaptureAsync(std::nullopt, [weak = weak_from_this(), completion](CaptureStopReceipt stopped) {
    auto engine = weak.lock();
    if (!engine) return;
    if (stopped.readiness == CaptureSealReadiness::incompleteRecovery) {
      engine->complete(completion, CaptureStartResult::failed(voiceEngineFailure(VoiceEngineFailureKind::backend,
                                                                                  "existing_capture_stop_unproved")));
      return;
    }
    engine->startCaptureAsync(completion);
  });
}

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
      if (engine.syntheticStartGeneration_ != generation || !engine.capturing_ ||
          !engine.captureUsesSyntheticSource_) {
        return;
      }
    }
    engine.synthetic_->start(capture, [weak = engine.weak_from_this(), generation](
                                          ByteView pcm16, MonotonicPCMSampleInterval interval) -> std::size_t {
      auto strong = weak.lock();
      return strong ? strong->deliver(pcm16, std::nullopt, interval, std::nullopt, std::nullopt, generation) : 0;
    });
  });
}

// ---- Delivery, limit and checkpoints ----

std::size_t VoiceEngine::deliverCapturedPCM(ByteView data, std::optional<std::int16_t> microphonePeak,
                                            MonotonicPCMSampleInterval sampleInterval,
                                            std::optional<std::uint64_t> requiredMicrophoneTapGeneration,
                                            std::optional<std::uint64_t> checkpointFlushID) {
  return deliver(data, microphonePeak, sampleInterval, requiredMicrophoneTapGeneration, checkpointFlushID,
                 std::nullopt);
}

std::size_t VoiceEngine::deliver(ByteView data, std::optional<std::int16_t> microphonePeak,
                                 MonotonicPCMSampleInterval sampleInterval,
                                 std::optional<std::uint64_t> requiredMicrophoneTapGeneration,
                                 std::optional<std::uint64_t> checkpointFlushID,
                                 std::optional<std::uint64_t> syntheticGeneration) {
  ByteView deliverable;
  MonotonicPCMSampleInterval deliverableInterval = sampleInterval;
  std::optional<CaptureGenerationReceipt> limitReceipt;
  CapturedPCMMetadata metadata;
  {
    std::unique_lock guard(lock_);
    if (requiredMicrophoneTapGeneration &&
        (!microphoneCaptureActive_ || !microphoneTapLifecycle_.tapInstalled ||
         microphoneTapLifecycle_.installInFlightGeneration ||
         microphoneTapLifecycle_.generation != *requiredMicrophoneTapGeneration)) {
      return 0;
    }
    // A feed tick already running when its capture stopped must not reach the owner after it.
    if (syntheticGeneration && (syntheticStartGeneration_ != *syntheticGeneration || !capturing_ ||
                                !captureUsesSyntheticSource_)) {
      return 0;
    }
    if (latestPlaybackMuteAuthorizationNanoseconds_ &&
        sampleInterval.startNanoseconds < *latestPlaybackMuteAuthorizationNanoseconds_) {
      return 0;
    }
    if (scheduled_ != 0 || playbackStopping_ || playbackMuteUnproven_ || playbackTerminalPendingGeneration_) return 0;
    if (checkpointFlushID) {
      if (checkpoint_.flushID() != checkpointFlushID) return 0;
    } else if (checkpoint_.holdsBackLiveChunks()) {
      if (checkpoint_.buffer({Bytes(data.begin(), data.end()), microphonePeak, sampleInterval})) return data.size();
      if (checkpoint_.overflowed()) return 0;
      (void)checkpoint_.noteOverflow();
      const CaptureGenerationReceipt receipt = captureGenerationState_;
      captureContinuityPending_ = true;
      revokeCaptureAuthorizationsLocked();
      guard.unlock();
      scheduleCaptureDeath("capture_checkpoint_buffer_overflow", receipt);
      return 0;
    }
    if (microphonePeak) {
      captureChunksSeen_ += 1;
      captureSignalPeak_ = std::max(captureSignalPeak_, *microphonePeak);
      if (*microphonePeak >= 1) {
        currentCaptureOwnerHasNonzeroPCM_ = true;
        lastNonzeroMicrophonePCMAtUptime_ = environment_.clock.uptime();
        captureContinuityPending_ = false;
      } else if (!currentCaptureOwnerHasNonzeroPCM_) {
        return 0;  // an owner's leading digital silence is never delivered
      }
    }
    const std::size_t remaining =
        captureBytesDelivered_ >= captureByteLimit_ ? 0 : captureByteLimit_ - captureBytesDelivered_;
    if (remaining == 0) {
      deliverable = {};
    } else if (data.size() <= remaining) {
      deliverable = data;
    } else {
      deliverable = data.first(remaining);
      const auto parts = partitionCaptureSampleInterval(sampleInterval, static_cast<std::int64_t>(remaining),
                                                        static_cast<std::int64_t>(data.size()));
      if (parts.prefix) deliverableInterval = *parts.prefix;
      const ByteView rest = data.subspan(remaining);
      if (!rest.empty() && parts.suffix) {
        checkpoint_.seal(captureGenerationState_,
                         BufferedCaptureCheckpointChunk{Bytes(rest.begin(), rest.end()), microphonePeak, *parts.suffix});
      }
    }
    captureBytesDelivered_ += deliverable.size();
    if (captureBytesDelivered_ >= captureByteLimit_ && !captureLimitSignalled_) {
      captureLimitSignalled_ = true;
      limitReceipt = captureGenerationState_;
      if (!checkpoint_.pending()) checkpoint_.seal(*limitReceipt, std::nullopt);
    }
    metadata.capturedAtMonotonicNanoseconds = nowNanoseconds();
    metadata.sampleStartMonotonicNanoseconds = deliverableInterval.startNanoseconds;
    metadata.sampleEndMonotonicNanoseconds = deliverableInterval.endNanoseconds;
    metadata.captureGeneration = captureGenerationState_.captureGeneration;
    metadata.ownerGeneration = captureGenerationState_.ownerGeneration;
    if (scheduled_ > 0 || playbackStopping_ || playbackMuteUnproven_ || playbackTerminalPendingGeneration_) {
      metadata.assistantPlaybackEpoch = playbackEpoch_;
    }
    metadata.echoCancellationActive = false;
  }
  std::size_t delivered = 0;
  if (!deliverable.empty()) {
    if (onChunkWithMetadata) {
      onChunkWithMetadata(deliverable, metadata);
      delivered = deliverable.size();
    } else if (onChunk) {
      onChunk(deliverable);
      delivered = deliverable.size();
    }
  }
  if (limitReceipt) scheduleCaptureLimit(*limitReceipt);
  return delivered;
}

void VoiceEngine::flushCaptureCheckpoint(std::uint64_t id) {
  for (;;) {
    std::optional<std::vector<BufferedCaptureCheckpointChunk>> batch;
    {
      std::lock_guard guard(lock_);
      batch = checkpoint_.takeFlushBatch(id);
    }
    if (!batch) return;
    for (std::size_t index = 0; index < batch->size(); ++index) {
      const auto& chunk = (*batch)[index];
      deliverCapturedPCM(chunk.data, chunk.peak, chunk.sampleInterval, std::nullopt, id);
      std::lock_guard guard(lock_);
      if (checkpoint_.pending()) {
        std::vector<BufferedCaptureCheckpointChunk> undelivered(std::make_move_iterator(batch->begin() + index + 1),
                                                                std::make_move_iterator(batch->end()));
        checkpoint_.holdBackAfterNewLimit(id, std::move(undelivered));
        return;
      }
    }
  }
}

void VoiceEngine::scheduleCaptureLimit(CaptureGenerationReceipt receipt) {
  postToMain([receipt](VoiceEngine& engine) {
    if (engine.onCaptureLimitReached) engine.onCaptureLimitReached(receipt);
  });
}

void VoiceEngine::scheduleCaptureDeath(std::string reason, CaptureGenerationReceipt receipt) {
  postToMain([reason = std::move(reason), receipt](VoiceEngine& engine) {
    if (engine.onCaptureDied) engine.onCaptureDied(reason, receipt);
  });
}

std::optional<VoiceEngine::CaptureGenerationReceipt> VoiceEngine::adoptCaptureSessionForNewTurn(
    const std::function<bool(CaptureGenerationReceipt)>& beforeCheckpointFlush) {
  CaptureGenerationReceipt receipt;
  std::optional<std::uint64_t> flushID;
  {
    std::lock_guard guard(lock_);
    if (!capturing_ || captureUsesSyntheticSource_ || physicalCaptureStopInFlight_) return std::nullopt;
    if (checkpoint_.pending() && checkpoint_.pending()->sealingReceipt != captureGenerationState_) {
      return std::nullopt;
    }
    captureGenerationState_.captureGeneration += 1;
    captureGenerationState_.ownerGeneration += 1;
    receipt = captureGenerationState_;
    beginCaptureOwnerLocked();
    if (beforeCheckpointFlush || checkpoint_.pending()) flushID = checkpoint_.beginFlush();
  }
  if (flushID) {
    if (beforeCheckpointFlush && !beforeCheckpointFlush(receipt)) {
      {
        std::lock_guard guard(lock_);
        if (checkpoint_.flushID() == flushID) {
          checkpoint_.clear();
          captureContinuityPending_ = true;
          revokeCaptureAuthorizationsLocked();
        }
      }
      stopCaptureAsync(receipt, [weak = weak_from_this(), receipt](CaptureStopReceipt) {
        if (auto engine = weak.lock()) engine->scheduleCaptureDeath("capture_checkpoint_publication_failed", receipt);
      });
      return std::nullopt;
    }
    flushCaptureCheckpoint(*flushID);
  }
  armCaptureLivenessWatchdog(1);
  return receipt;
}

// ---- Stop ----

bool VoiceEngine::laneIsIdle() const {
  return !audioCaptureControl_->hasStartInFlight() && !audioCaptureControl_->hasActiveCapture() &&
         audioCaptureControl_->isIdle();
}

void VoiceEngine::markCaptureStopInTrace() {
  std::optional<std::string> traceID;
  {
    std::lock_guard guard(lock_);
    traceID = std::exchange(captureTraceID_, std::nullopt);
  }
  if (traceID && environment_.trace != nullptr) {
    environment_.trace->mark(RuntimeTraceStage::captureStop, traceID, nowNanoseconds());
  }
}

bool VoiceEngine::closeControlLaneCaptureAdmission() {
  captureWatchdog_->cancel();
  revokeAndClearCaptureAuthorizations();
  std::optional<Lane::Token> token;
  bool startWasPending = false;
  {
    std::lock_guard guard(lock_);
    token = std::exchange(physicalCaptureStartToken_, std::nullopt);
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
  return startWasPending || continuityWasPending;
}

VoiceEngine::JoinResult VoiceEngine::joinPhysicalCaptureStopIfPresentLocked(
    std::optional<CaptureGenerationReceipt> expectedOwner, StopCompletion& waiter) {
  if (physicalCaptureStopInFlight_) {
    if (!expectedOwner || *expectedOwner == physicalCaptureStopInFlight_->receipt.retiredCaptureReceipt) {
      physicalCaptureStopInFlight_->waiters.push_back(std::move(waiter));
      return {true, std::nullopt};
    }
    return {true, CaptureStopReceipt{CaptureSealReadiness::incompleteRecovery, *expectedOwner, std::nullopt}};
  }
  if (expectedOwner && lastPhysicalCaptureStopReceipt_ &&
      lastPhysicalCaptureStopReceipt_->retiredCaptureReceipt == *expectedOwner &&
      lastPhysicalCaptureStopReceipt_->stoppedAndDrainedAtMonotonicNanoseconds) {
    return {true, *lastPhysicalCaptureStopReceipt_};
  }
  return {};
}

VoiceEngine::Reservation VoiceEngine::reservePhysicalCaptureStopLocked(
    CaptureStopReceipt provisional, std::optional<CaptureGenerationReceipt> expectedOwner, StopCompletion waiter) {
  const bool hasWaiter = static_cast<bool>(waiter);
  if (physicalCaptureStopInFlight_ &&
      (!expectedOwner || *expectedOwner == physicalCaptureStopInFlight_->receipt.retiredCaptureReceipt)) {
    if (hasWaiter) physicalCaptureStopInFlight_->waiters.push_back(std::move(waiter));
    return {physicalCaptureStopInFlight_->id, physicalCaptureStopInFlight_->receipt, false, hasWaiter};
  }
  if (!physicalCaptureStopInFlight_ && (!expectedOwner || *expectedOwner == captureGenerationState_)) {
    const std::uint64_t id = ++physicalCaptureStopSequence_;
    PhysicalCaptureStopInFlight stop{id, {provisional.readiness, captureGenerationState_, std::nullopt}, {}};
    if (hasWaiter) stop.waiters.push_back(std::move(waiter));
    physicalCaptureStopInFlight_ = std::move(stop);
    return {id, physicalCaptureStopInFlight_->receipt, true, hasWaiter};
  }
  return {0,
          {CaptureSealReadiness::incompleteRecovery, expectedOwner.value_or(captureGenerationState_), std::nullopt},
          false,
          false};
}

void VoiceEngine::stopCaptureAsync(std::optional<CaptureGenerationReceipt> expectedOwner,
                                   StopCompletion completion) {
  CaptureGenerationReceipt current;
  bool laneManaged = false;
  {
    std::unique_lock guard(lock_);
    StopCompletion waiter = completion;
    auto joined = joinPhysicalCaptureStopIfPresentLocked(expectedOwner, waiter);
    if (joined.handled) {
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
  if (!reservation.waiterRegistered) {
    answer(reservation.receipt);
    return;
  }
  if (!reservation.ownsRetirement) return;
  const bool incomplete = closeControlLaneCaptureAdmission();
  {
    std::lock_guard guard(lock_);
    if (physicalCaptureStopInFlight_ && physicalCaptureStopInFlight_->id == reservation.id) {
      physicalCaptureStopInFlight_->receipt = {
          incomplete ? CaptureSealReadiness::incompleteRecovery : CaptureSealReadiness::complete,
          reservation.receipt.retiredCaptureReceipt, std::nullopt};
    }
  }
  askLaneToStop(reservation.id);
}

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
      if (physicalCaptureStopInFlight_) return physicalCaptureStopInFlight_->receipt;
      id = ++physicalCaptureStopSequence_;
      physicalCaptureStopInFlight_ = PhysicalCaptureStopInFlight{id, provisional, {}};
    }
    (void)closeControlLaneCaptureAdmission();
    askLaneToStop(id);
    return provisional;
  }
  captureWatchdog_->cancel();
  if (!synthetic) {
    bool incomplete = false;
    {
      std::lock_guard guard(lock_);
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
  lastPhysicalCaptureStopReceipt_ = stopped;
  return stopped;
}

void VoiceEngine::askLaneToStop(std::uint64_t id) {
  audioCaptureControl_->stop([weak = weak_from_this(), fence = microphoneCallbackDrainFence_,
                              &waits = environment_.stopDrainWaits, &main = environment_.main,
                              bound = options_.stopDrainBound, id](Lane::StopResult result) {
    // The wait may block up to the bound, so it runs off main and holds only the fence; the engine is taken
    // back on main.
    waits.post([weak, fence, &main, bound, id, result] {
      const bool drained = fence->waitUntilDrained(bound);
      main.post([weak, id, result, drained] {
        if (auto engine = weak.lock()) engine->finishPhysicalCaptureStop(id, result, drained);
      });
    });
  });
}

void VoiceEngine::finishPhysicalCaptureStop(std::uint64_t id, Lane::StopResult result, bool drained) {
  const bool proven = result != Lane::StopResult::stopUnproved && drained;
  CaptureStopReceipt terminal;
  std::vector<StopCompletion> waiters;
  std::vector<DeferredPlaybackChunk> refusedPlayback;
  std::optional<std::uint64_t> armedFlush;
  {
    std::lock_guard guard(lock_);
    if (!physicalCaptureStopInFlight_ || physicalCaptureStopInFlight_->id != id) return;
    const auto& inFlight = physicalCaptureStopInFlight_->receipt;
    if (proven) {
      terminal = {inFlight.readiness, inFlight.retiredCaptureReceipt, nowNanoseconds()};
      lastPhysicalCaptureStopReceipt_ = terminal;
    } else {
      terminal = {CaptureSealReadiness::incompleteRecovery, inFlight.retiredCaptureReceipt, std::nullopt};
    }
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
  for (auto& waiter : waiters) {
    if (waiter) waiter(terminal);
  }
}

bool VoiceEngine::cancelCapturePreparation() {
  std::optional<Lane::Token> token;
  {
    std::lock_guard guard(lock_);
    if (capturing_ || !physicalCaptureStartToken_) return false;
  }
  revokeAndClearCaptureAuthorizations();
  {
    std::lock_guard guard(lock_);
    token = std::exchange(physicalCaptureStartToken_, std::nullopt);
  }
  if (!token) return false;
  const bool cancelled = audioCaptureControl_->cancel(*token);
  {
    std::lock_guard guard(lock_);
    resetTapLocked();
    microphoneCaptureActive_ = false;
    lastNonzeroMicrophonePCMAtUptime_.reset();
    captureContinuityPending_ = false;
  }
  microphoneCallbackDrainFence_->deactivate();
  return cancelled;
}

// ---- Liveness and lane events ----

void VoiceEngine::armCaptureLivenessWatchdog(int stage) { captureWatchdog_->arm(stage); }

void VoiceEngine::stopThenReportDeath(std::string reason) {
  stopCaptureAsync(std::nullopt, [weak = weak_from_this(), reason = std::move(reason)](CaptureStopReceipt) {
    // The stop moved the owner on; the death carries the receipt current now, which the application accepts.
    if (auto engine = weak.lock()) engine->scheduleCaptureDeath(reason, engine->currentCaptureReceipt());
  });
}

void VoiceEngine::handleControlLaneCaptureFailure(const std::string& reason,
                                                  std::uint64_t expectedMicrophoneTapGeneration) {
  {
    std::lock_guard guard(lock_);
    if (!physicalCaptureManagedByControlLane_ || !capturing_ || !microphoneCaptureActive_ ||
        !microphoneTapLifecycle_.tapInstalled || microphoneTapLifecycle_.installInFlightGeneration ||
        microphoneTapLifecycle_.generation != expectedMicrophoneTapGeneration) {
      return;
    }
  }
  Log::write("直采输入转换终止（" + reason + "）；关闭本图且不在进程内并发重建");
  stopThenReportDeath("direct_input_converter_failed");
}

bool VoiceEngine::acceptControlLaneCaptureConfigurationChange(const Lane::ConfigurationChangeReceipt& receipt) {
  std::lock_guard guard(lock_);
  const bool accepted = capturing_ && physicalCaptureManagedByControlLane_ &&
                        physicalCaptureStartToken_ == receipt.token && microphoneCaptureActive_ &&
                        !physicalCaptureStopInFlight_ && !checkpoint_.pending() && !checkpoint_.flushID() &&
                        !playbackStopping_ && !playbackMuteUnproven_ && !playbackTerminalPendingGeneration_ &&
                        !deferredPlaybackFlushPending_ && !deferredPlaybackFlushID_ && deferredPlaybackUntilCaptureStop_.empty() &&
                        options_.playbackLane.isIdle() && !options_.playbackLane.isPoisoned();
  if (!accepted) return false;
  captureConfigurationContinuityGeneration_ = receipt.continuityGeneration;
  const CaptureGenerationReceipt previous = captureGenerationState_;
  captureGenerationState_.ownerGeneration += 1;
  const std::uint64_t flushID = checkpoint_.beginFlush();
  pendingCaptureRouteChange_ =
      PendingCaptureRouteChange{receipt.continuityGeneration, previous, captureGenerationState_, flushID};
  captureChunksSeen_ = 0;
  captureSignalPeak_ = 0;
  currentCaptureOwnerHasNonzeroPCM_ = false;
  lastNonzeroMicrophonePCMAtUptime_.reset();
  captureContinuityPending_ = true;
  return true;
}

void VoiceEngine::acceptControlLaneCaptureConfigurationResume(const Lane::ConfigurationChangeReceipt& receipt) {
  std::optional<PendingCaptureRouteChange> change;
  {
    std::lock_guard guard(lock_);
    if (physicalCaptureStartToken_ == receipt.token &&
        receipt.continuityGeneration == captureConfigurationContinuityGeneration_ && capturing_ &&
        physicalCaptureManagedByControlLane_ && pendingCaptureRouteChange_ &&
        pendingCaptureRouteChange_->continuityGeneration == receipt.continuityGeneration &&
        pendingCaptureRouteChange_->current == captureGenerationState_) {
      change = std::exchange(pendingCaptureRouteChange_, std::nullopt);
    }
  }
  if (!change) return;
  armCaptureLivenessWatchdog(1);
  if (onCaptureRouteChanged) onCaptureRouteChanged(CaptureRouteChangeEvent{false, change->previous, change->current});
  if (onRouteChanged) onRouteChanged(false);
  flushCaptureCheckpoint(change->flushID);
}

void VoiceEngine::acceptControlLaneCaptureConfigurationFailure(const Lane::ConfigurationChangeReceipt& receipt) {
  {
    std::lock_guard guard(lock_);
    if (physicalCaptureStartToken_ != receipt.token ||
        receipt.continuityGeneration != captureConfigurationContinuityGeneration_ || !capturing_ ||
        !physicalCaptureManagedByControlLane_) {
      return;
    }
    if (pendingCaptureRouteChange_ && pendingCaptureRouteChange_->continuityGeneration == receipt.continuityGeneration) {
      pendingCaptureRouteChange_.reset();
    }
  }
  Log::write("直采图配置变化无法按 exact receipt 续接；停止本候选");
  stopThenReportDeath("direct_configuration_resume_failed");
}

// ---- Playback as the capture side sees it ----

void VoiceEngine::noteAssistantPlaybackScheduled(bool beganGeneration) {
  std::lock_guard guard(lock_);
  notePlaybackScheduledLocked(beganGeneration);
}

void VoiceEngine::notePlaybackScheduledLocked(bool beganGeneration) {
  if (beganGeneration) {
    playbackEpoch_ += 1;
    scheduled_ = 0;
  }
  scheduled_ += 1;
  revokeCaptureAuthorizationsLocked();
}

void VoiceEngine::noteAssistantPlaybackMuted(std::uint64_t muteMonotonicNanoseconds) {
  {
    std::lock_guard guard(lock_);
    latestPlaybackMuteAuthorizationNanoseconds_ =
        std::max(latestPlaybackMuteAuthorizationNanoseconds_.value_or(0), muteMonotonicNanoseconds);
    scheduled_ = 0;
    playbackStopping_ = false;
  }
  renewCaptureRuntimeAuthorizationAfterMute();
}

void VoiceEngine::noteAssistantPlaybackMuteUnproven() {
  std::lock_guard guard(lock_);
  playbackStopping_ = false;
  playbackMuteUnproven_ = true;
  scheduled_ = 0;
  revokeCaptureAuthorizationsLocked();
}

// ---- Synthetic capture ----

void VoiceEngine::armSyntheticCapture(Bytes pcm16, int chunkMilliseconds, double realTimeFactor,
                                      std::function<void(SyntheticCaptureReceipt)> completion) {
  synthetic_->arm(std::move(pcm16), chunkMilliseconds, realTimeFactor, std::move(completion), isCapturing());
}

std::size_t VoiceEngine::stageSyntheticCaptureQueue(std::vector<StagedSyntheticCapturePlan> plans) {
  return synthetic_->stage(std::move(plans));
}

void VoiceEngine::setPhysicalCaptureDisabled(bool disabled) { synthetic_->setPhysicalCaptureDisabled(disabled); }

}  // namespace roridud
