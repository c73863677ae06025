/*
 * Decides, for each block of PCM, whether it reaches the current capture owner, waits for the next
 * one or is dropped, and grants and withdraws the authorizations that let microphone callbacks
 * run. A factory builds the engine, wires the control lanes and warms them up. From then on
 * captured audio passes through one delivery routine that checks tap, mute time, playback state,
 * held-back audio and byte limit in that order, then calls the application's handler. Playback
 * notes change the same state under `lock_`: a scheduled chunk revokes the authorizations, and a
 * proven mute may renew the running one. Limit and death reports are posted to main with the
 * receipt taken when the event occurred.
 */
#include "audio/VoiceEngine.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "audio/CaptureLivenessWatchdog.hpp"
#include "audio/CaptureSampleIntervalPartition.hpp"
#include "audio/MicrophoneCallbackDrainFence.hpp"
#include "audio/SyntheticCaptureSource.hpp"
#include "base/async/Clock.hpp"
#include "foundation/Log.hpp"
#include "gateway/RuntimeTrace.hpp"

namespace roridud {

std::shared_ptr<VoiceEngine> VoiceEngine::make(std::size_t captureByteLimit,
                                               std::shared_ptr<AudioCaptureBackend> audioCaptureBackend,
                                               Environment environment, Options options) {
  // Audio callbacks hold the engine for the length of a call, so the owner letting go during one leaves the last
  // hold on the audio thread. The engine (its watchdog's timer, its lanes) belongs to main: it ends there.
  Executor& main = environment.main;
  // The building thread counts as home beside `main.isCurrent()`, so an engine released on that
  // thread is deleted at once, even when the executor does not report itself as current there.
  const std::thread::id home = std::this_thread::get_id();
  auto engine = std::shared_ptr<VoiceEngine>(
      new VoiceEngine(captureByteLimit, std::move(audioCaptureBackend), environment, std::move(options)),
      [&main, home](VoiceEngine* released) {
        if (std::this_thread::get_id() == home || main.isCurrent()) {
          delete released;
        } else {
          // The strong count is already zero when this deleter runs, so jobs and lane callbacks
          // that lock their weak pointer get nothing while the delete waits in the queue. `main`
          // is held by reference and must outlive this last post.
          main.post([released] { delete released; });
        }
      });
  // Wiring has to follow construction: wireLane uses `weak_from_this()`, which stays empty until a
  // shared_ptr owns the engine. Called from the constructor, it would leave the lane with
  // callbacks that find no engine.
  engine->wireLane();
  engine->wirePlayback();
  // The first press of a session, and the first answer, would otherwise connect to the sound server first, on a
  // busy machine for seconds: longer than the playback's bound, and the answer would go unheard.
  engine->audioCaptureControl_->prepare();
  if (engine->playbackControl_) engine->playbackControl_->prepare();
  return engine;
}

std::shared_ptr<VoiceEngine> VoiceEngine::make(std::size_t captureByteLimit,
                                               std::shared_ptr<AudioCaptureBackend> audioCaptureBackend,
                                               Environment environment) {
  return make(captureByteLimit, std::move(audioCaptureBackend), environment, Options{});
}

// The limit is raised first and `checkpoint_` is built from the raised member, which works because
// `captureByteLimit_` is declared before it. A request for 10,000 bytes becomes 48,000, one second
// of 24 kHz mono 16-bit PCM (24,000 samples of 2 bytes).
VoiceEngine::VoiceEngine(std::size_t captureByteLimit, std::shared_ptr<AudioCaptureBackend> backend,
                         Environment environment, Options options)
    : captureByteLimit_(std::max(captureByteLimit, kMinimumCaptureByteLimit)),
      environment_(environment),
      options_(std::move(options)),
      microphoneCallbackDrainFence_(std::make_shared<MicrophoneCallbackDrainFence>()),
      checkpoint_(captureByteLimit_) {
  // Filling in the defaults lets playbackQuietLocked call the probe without testing it; calling an
  // empty std::function would throw.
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
            // No observation is given once the capture has ended, runs on staged PCM or belongs to
            // another receipt, so the counters of one owner are not judged as those of another.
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

// The lane is owned by the engine, so a strong capture in these callbacks would form a cycle and
// neither would be freed. With the engine gone, a configuration change is answered false and the
// other two events do nothing.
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

// The authorizations and the token are copied out under `lock_` and used after it is released,
// because isCapturing() takes the same non-recursive mutex again.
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

// The locked pointer keeps the engine alive until the job returns, so a job may drop the owner's
// last reference without the engine vanishing beneath it.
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
  // Call with `lock_` held. The `isIdle` probe therefore runs under the lock and must not call an
  // engine method that takes it. Every condition has to hold: with no chunk scheduled, a stop in
  // progress or a deferred chunk still counts as playback.
  return scheduled_ == 0 && !playbackStopping_ && !playbackMuteUnproven_ && !playbackTerminalPendingGeneration_ &&
         !deferredPlaybackFlushPending_ && !deferredPlaybackFlushID_ && deferredPlaybackUntilCaptureStop_.empty() &&
         options_.playbackLane.isIdle();
}

VoiceEngine::Authorization VoiceEngine::beginCaptureStartupAuthorization() {
  const Uuid identity = Uuid::random();
  std::lock_guard guard(lock_);
  // One startup authorization exists at a time: a second request gets null until the first is
  // cleared, as does a request made while playback is not quiet.
  if (captureStartupAuthorization_ || !playbackQuietLocked()) return nullptr;
  // The epoch catches playback that came and went between two checks. If it is 4 here and a
  // generation begins and ends meanwhile, the state is quiet again but the epoch is 5, so the
  // probe answers false.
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

// Both slots are checked because a successful commit stores the same object as the runtime
// authorization while it still sits in the startup slot. Comparing identities keeps late cleanup
// of an older start from removing its successor's authorization.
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

// Call with `lock_` held. The slots stay filled on purpose of later steps: renewal after a mute
// reads the revoked runtime authorization's identity and its tap generation, and a startup slot
// still in use keeps a second start out.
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
    // The committed path does not compare `startup`, so a callback holding its original
    // authorization keeps passing after renewal has put a new object in the runtime slot. What
    // must match is the tap: installed, with no install in flight, and of this generation. An
    // absent optional compares unequal to any number, so a cleared slot fails here.
    if (captureRuntimeAuthorizationTapGeneration_ == tapGeneration && captureRuntimeAuthorization_ &&
        captureRuntimeAuthorization_->state() == AudioCaptureStartupAuthorization::State::committed &&
        microphoneCaptureActive_ && microphoneTapLifecycle_.tapInstalled &&
        !microphoneTapLifecycle_.installInFlightGeneration && microphoneTapLifecycle_.generation == tapGeneration) {
      return true;
    }
    // Before the commit only the start that still fills the slot may pass. A callback left over
    // from a cleared or replaced start has its own authorization revoked.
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
  // Committed with `lock_` released, since the authorization's probe locks it and a second lock on
  // the same thread would deadlock.
  if (!authorization->commitIfStillAuthorized()) return false;
  {
    std::lock_guard guard(lock_);
    // Playback can begin between the commit above and this lock, so the state is read again. If a
    // chunk was scheduled in that gap, `scheduled_` is 1, the quiet test fails, and the
    // authorization is revoked instead of published.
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

// Replaces the authorization that playback revoked, so a running capture goes on without
// reinstalling its tap. It takes a snapshot under the lock, commits a new authorization outside
// it, and publishes that only if nothing in the snapshot has moved. Any new playback, capture
// generation or tap leaves the old one in place.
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
        // The copied check holds a raw `this`; the strong pointer taken here keeps that pointer
        // valid while the check runs.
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

// ---- Delivery, limit and checkpoints ----

std::size_t VoiceEngine::deliverCapturedPCM(ByteView data, std::optional<std::int16_t> microphonePeak,
                                            MonotonicPCMSampleInterval sampleInterval,
                                            std::optional<std::uint64_t> requiredMicrophoneTapGeneration,
                                            std::optional<std::uint64_t> checkpointFlushID) {
  return deliver(data, microphonePeak, sampleInterval, requiredMicrophoneTapGeneration, checkpointFlushID,
                 std::nullopt);
}

// Returns the bytes handed to a handler or held back, 0 when the chunk is dropped. The checks run
// under `lock_` and the handler after its release, while `deliveryOrder_` stays held throughout. A
// handler that delivered PCM itself would lock that mutex twice on one thread.
std::size_t VoiceEngine::deliver(ByteView data, std::optional<std::int16_t> microphonePeak,
                                 MonotonicPCMSampleInterval sampleInterval,
                                 std::optional<std::uint64_t> requiredMicrophoneTapGeneration,
                                 std::optional<std::uint64_t> checkpointFlushID,
                                 std::optional<std::uint64_t> syntheticGeneration, bool startupFlush) {
  ByteView deliverable;
  MonotonicPCMSampleInterval deliverableInterval = sampleInterval;
  std::optional<CaptureGenerationReceipt> limitReceipt;
  CapturedPCMMetadata metadata;
  const std::lock_guard order(deliveryOrder_);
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
    // The start of the interval decides, and the chunk is not split. With a mute proven at 5,000,
    // a chunk covering 4,900 to 5,100 is dropped whole, while one starting at exactly 5,000
    // passes.
    if (latestPlaybackMuteAuthorizationNanoseconds_ &&
        sampleInterval.startNanoseconds < *latestPlaybackMuteAuthorizationNanoseconds_) {
      return 0;
    }
    if (scheduled_ != 0 || playbackStopping_ || playbackMuteUnproven_ || playbackTerminalPendingGeneration_) return 0;
    // A flushed chunk skips the hold-back branch, or it would be buffered again. Its id must still
    // be the checkpoint's current one, so a flush that has been superseded delivers nothing.
    if (checkpointFlushID) {
      if (checkpoint_.flushID() != checkpointFlushID) return 0;
    } else if (checkpoint_.holdsBackLiveChunks()) {
      if (checkpoint_.buffer({Bytes(data.begin(), data.end()), microphonePeak, sampleInterval})) return data.size();
      // Once an overflow is noted, later chunks that do not fit are dropped here, so the capture's
      // death is not reported again for each of them.
      if (checkpoint_.overflowed()) return 0;
      (void)checkpoint_.noteOverflow();
      // Copied before the lock is released, so the report names the owner whose audio was lost
      // even if another takes over before main runs it.
      const CaptureGenerationReceipt receipt = captureGenerationState_;
      captureContinuityPending_ = true;
      revokeCaptureAuthorizationsLocked();
      guard.unlock();
      scheduleCaptureDeath("capture_checkpoint_buffer_overflow", receipt);
      return 0;
    }
    if (microphonePeak) {
      // Counted before the silence test below, so the watchdog's numbers tell a microphone that
      // sends only zeros (chunks counted, peak 0) from one that sends nothing. Synthetic chunks
      // carry no peak and skip this block.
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
    // The comparison comes first because the subtraction is unsigned and would wrap to a huge
    // budget if the count ever stood above the limit.
    const std::size_t remaining =
        captureBytesDelivered_ >= captureByteLimit_ ? 0 : captureByteLimit_ - captureBytesDelivered_;
    if (remaining == 0) {
      deliverable = {};
    } else if (data.size() <= remaining) {
      deliverable = data;
    } else {
      // The chunk crosses the owner's limit and is cut there. With a limit of 48,000, 47,000 bytes
      // delivered and a chunk of 1,920, the first 1,000 bytes go out now and the other 920 are
      // sealed for the next owner. The sample interval is divided in the same ratio, so each part
      // keeps its own times.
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
      // A chunk that ends exactly on the limit, such as 1,000 bytes after 47,000 of 48,000, leaves
      // no remainder. The checkpoint is then sealed without a chunk, so the boundary between
      // owners is still recorded.
      if (!checkpoint_.pending()) checkpoint_.seal(*limitReceipt, std::nullopt);
    }
    // Filled in under `lock_`, so the receipt is that of the owner whose byte count was just
    // charged. This stamp is the time of delivery; the two sample times tell when the sound was
    // recorded, which matters for audio that was held back.
    metadata.capturedAtMonotonicNanoseconds = nowNanoseconds();
    metadata.sampleStartMonotonicNanoseconds = deliverableInterval.startNanoseconds;
    metadata.sampleEndMonotonicNanoseconds = deliverableInterval.endNanoseconds;
    metadata.captureGeneration = captureGenerationState_.captureGeneration;
    metadata.ownerGeneration = captureGenerationState_.ownerGeneration;
    if (scheduled_ > 0 || playbackStopping_ || playbackMuteUnproven_ || playbackTerminalPendingGeneration_) {
      metadata.assistantPlaybackEpoch = playbackEpoch_;
    }
    metadata.echoCancellationActive = false;
    metadata.heldBack = checkpointFlushID.has_value() || startupFlush;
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
  // Posted after the handler has returned, so the owner has received its last bytes before main
  // reports the limit.
  if (limitReceipt) scheduleCaptureLimit(*limitReceipt);
  return delivered;
}

// Batches are taken until none is left, because live chunks can be buffered while an earlier batch
// is being handed on. `lock_` is released around each delivery, which takes it itself.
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
      // No tap generation is required, so audio recorded by a tap that has since been replaced
      // still reaches the new owner. The peak goes along, so held-back leading silence is filtered
      // as live silence is.
      deliverCapturedPCM(chunk.data, chunk.peak, chunk.sampleInterval, std::nullopt, id);
      std::lock_guard guard(lock_);
      // A pending checkpoint means this chunk reached the new owner's limit too. In a batch of
      // five where the chunk at index 2 crosses it, deliver has already sealed that chunk's
      // remainder, and those at 3 and 4 go back to wait for the following owner.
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
  // The receipt travels with the job instead of being read on main, where a new owner may already
  // be current; the application can compare the two and ignore a late report. The handler is
  // looked up when the job runs.
  postToMain([receipt](VoiceEngine& engine) {
    if (engine.onCaptureLimitReached) engine.onCaptureLimitReached(receipt);
  });
}

void VoiceEngine::scheduleCaptureDeath(std::string reason, CaptureGenerationReceipt receipt) {
  postToMain([reason = std::move(reason), receipt](VoiceEngine& engine) {
    if (engine.onCaptureDied) engine.onCaptureDied(reason, receipt);
  });
}

// ---- Playback as the capture side sees it ----

void VoiceEngine::noteAssistantPlaybackScheduled(bool beganGeneration) {
  std::lock_guard guard(lock_);
  notePlaybackScheduledLocked(beganGeneration);
}

// Call with `lock_` held. A new generation restarts the count: from epoch 7, its first chunk gives
// epoch 8 with one scheduled, and the next gives epoch 8 with two.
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
    // Taking the larger value keeps a late, older proof from moving the cut-off back: after 900, a
    // proof at 700 leaves it at 900, and audio already ruled out stays out.
    latestPlaybackMuteAuthorizationNanoseconds_ =
        std::max(latestPlaybackMuteAuthorizationNanoseconds_.value_or(0), muteMonotonicNanoseconds);
    scheduled_ = 0;
    playbackStopping_ = false;
  }
  // Called after the lock is released because renewal takes it again. `playbackMuteUnproven_` is
  // not cleared above, so while it is set the quiet test fails and nothing is renewed.
  renewCaptureRuntimeAuthorizationAfterMute();
}

void VoiceEngine::noteAssistantPlaybackMuteUnproven() {
  // A failed stop that arrives after the lane's poison was lifted (the mute proven late) changes nothing.
  const bool poisoned = !playbackControl_ || playbackControl_->isPoisoned();
  std::lock_guard guard(lock_);
  playbackStopping_ = false;
  // This flag keeps playbackQuietLocked false although the count drops to zero below, so no start
  // can be authorized and delivery keeps dropping chunks while it is set. With no playback lane to
  // ask, the mute counts as unproven.
  if (poisoned) playbackMuteUnproven_ = true;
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

void VoiceEngine::disarmSyntheticCapture() {
  // While a capture runs this does nothing, so a recording is not taken away from under it.
  if (!isCapturing()) (void)synthetic_->takeArmed();
}

void VoiceEngine::clearStagedSyntheticCaptures() { synthetic_->clearStaged(); }

void VoiceEngine::setPhysicalCaptureDisabled(bool disabled) { synthetic_->setPhysicalCaptureDisabled(disabled); }

bool VoiceEngine::physicalCaptureDisabled() const { return synthetic_->physicalCaptureDisabled(); }

}  // namespace roridud
