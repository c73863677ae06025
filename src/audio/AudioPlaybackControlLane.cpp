/*
 * Plays audio as a series of generations on one backend: enqueue opens or extends a generation,
 * its buffers are scheduled on the queue, and a drain, a stop or a failure ends it. One phase
 * under one lock decides what a call may do. Backend calls are made with the lock released, so the
 * phase is checked again afterwards by generation or stop ID. Backend callbacks move to the queue
 * before they touch the lane, and results leave through the callback scheduler. A stop that fails,
 * or a quarantined graph, poisons the lane until the backend proves silence.
 */
#include "audio/AudioPlaybackControlLane.hpp"

#include <algorithm>
#include <utility>

#include "base/async/Clock.hpp"
#include "platform/AudioSafety.hpp"
#include "platform/PlaybackConfigurationChangePolicy.hpp"

namespace roridud {

namespace {

std::string playbackLaneFailureDescription(const AudioPlaybackBackendError& error) {
  return error.localizedDescription;
}

}  // namespace

std::shared_ptr<AudioPlaybackControlLane> AudioPlaybackControlLane::make(std::shared_ptr<AudioPlaybackBackend> backend,
                                                                         std::size_t highWaterBytes, Executor& queue,
                                                                         Clock& clock,
                                                                         CallbackScheduler callbackScheduler) {
  // The backend callback needs a weak reference, which exists only once a shared pointer owns the
  // lane, so it is installed here and not in the constructor.
  std::shared_ptr<AudioPlaybackControlLane> lane(
      new AudioPlaybackControlLane(std::move(backend), highWaterBytes, queue, clock, std::move(callbackScheduler)));
  (void)AudioSafety::perform([&] {
    lane->backend_->setOnLateMuteProof([weak = std::weak_ptr<AudioPlaybackControlLane>(lane)] {
      forwardFromBackend(weak, [](AudioPlaybackControlLane& self) { self.handleLateMuteProof(); });
    });
  });
  return lane;
}

AudioPlaybackControlLane::AudioPlaybackControlLane(std::shared_ptr<AudioPlaybackBackend> backend,
                                                   std::size_t highWaterBytes, Executor& queue, Clock& clock,
                                                   CallbackScheduler callbackScheduler)
    : backend_(std::move(backend)),
      highWaterBytes_(std::max(highWaterBytes, kMinimumHighWaterBytes)),
      queue_(queue),
      clock_(clock),
      callbackScheduler_(std::move(callbackScheduler)) {}

// The handles are taken out under the lock and cancelled after it is released, so cancelling never
// happens with the lock held.
AudioPlaybackControlLane::~AudioPlaybackControlLane() {
  std::vector<TimerHandle> timers;
  {
    std::lock_guard guard(lock_);
    timers.swap(timers_);
  }
  for (const auto& timer : timers) timer.cancel();
}

// Callbacks are copied under the lock when their event is handled, so replacing one does not
// affect a call already handed to the scheduler.
void AudioPlaybackControlLane::setOnFirstAudibleSample(FirstAudibleSampleCallback callback) {
  std::lock_guard guard(lock_);
  onFirstAudibleSample_ = std::move(callback);
}

void AudioPlaybackControlLane::setOnDrained(DrainedCallback callback) {
  std::lock_guard guard(lock_);
  onDrained_ = std::move(callback);
}

void AudioPlaybackControlLane::setOnFailed(FailedCallback callback) {
  std::lock_guard guard(lock_);
  onFailed_ = std::move(callback);
}

void AudioPlaybackControlLane::prepare() {
  queue_.post([weak = weak_from_this()] {
    if (auto lane = weak.lock()) (void)AudioSafety::perform([&] { lane->backend_->prepare(); });
  });
}

void AudioPlaybackControlLane::setOnMuteProvenLate(MuteProvenLateCallback callback) {
  std::lock_guard guard(lock_);
  onMuteProvenLate_ = std::move(callback);
}

bool AudioPlaybackControlLane::isIdle() const {
  std::lock_guard guard(lock_);
  return phase_.kind == PhaseKind::idle;
}

bool AudioPlaybackControlLane::isPoisoned() const {
  std::lock_guard guard(lock_);
  return phase_.kind == PhaseKind::poisoned;
}

// Counts only an active session. Once a stop has begun the result is 0, even if buffers had not
// finished playing.
std::size_t AudioPlaybackControlLane::activeQueuedBytes() const {
  std::lock_guard guard(lock_);
  return phase_.kind == PhaseKind::active ? phase_.session->queuedBytes : 0;
}

// The test that makes late work harmless: a queued step or backend callback carries its
// generation, and numbers are not reused, so one from an ended generation matches nothing. The
// caller holds the lock.
bool AudioPlaybackControlLane::isActiveForLocked(Generation generation) const noexcept {
  return phase_.kind == PhaseKind::active && phase_.session->generation == generation;
}

bool AudioPlaybackControlLane::isStoppingWithLocked(std::uint64_t stopID) const noexcept {
  return phase_.kind == PhaseKind::stopping && phase_.stopID == stopID;
}

// Replaces the whole phase and so drops the session; callers read what they need from it first.
// The new stop ID lets the code that finishes this stop tell it from any other. The caller holds
// the lock.
std::uint64_t AudioPlaybackControlLane::enterStoppingLocked(std::optional<Generation> generation,
                                                            std::vector<StopCompletion> waiters) {
  Phase next;
  next.kind = PhaseKind::stopping;
  next.stopID = ++stopSequence_;
  next.stopGeneration = generation;
  next.waiters = std::move(waiters);
  phase_ = std::move(next);
  return phase_.stopID;
}

// Also replaces the whole phase, so waiters that still need an answer must be moved out
// beforehand. The caller holds the lock.
void AudioPlaybackControlLane::enterPoisonedLocked(std::uint64_t generation, std::string reason) {
  Phase next;
  next.kind = PhaseKind::poisoned;
  next.poisonGeneration = generation;
  next.poisonReason = std::move(reason);
  phase_ = std::move(next);
}

// Reserves room and records the buffer on the caller's thread, then leaves the backend work to the
// queue. A receipt therefore means that the buffer was accepted, not that it was scheduled; a
// later scheduling error arrives through the failure callback or a waiting stop.
AudioPlaybackControlLane::EnqueueResult AudioPlaybackControlLane::enqueue(Bytes pcm16,
                                                                          std::optional<std::string> correlationID,
                                                                          std::optional<std::string> sampleReceiptID) {
  using Kind = EnqueueFailure::Kind;
  const std::size_t bytes = pcm16.size();
  // Samples are two bytes wide, so an odd length such as 3 would end in half a sample.
  if (bytes == 0 || bytes % 2 != 0) return EnqueueFailure{Kind::invalidPCM, 0};
  const std::optional<std::string> effectiveID = sampleReceiptID ? sampleReceiptID : correlationID;

  EnqueueReceipt receipt;
  std::uint64_t bufferID = 0;
  {
    std::lock_guard guard(lock_);
    bool opened = false;
    switch (phase_.kind) {
      case PhaseKind::stopping:
        return EnqueueFailure{Kind::stopInProgress, 0};
      case PhaseKind::poisoned:
        return EnqueueFailure{Kind::poisoned, 0};
      // The first buffer after idle opens a generation; its number goes with the buffer through
      // scheduling and the callbacks.
      case PhaseKind::idle: {
        auto session = std::make_unique<Session>();
        session->generation = Generation{++generationSequence_};
        session->correlationID = correlationID;
        session->sampleReceiptID = effectiveID;
        phase_ = Phase{};
        phase_.kind = PhaseKind::active;
        phase_.session = std::move(session);
        opened = true;
        break;
      }
      case PhaseKind::active:
        // A generation belongs to a single receipt ID. Audio with another ID is refused until this
        // generation has ended.
        if (phase_.session->sampleReceiptID != effectiveID) return EnqueueFailure{Kind::sampleReceiptMismatch, 0};
        break;
    }
    Session& session = *phase_.session;
    // Comparing against the remaining room avoids the overflow that adding the two sizes could
    // cause. With 100 bytes of room left, a 100-byte buffer is accepted and a 102-byte one is
    // refused.
    if (session.queuedBytes > highWaterBytes_ || highWaterBytes_ - session.queuedBytes < bytes) {
      const std::size_t queued = session.queuedBytes;
      // A generation opened just for this buffer is undone. Left active with nothing pending, it
      // would have no playback callback to end it. Its number stays used up.
      if (opened) phase_ = Phase{};
      return EnqueueFailure{Kind::highWater, queued};
    }
    bufferID = ++bufferSequence_;
    // Recorded before the step is posted, so the playback callback finds its entry and the next
    // enqueue already sees these bytes.
    session.pendingBufferBytes.emplace(bufferID, bytes);
    session.queuedBytes += bytes;
    // Voids an idle suspension armed earlier, whose timer compares this number.
    ++idleSuspendSequence_;
    receipt = EnqueueReceipt{session.generation, opened, session.queuedBytes};
  }
  auto pcm = std::make_shared<const Bytes>(std::move(pcm16));
  postToQueue([generation = receipt.generation, bufferID, pcm = std::move(pcm),
               opened = receipt.beganGeneration](AudioPlaybackControlLane& lane) mutable {
    lane.scheduleStep(generation, bufferID, std::move(pcm), opened);
  });
  return receipt;
}

// The queued step holds the lane weakly: work still waiting when the last owner lets go is dropped
// and does not extend the lane's life.
void AudioPlaybackControlLane::postToQueue(UniqueFunction<void(AudioPlaybackControlLane&)> step) {
  queue_.post([weak = weak_from_this(), step = std::move(step)]() mutable {
    if (auto lane = weak.lock()) step(*lane);
  });
}

void AudioPlaybackControlLane::forwardFromBackend(const std::weak_ptr<AudioPlaybackControlLane>& weak,
                                                  UniqueFunction<void(AudioPlaybackControlLane&)> step) {
  auto lane = weak.lock();
  if (!lane) return;
  // The backend calls from threads of its own (its sound server's loop, its route reader), which it joins when it
  // is destroyed. Were the owner to let go of the lane meanwhile, the reference taken here would be the last, and
  // the lane, with the backend it holds, would be destroyed on one of those very threads. The reference goes to
  // the lane's queue instead and is let go there, before the step, which then runs only if an owner still holds it.
  Executor& queue = lane->queue_;
  // The queue was read into a reference first because the lane pointer is moved away in this very
  // call.
  queue.post([keep = std::move(lane), weak, step = std::move(step)]() mutable {
    keep.reset();
    if (auto owned = weak.lock()) step(*owned);
  });
}

// Called with the lock released, so a scheduler that runs the job at once can let it call back
// into the lane without deadlock.
void AudioPlaybackControlLane::schedule(Job job) { callbackScheduler_(std::move(job)); }

void AudioPlaybackControlLane::keepTimer(TimerHandle timer) {
  std::lock_guard guard(lock_);
  // Finished timers are dropped whenever a new one is added, which keeps the list from growing
  // with each generation. The active ones are kept for the destructor to cancel.
  std::erase_if(timers_, [](const TimerHandle& kept) { return !kept.isActive(); });
  timers_.push_back(std::move(timer));
}

// Runs on the queue and hands one buffer to the backend, with callbacks that carry the generation.
// The outcome either fails the generation or records the render identity against which later
// callbacks are checked.
void AudioPlaybackControlLane::scheduleStep(Generation generation, std::uint64_t bufferID,
                                            std::shared_ptr<const Bytes> pcm, bool beginsGeneration) {
  {
    std::lock_guard guard(lock_);
    // A stop or failure may have come between enqueue and this step; the buffer is then dropped
    // without reaching the backend.
    if (!isActiveForLocked(generation)) return;
  }
  std::weak_ptr<AudioPlaybackControlLane> weak = weak_from_this();
  auto onFirst = [weak, generation](PlaybackRenderIdentity identity, std::uint64_t timestamp) {
    forwardFromBackend(weak, [generation, identity, timestamp](AudioPlaybackControlLane& owner) {
      owner.handleFirstSample(generation, identity, timestamp);
    });
  };
  auto onPlayedBack = [weak, generation, bufferID] {
    forwardFromBackend(
        weak, [generation, bufferID](AudioPlaybackControlLane& owner) { owner.handlePlayedBack(generation, bufferID); });
  };
  auto onRouteChanged = [weak, generation](PlaybackConfigurationChangeEvent event) {
    forwardFromBackend(weak, [generation, event](AudioPlaybackControlLane& owner) {
      owner.handleRouteChanged(generation, event);
    });
  };
  auto onProgress = [weak, generation](PlaybackRenderIdentity identity) {
    forwardFromBackend(
        weak, [generation, identity](AudioPlaybackControlLane& owner) { owner.handleRenderProgress(generation, identity); });
  };
  PlaybackScheduleOutcome outcome = AudioPlaybackBackendError{};
  // A thrown error is turned into the same kind of outcome as a returned one, so a single failure
  // path serves both.
  if (auto thrown = AudioSafety::perform([&] {
        outcome = backend_->schedule(ByteView(*pcm), beginsGeneration, generation.rawValue, onFirst, onPlayedBack,
                                     onRouteChanged, onProgress);
      })) {
    outcome = AudioPlaybackBackendError{0, *thrown, *thrown};
  }
  if (const auto* error = std::get_if<AudioPlaybackBackendError>(&outcome)) {
    // A graph its server ended is silent for good: its stop proves that, and it is retired, not quarantined.
    failGeneration(generation, "schedule_" + playbackLaneFailureDescription(*error), !error->graphEnded);
    return;
  }
  const auto identity = std::get<PlaybackRenderIdentity>(outcome);
  bool identityChanged = false;
  {
    std::lock_guard guard(lock_);
    // The lock was free during the backend call and stop can be called from another thread, so the
    // session may be gone by now.
    if (!isActiveForLocked(generation)) return;
    Session& session = *phase_.session;
    // The first buffer sets the identity and later ones must report the same. A different one
    // means the generation no longer renders as one piece, and it is failed with quarantine.
    if (!session.renderIdentity) {
      session.renderIdentity = identity;
    } else if (*session.renderIdentity != identity) {
      identityChanged = true;
    }
    // Kept outside the session because a route change may arrive after the drain, when only this
    // tells which graph the idle lane last used.
    if (!identityChanged) lastScheduledRenderIdentity_ = identity;
    // Silence is measured from the end of the schedule call, so a slow first schedule does not
    // count as a stall.
    if (beginsGeneration) session.lastProgressAt = clock_.uptime();
  }
  if (identityChanged) {
    failGeneration(generation, "render_identity_changed", true);
    return;
  }
  // Armed once per generation; the watchdog then rearms itself.
  if (beginsGeneration) armLivenessWatchdog(generation, kRenderStallTimeout);
}

void AudioPlaybackControlLane::handleRenderProgress(Generation generation, PlaybackRenderIdentity identity) {
  std::lock_guard guard(lock_);
  if (!isActiveForLocked(generation)) return;
  Session& session = *phase_.session;
  // Until an identity is recorded the optional is empty and equals none, so such early progress is
  // ignored too.
  if (session.renderIdentity != identity) return;
  session.lastProgressAt = clock_.uptime();
}

void AudioPlaybackControlLane::handleFirstSample(Generation generation, PlaybackRenderIdentity identity,
                                                 std::uint64_t timestamp) {
  FirstAudibleSampleCallback callback;
  std::optional<std::string> sampleReceiptID;
  {
    std::lock_guard guard(lock_);
    if (!isActiveForLocked(generation)) return;
    Session& session = *phase_.session;
    // Reported at most once per generation, and only for the recorded identity. The backend was
    // given the generation's raw value when scheduling, and the identity must carry the same value
    // as its epoch.
    if (!session.renderIdentity || *session.renderIdentity != identity || identity.renderEpoch != generation.rawValue ||
        session.firstSampleSeen) {
      return;
    }
    session.firstSampleSeen = true;
    session.lastProgressAt = clock_.uptime();
    callback = onFirstAudibleSample_;
    sampleReceiptID = session.sampleReceiptID;
  }
  if (callback) {
    schedule([callback = std::move(callback), generation, sampleReceiptID = std::move(sampleReceiptID), timestamp] {
      callback(generation, sampleReceiptID, timestamp);
    });
  }
}

// Takes a finished buffer off the books. When the last one goes, the generation has drained: the
// backend is stopped and the lane returns to idle, or becomes poisoned if that stop fails.
void AudioPlaybackControlLane::handlePlayedBack(Generation generation, std::uint64_t bufferID) {
  std::uint64_t stopID = 0;
  std::optional<std::string> sampleReceiptID;
  bool firstSampleSeen = false;
  {
    std::lock_guard guard(lock_);
    if (!isActiveForLocked(generation)) return;
    Session& session = *phase_.session;
    const auto found = session.pendingBufferBytes.find(bufferID);
    // A repeated callback finds no entry, so its bytes are not subtracted twice.
    if (found == session.pendingBufferBytes.end()) return;
    const std::size_t bytes = found->second;
    session.pendingBufferBytes.erase(found);
    session.queuedBytes = session.queuedBytes > bytes ? session.queuedBytes - bytes : 0;
    session.lastProgressAt = clock_.uptime();
    // With 640 and 320 bytes pending, the first callback leaves 320 and returns here; the second
    // empties the map and starts the drain. A producer that falls behind thus ends its generation,
    // and its next accepted buffer opens another.
    if (!session.pendingBufferBytes.empty()) return;
    sampleReceiptID = session.sampleReceiptID;
    firstSampleSeen = session.firstSampleSeen;
    // Entered before the backend is called: from here enqueue is refused, and a stop call joins as
    // a waiter instead of starting a second stop.
    stopID = enterStoppingLocked(generation, {});
  }

  const auto [stoppedAt, stopError] = backendStopQuarantiningOnFailure(generation);

  std::vector<StopCompletion> waiters;
  DrainedCallback drained;
  FailedCallback failed;
  std::uint64_t suspendSequence = 0;
  {
    std::lock_guard guard(lock_);
    if (!isStoppingWithLocked(stopID)) return;
    // Waiters that joined during the backend call must be taken out before the phase is replaced.
    waiters = std::move(phase_.waiters);
    if (stopError) {
      enterPoisonedLocked(generation.rawValue, *stopError);
    } else {
      phase_ = Phase{};
    }
    suspendSequence = ++idleSuspendSequence_;
    drained = onDrained_;
    failed = onFailed_;
  }
  const PlaybackMuteReceipt receipt{generation.rawValue, stoppedAt.value_or(0)};
  // Callers of stop that joined meanwhile get the result in place of the drained or failed
  // callback, so the end is reported one way only. Of stoppedAt and stopError exactly one is set,
  // which makes reading stopError valid when there is no time.
  if (!waiters.empty()) {
    answerWaiters(std::move(waiters), stoppedAt ? StopResult::mutedWith(receipt)
                                                : StopResult::failed(generation.rawValue, *stopError));
  } else if (stoppedAt) {
    if (drained) {
      schedule([drained = std::move(drained), generation, sampleReceiptID, firstSampleSeen, receipt] {
        drained(generation, sampleReceiptID, firstSampleSeen, receipt);
      });
    }
  } else if (failed) {
    // An error text of "busy" gives "natural_drain_stop_busy"; an empty one gives
    // "natural_drain_stop_unknown".
    const std::string reason = "natural_drain_stop_" + (stopError->empty() ? std::string("unknown") : *stopError);
    schedule([failed = std::move(failed), generation, sampleReceiptID, reason] {
      failed(generation, sampleReceiptID, reason, std::nullopt);
    });
  }
  if (stoppedAt) armIdleSuspend(suspendSequence);
}

// Ends an active generation on the queue in a fixed order: enter stopping, stop the backend,
// retire its graph, then report. Unlike a drain it always retires the graph, so later audio does
// not reuse it.
void AudioPlaybackControlLane::failGeneration(Generation generation, const std::string& reason,
                                              bool forceQuarantine) {
  std::uint64_t stopID = 0;
  std::optional<std::string> sampleReceiptID;
  {
    std::lock_guard guard(lock_);
    // The first failure wins. A second one for the same generation finds the lane already stopping
    // and returns without another report.
    if (!isActiveForLocked(generation)) return;
    sampleReceiptID = phase_.session->sampleReceiptID;
    stopID = enterStoppingLocked(generation, {});
  }

  const auto [stoppedAt, stopError] = backendStop();
  // Without a successful stop, silence is unproved, so the graph is quarantined whatever the
  // caller asked for.
  if (stopError) forceQuarantine = true;
  const PlaybackGraphRetirementResult retirement = backendRetire(forceQuarantine);
  std::optional<std::string> quarantineReason;
  if (retirement.quarantined) {
    quarantineReason = retirement.reason;
  } else {
    scheduleRetiredGraphReap();
  }

  std::vector<StopCompletion> waiters;
  FailedCallback failed;
  {
    std::lock_guard guard(lock_);
    // Noted even if the phase has moved on, so that a late route change does not retire the same
    // graph again.
    lastBackendRetiredGeneration_ = generation;
    if (!isStoppingWithLocked(stopID)) return;
    waiters = std::move(phase_.waiters);
    if (stopError || quarantineReason) {
      // The stop's error takes precedence over the quarantine reason; the text chosen is what
      // later stop calls are told.
      enterPoisonedLocked(generation.rawValue, stopError ? *stopError : quarantineReason ? *quarantineReason : reason);
    } else {
      phase_ = Phase{};
    }
    ++idleSuspendSequence_;
    failed = onFailed_;
  }
  std::optional<PlaybackMuteReceipt> receipt;
  // A failed generation can still have been muted properly; the receipt tells the failure callback
  // so.
  if (stoppedAt) receipt = PlaybackMuteReceipt{generation.rawValue, *stoppedAt};
  // As with a drain, waiting stop calls are answered instead of the failure callback. They learn
  // whether the output was muted, not why the generation failed.
  if (!waiters.empty()) {
    answerWaiters(std::move(waiters), receipt ? StopResult::mutedWith(*receipt)
                                              : StopResult::failed(generation.rawValue, *stopError));
  } else if (failed) {
    schedule([failed = std::move(failed), generation, sampleReceiptID, reason, receipt] {
      failed(generation, sampleReceiptID, reason, receipt);
    });
  }
}

// The backend may prove a quarantined graph silent after all; only then does the poison go.
void AudioPlaybackControlLane::handleLateMuteProof() {
  {
    std::lock_guard guard(lock_);
    if (phase_.kind != PhaseKind::poisoned) return;
  }
  std::optional<std::uint64_t> provenAt;
  // A throw counts as no proof and leaves the lane poisoned.
  if (AudioSafety::perform([&] { provenAt = backend_->liftQuarantineIfProven(); }) || !provenAt) return;
  std::uint64_t generation = 0;
  MuteProvenLateCallback callback;
  {
    std::lock_guard guard(lock_);
    // The lock was released for the backend call, so the poison is confirmed again before it is
    // lifted. The generation is read before the reset erases it.
    if (phase_.kind != PhaseKind::poisoned) return;
    generation = phase_.poisonGeneration;
    phase_ = Phase{};
    ++idleSuspendSequence_;
    callback = onMuteProvenLate_;
  }
  if (callback) {
    schedule([callback = std::move(callback), receipt = PlaybackMuteReceipt{generation, *provenAt}] {
      callback(receipt);
    });
  }
}

// Answers through the completion, never by return value. A poisoned lane fails at once, a stop
// under way is joined, and otherwise a new backend stop is queued.
void AudioPlaybackControlLane::stop(StopCompletion completion) {
  std::unique_lock guard(lock_);
  switch (phase_.kind) {
    case PhaseKind::poisoned: {
      // A poison reason of "route_lost" is reported as "poisoned_route_lost".
      auto result = StopResult::failed(phase_.poisonGeneration, "poisoned_" + phase_.poisonReason);
      guard.unlock();
      schedule([completion = std::move(completion), result = std::move(result)]() mutable { completion(result); });
      return;
    }
    case PhaseKind::stopping:
      // One backend stop answers all who wait for it.
      phase_.waiters.push_back(std::move(completion));
      return;
    case PhaseKind::active:
    // An idle lane also runs the backend stop, so the caller's receipt rests on an actual stop and
    // not on the phase alone.
    case PhaseKind::idle: {
      std::optional<Generation> generation;
      if (phase_.kind == PhaseKind::active) generation = phase_.session->generation;
      std::vector<StopCompletion> waiters;
      waiters.push_back(std::move(completion));
      // Entered on the caller's thread, ahead of the queued work: new audio is refused from this
      // moment, and buffers whose steps are still waiting are dropped when those steps run.
      const std::uint64_t stopID = enterStoppingLocked(generation, std::move(waiters));
      guard.unlock();
      postToQueue([stopID](AudioPlaybackControlLane& lane) { lane.performStop(stopID); });
      return;
    }
  }
}

void AudioPlaybackControlLane::performStop(std::uint64_t stopID) {
  std::uint64_t receiptGeneration = 0;
  std::optional<Generation> stoppingGeneration;
  {
    std::lock_guard guard(lock_);
    if (isStoppingWithLocked(stopID) && phase_.stopGeneration) {
      stoppingGeneration = phase_.stopGeneration;
      receiptGeneration = stoppingGeneration->rawValue;
    } else {
      // A stop from idle has no generation of its own, so its receipt names the latest number
      // handed out: after generations 1 to 3 have ended, it names 3.
      receiptGeneration = generationSequence_;
    }
  }
  const auto [stoppedAt, stopError] = backendStopQuarantiningOnFailure(stoppingGeneration);
  std::vector<StopCompletion> waiters;
  std::uint64_t suspendSequence = 0;
  {
    std::lock_guard guard(lock_);
    if (!isStoppingWithLocked(stopID)) return;
    waiters = std::move(phase_.waiters);
    if (stopError) {
      enterPoisonedLocked(receiptGeneration, *stopError);
    } else {
      phase_ = Phase{};
    }
    suspendSequence = ++idleSuspendSequence_;
  }
  if (waiters.empty()) return;
  answerWaiters(std::move(waiters), stoppedAt ? StopResult::mutedWith({receiptGeneration, *stoppedAt})
                                              : StopResult::failed(receiptGeneration, *stopError));
  // Only a proved stop leads towards suspension; after a failed one the lane is poisoned, not
  // idle.
  if (stoppedAt) armIdleSuspend(suspendSequence);
}

void AudioPlaybackControlLane::answerWaiters(std::vector<StopCompletion> waiters, const StopResult& result) {
  for (auto& waiter : waiters) {
    // Each job gets its own copy of the result, so the waiters may run at different times.
    schedule([waiter = std::move(waiter), result]() mutable { waiter(result); });
  }
}

// Handles an output change in two situations: it fails an active generation that the change
// affects, or retires the graph that an idle lane still keeps from its last generation. Events
// from older graphs are ignored.
void AudioPlaybackControlLane::handleRouteChanged(Generation expected, const PlaybackConfigurationChangeEvent& event) {
  using Disposition = PlaybackConfigurationChangeDisposition;
  const Disposition disposition =
      PlaybackConfigurationChangePolicy::disposition(event.baseline, event.current, event.graphIsRunning);
  // The caller must hold the lock.
  auto relevantLocked = [&] {
    if (event.identity.renderEpoch != expected.rawValue) return false;
    if (phase_.kind == PhaseKind::active) {
      return phase_.session->generation == expected && phase_.session->renderIdentity == event.identity;
    }
    return isIdleRouteLocked(expected, event.identity);
  };
  {
    std::lock_guard guard(lock_);
    if (!relevantLocked()) return;
  }
  bool committed = false;
  (void)AudioSafety::perform([&] { committed = backend_->commitConfigurationChange(event); });
  // A change the backend declines or throws on has no effect on the lane.
  if (!committed) return;

  bool failActive = false;
  bool retireIdle = false;
  {
    std::lock_guard guard(lock_);
    // Checked anew because the generation may have ended during the commit. A change local to the
    // graph lets active playback go on, while an idle graph is retired only for a changed route.
    if (isActiveForLocked(expected) && phase_.session->renderIdentity == event.identity &&
        disposition != Disposition::graphLocal) {
      failActive = true;
    } else if (phase_.kind == PhaseKind::idle && isIdleRouteLocked(expected, event.identity) &&
               disposition == Disposition::routeChanged) {
      retireIdle = true;
    }
  }
  if (failActive) {
    failGeneration(expected, disposition == Disposition::routeChanged ? "route_changed" : "engine_stopped", false);
    return;
  }
  if (!retireIdle) return;
  // Quarantine is not requested, but the backend may still answer with it.
  const PlaybackGraphRetirementResult retirement = backendRetire(false);
  {
    std::lock_guard guard(lock_);
    lastBackendRetiredGeneration_ = expected;
    if (retirement.quarantined) {
      // A generation opened meanwhile is not dropped here: its schedule meets the poisoned backend (or its
      // stalled render) and fails with a terminal of its own.
      if (phase_.kind == PhaseKind::idle) enterPoisonedLocked(expected.rawValue, retirement.reason);
      ++idleSuspendSequence_;
    }
  }
  if (!retirement.quarantined) scheduleRetiredGraphReap();
}

// Tells whether the idle backend still holds the graph of the expected generation: no newer number
// was handed out, the identity is the last one scheduled, and that generation's graph is not yet
// retired. The caller holds the lock.
bool AudioPlaybackControlLane::isIdleRouteLocked(Generation expected, const PlaybackRenderIdentity& identity) const {
  return phase_.kind == PhaseKind::idle && generationSequence_ == expected.rawValue &&
         lastScheduledRenderIdentity_ == identity &&
         (!lastBackendRetiredGeneration_ || *lastBackendRetiredGeneration_ != expected);
}

// Reduces the backend's stop to either a time or an error text, never both and never neither;
// callers rely on this when they read one after finding the other empty.
AudioPlaybackControlLane::BackendStopAttempt AudioPlaybackControlLane::backendStop() {
  PlaybackStopOutcome outcome = std::uint64_t{0};
  if (auto thrown = AudioSafety::perform([&] { outcome = backend_->stop(); })) {
    outcome = AudioPlaybackBackendError{0, *thrown, *thrown};
  }
  if (const auto* at = std::get_if<std::uint64_t>(&outcome)) return {*at, std::nullopt};
  return {std::nullopt, std::get<AudioPlaybackBackendError>(outcome).localizedDescription};
}

AudioPlaybackControlLane::BackendStopAttempt AudioPlaybackControlLane::backendStopQuarantiningOnFailure(
    std::optional<Generation> retiredGeneration) {
  BackendStopAttempt attempt = backendStop();
  if (!attempt.error) return attempt;
  (void)backendRetire(true);
  // A stop from idle passes no generation, and the earlier record is then left as it is.
  if (retiredGeneration) {
    std::lock_guard guard(lock_);
    lastBackendRetiredGeneration_ = retiredGeneration;
  }
  return attempt;
}

PlaybackGraphRetirementResult AudioPlaybackControlLane::backendRetire(bool quarantine) {
  PlaybackGraphRetirementResult result;
  if (auto thrown = AudioSafety::perform([&] { result = backend_->retire(quarantine); })) {
    // If retiring throws, the state of the graph is unknown, so it is treated as quarantined.
    result = PlaybackGraphRetirementResult::quarantine(*thrown);
  }
  return result;
}

// Watches the whole generation, not only its first sample: a device that takes its time to start (a resuming
// sink) keeps answering and is not stalled, while an output that froze after speech began is. The mute of a
// stalled generation is still proved by its stop; only an unproved stop quarantines the graph.
void AudioPlaybackControlLane::armLivenessWatchdog(Generation generation, std::chrono::nanoseconds delay) {
  auto timer = clock_.scheduleAfter(delay, queue_, [weak = weak_from_this(), generation] {
    auto lane = weak.lock();
    if (!lane) return;
    std::chrono::nanoseconds quietFor{0};
    {
      std::lock_guard guard(lane->lock_);
      if (!lane->isActiveForLocked(generation)) return;
      const Session& session = *lane->phase_.session;
      if (session.pendingBufferBytes.empty()) return;
      // Progress only updates a timestamp; the timer works out the silence when it fires. This
      // spares cancelling and rearming it on each progress callback.
      quietFor = lane->clock_.uptime() - session.lastProgressAt;
    }
    if (quietFor < kRenderStallTimeout) {
      // Rearmed for the rest of the allowance only. Were the timeout 5 s and the last progress 2 s
      // old, the next check would come in 3 s.
      lane->armLivenessWatchdog(generation, kRenderStallTimeout - quietFor);
      return;
    }
    lane->failGeneration(generation, "render_stalled", false);
  });
  keepTimer(std::move(timer));
}

void AudioPlaybackControlLane::armIdleSuspend(std::uint64_t expected) {
  auto timer = clock_.scheduleAfter(kIdleSuspendDelay, queue_, [weak = weak_from_this(), expected] {
    auto lane = weak.lock();
    if (!lane) return;
    {
      std::lock_guard guard(lane->lock_);
      // Being idle is not enough, since the lane may have played and drained again meanwhile. A
      // timer armed with 7 does nothing once an accepted buffer has moved the number to 8; the
      // later drain arms its own.
      if (lane->phase_.kind != PhaseKind::idle || lane->idleSuspendSequence_ != expected) return;
    }
    (void)AudioSafety::perform([&] { lane->backend_->suspendWhileIdle(); });
  });
  keepTimer(std::move(timer));
}

void AudioPlaybackControlLane::scheduleRetiredGraphReap() {
  // Retired graphs are reaped after a delay, on the same queue as the other backend work, and only
  // if the lane still exists.
  auto timer = clock_.scheduleAfter(kRetiredGraphReapDelay, queue_, [weak = weak_from_this()] {
    if (auto lane = weak.lock()) (void)AudioSafety::perform([&] { lane->backend_->reapRetiredGraphs(); });
  });
  keepTimer(std::move(timer));
}

}  // namespace roridud
