// The voice engine as the system's one speech player: admission of chunks onto the playback lane, chunks held
// behind a physical capture stop and replayed (or refused) when it ends, the physical stop of playback with its
// mute receipt, and the lane's terminals turned into the engine's callbacks exactly once, on main.
#include <set>
#include <utility>

#include "audio/VoiceEngine.hpp"
#include "base/async/Clock.hpp"
#include "foundation/Log.hpp"
#include "gateway/RuntimeTrace.hpp"

namespace roridud {

// Needs the engine to be owned by a shared_ptr already, since the callbacks take weak_from_this.
// Without a backend or a queue no lane is made; enqueuePlaybackNow then refuses chunks,
// stopPlayback completes at once and playbackIdle looks at the engine's own flags alone.
void VoiceEngine::wirePlayback() {
  if (!options_.playbackBackend || options_.playbackLaneQueue == nullptr) return;
  Executor& main = environment_.main;
  playbackControl_ =
      AudioPlaybackControlLane::make(options_.playbackBackend, options_.playbackHighWaterBytes,
                                     *options_.playbackLaneQueue, environment_.clock,
                                     [&main](Job job) { main.post(std::move(job)); });
  // The engine holds the lane and the lane holds these callbacks, so a strong reference here would
  // keep both alive in a cycle.
  std::weak_ptr<VoiceEngine> weak = weak_from_this();
  playbackControl_->setOnFirstAudibleSample(
      [weak](AudioPlaybackControlLane::Generation generation, std::optional<std::string> id, std::uint64_t at) {
        if (auto engine = weak.lock()) engine->acceptPlaybackFirstSample(generation, std::move(id), at);
      });
  playbackControl_->setOnDrained([weak](AudioPlaybackControlLane::Generation generation,
                                        std::optional<std::string> id, bool audible, PlaybackMuteReceipt receipt) {
    if (auto engine = weak.lock()) engine->acceptPlaybackDrain(generation, std::move(id), audible, receipt);
  });
  playbackControl_->setOnFailed([weak](AudioPlaybackControlLane::Generation generation,
                                       std::optional<std::string> id, std::string reason,
                                       std::optional<PlaybackMuteReceipt> receipt) {
    if (auto engine = weak.lock()) engine->acceptPlaybackFailure(generation, std::move(id), reason, receipt);
  });
  playbackControl_->setOnMuteProvenLate([weak](PlaybackMuteReceipt receipt) {
    if (auto engine = weak.lock()) engine->acceptLateMuteProof(receipt);
  });
  // The capture side reads the playback lane itself (made before any capture can start).
  options_.playbackLane.isIdle = [lane = playbackControl_] { return lane->isIdle(); };
  options_.playbackLane.isPoisoned = [lane = playbackControl_] { return lane->isPoisoned(); };
}

bool VoiceEngine::play(Bytes pcm16, std::optional<std::string> correlationID,
                       std::optional<std::string> sampleReceiptID) {
  return playChunk(std::move(pcm16), std::move(correlationID), std::move(sampleReceiptID), std::nullopt);
}

// Chooses a route under the lock, then logs, posts or enqueues after releasing it. A
// deferredFlushID marks a chunk replayed by flushDeferredPlaybackAfterCaptureStop; other callers
// pass nullopt. True means the chunk was queued or held, not that it has been heard.
bool VoiceEngine::playChunk(Bytes pcm16, std::optional<std::string> correlationID,
                            std::optional<std::string> sampleReceiptID, std::optional<std::uint64_t> deferredFlushID) {
  // A PCM16 sample takes two bytes, so an odd length would end in half a sample.
  if (pcm16.empty() || pcm16.size() % 2 != 0) {
    Log::write("TTS 播放被拒：PCM16 为空或字节未对齐");
    return false;
  }
  enum class Route : std::uint8_t { staleFlush, playNow, boundaryUnsigned, deferred, overrun };
  Route route = Route::playNow;
  bool captureHeld = false;
  std::size_t overrunBytes = 0;
  {
    std::lock_guard guard(lock_);
    // A replay is valid only for the flush that is current. Flush 3 is turned away once the
    // current ID is 4, or once stopPlayback has cleared it.
    if (deferredFlushID && (!deferredPlaybackFlushPending_ || deferredPlaybackFlushID_ != deferredFlushID)) {
      // With no capture stop in flight, a chunk may go on to the lane if it is part of the replay
      // or if no replay is pending. A fresh chunk that arrives during a replay falls through to
      // the branches below, so it cannot overtake older held audio.
      route = Route::staleFlush;
    } else if (!physicalCaptureStopInFlight_ && (deferredFlushID || !deferredPlaybackFlushPending_)) {
      captureHeld = physicalCaptureManagedByControlLane_ || physicalCaptureStartToken_.has_value();
    } else if (playbackStopping_ || playbackMuteUnproven_ || playbackTerminalPendingGeneration_) {
      // Holding a chunk makes sense only when the output's own state is settled. While a playback
      // stop, an unproven mute or an unpublished terminal is outstanding, the chunk is refused
      // instead.
      route = Route::boundaryUnsigned;
    } else if (options_.playbackHighWaterBytes >= deferredPlaybackBytes_ &&
               options_.playbackHighWaterBytes - deferredPlaybackBytes_ >= pcm16.size()) {
      // The test above subtracts rather than adds, so it cannot wrap around, and its first half
      // keeps the subtraction from going below zero. With a limit of 1000 and 900 bytes held, a
      // chunk of 100 fits, while one of 102 is an overrun that reports 900.
      deferredPlaybackBytes_ += pcm16.size();
      deferredPlaybackUntilCaptureStop_.push_back(
          DeferredPlaybackChunk{std::move(pcm16), std::move(correlationID), std::move(sampleReceiptID)});
      route = Route::deferred;
    } else {
      route = Route::overrun;
      overrunBytes = deferredPlaybackBytes_;
    }
  }
  switch (route) {
    case Route::staleFlush:
      Log::write("TTS 延迟 flush 被拒：代际已失效");
      return false;
    case Route::boundaryUnsigned:
      Log::write("TTS 延迟播放被拒：输出边界尚未签收");
      return false;
    case Route::deferred:
      return true;
    case Route::overrun:
      Log::write("TTS 停录栅栏队列达到 high-water，拒绝继续隐藏排队");
      postToMain([overrunBytes](VoiceEngine& engine) {
        if (engine.onPlaybackOverrun) engine.onPlaybackOverrun(overrunBytes);
      });
      return false;
    case Route::playNow:
      break;
  }
  // Speech must not start while a physical capture still holds the audio path, even when no stop
  // is in flight to wait behind.
  if (captureHeld || !laneIsIdle()) {
    Log::write("TTS 播放被拒：直采物理图仍活跃且没有停录回执栅栏");
    return false;
  }
  return enqueuePlaybackNow(std::move(pcm16), std::move(correlationID), std::move(sampleReceiptID));
}

// Hands one chunk to the lane or holds it behind a generation that ran dry. The lane is called
// under lock_, so a first-sample or drain callback, which takes the same lock, finds the
// generation already recorded below.
bool VoiceEngine::enqueuePlaybackNow(Bytes pcm16, std::optional<std::string> correlationID,
                                     std::optional<std::string> sampleReceiptID) {
  using FailureKind = AudioPlaybackControlLane::EnqueueFailure::Kind;
  if (!playbackControl_) return false;
  std::optional<AudioPlaybackControlLane::EnqueueResult> result;
  const char* refusal = nullptr;
  bool held = false;
  std::optional<std::size_t> heldOverrun;
  {
    std::lock_guard guard(lock_);
    // Bundled first so that holdAcrossUnderrunLocked can take the whole chunk; it moves from it
    // only when it accepts.
    DeferredPlaybackChunk chunk{std::move(pcm16), std::move(correlationID), std::move(sampleReceiptID)};
    if (playbackStopping_ || playbackMuteUnproven_) {
      refusal = "TTS 播放被拒：物理输出静音权限尚未得到证明";
    } else if (!heldAcrossUnderrun_.empty()) {
      // Behind what is already held, so the utterance keeps its order.
      held = holdAcrossUnderrunLocked(chunk, heldOverrun);
      // A refused hold without an overrun count means the chunk belongs to a different utterance
      // than the held ones.
      if (!held && !heldOverrun) refusal = "TTS 播放被拒：上一物理 generation 的 terminal 尚未发布";
    } else if (playbackTerminalPendingGeneration_) {
      refusal = "TTS 播放被拒：上一物理 generation 的 terminal 尚未发布";
    } else {
      // Copies, not moves: if the lane answers stopInProgress, the chunk must still be whole to be
      // held.
      pcm16 = chunk.pcm16;
      correlationID = chunk.correlationID;
      sampleReceiptID = chunk.sampleReceiptID;
      result = playbackControl_->enqueue(std::move(pcm16), correlationID, sampleReceiptID);
      const auto* failure = std::get_if<AudioPlaybackControlLane::EnqueueFailure>(&*result);
      // The lane is proving the end of a generation that ran dry; if it is this utterance's, the chunk continues
      // the utterance once that end is published instead of cutting it off.
      if (failure != nullptr && failure->kind == AudioPlaybackControlLane::EnqueueFailure::Kind::stopInProgress &&
          holdAcrossUnderrunLocked(chunk, heldOverrun)) {
        held = true;
      }
      if (const auto* receipt = std::get_if<AudioPlaybackControlLane::EnqueueReceipt>(&*result)) {
        notePlaybackScheduledLocked(receipt->beganGeneration);
        // Only the chunk that opens a generation sets its IDs and arms the first-sample report.
        // Later chunks of that generation update just the generation and byte count below.
        if (receipt->beganGeneration) {
          awaitingFirstSample_ = true;
          playbackCorrelationID_ = correlationID;
          // The correlation ID stands in when there is no sample receipt ID.
          // holdAcrossUnderrunLocked applies the same fallback, so the two can be compared.
          playbackSampleReceiptID_ = sampleReceiptID ? sampleReceiptID : correlationID;
        }
        playbackControlGeneration_ = receipt->generation;
        scheduledBytes_ = receipt->queuedBytes;
      }
    }
  }
  // A held chunk counts as accepted; it goes out later through replayHeldAcrossUnderrun.
  if (held) return true;
  if (heldOverrun) {
    Log::write("TTS 欠载续播队列达到 high-water，拒绝继续隐藏排队");
    postToMain([queued = *heldOverrun](VoiceEngine& engine) {
      if (engine.onPlaybackOverrun) engine.onPlaybackOverrun(queued);
    });
    return false;
  }
  if (refusal != nullptr) {
    Log::write(refusal);
    return false;
  }
  if (const auto* receipt = std::get_if<AudioPlaybackControlLane::EnqueueReceipt>(&*result)) {
    // Marked once per generation, on the chunk that began it, and after the lock is released.
    if (receipt->beganGeneration && environment_.trace != nullptr) {
      environment_.trace->mark(RuntimeTraceStage::ttsFirstByte, correlationID, nowNanoseconds());
    }
    return true;
  }
  const auto failure = std::get<AudioPlaybackControlLane::EnqueueFailure>(*result);
  const std::size_t queued = playbackControl_->activeQueuedBytes();
  switch (failure.kind) {
    case FailureKind::invalidPCM:
      Log::write("TTS 播放被拒：PCM16 为空或字节未对齐");
      break;
    case FailureKind::stopInProgress:
      Log::write("TTS 播放被拒：物理输出停止边界尚未签收");
      break;
    case FailureKind::poisoned: {
      std::lock_guard guard(lock_);
      // Remembering the isolation makes later chunks fail at the first check above without asking
      // the lane. acceptLateMuteProof lifts it again.
      playbackMuteUnproven_ = true;
    }
      Log::write("TTS 播放被拒：输出 lane 已因未证明静音而隔离");
      break;
    case FailureKind::sampleReceiptMismatch:
      Log::write("TTS 播放被拒：同一物理 generation 的 sample receipt 发生变化");
      break;
    case FailureKind::highWater:
      Log::write("TTS 播放队列达到 high-water，拒绝继续隐藏排队");
      postToMain([queued](VoiceEngine& engine) {
        if (engine.onPlaybackOverrun) engine.onPlaybackOverrun(queued);
      });
      break;
  }
  return false;
}

// Caller holds lock_. A false result has two meanings: with overrun set, the queue is full; with
// it empty, the chunk does not continue the utterance that ran dry. The chunk is left untouched in
// both cases.
bool VoiceEngine::holdAcrossUnderrunLocked(DeferredPlaybackChunk& chunk, std::optional<std::size_t>& overrun) {
  const auto& effectiveID = chunk.sampleReceiptID ? chunk.sampleReceiptID : chunk.correlationID;
  if (heldAcrossUnderrun_.empty()) {
    // Only a generation ending on its own (not a requested stop) whose utterance this chunk continues.
    if (playbackStopping_ || !playbackControlGeneration_ || !playbackSampleReceiptID_ ||
        effectiveID != playbackSampleReceiptID_) {
      return false;
    }
    // Saved separately because the drain clears playbackSampleReceiptID_ while chunks are still
    // held, and later chunks must be compared with something.
    underrunReceiptID_ = playbackSampleReceiptID_;
  } else if (effectiveID != underrunReceiptID_) {
    return false;
  }
  if (heldAcrossUnderrunBytes_ > options_.playbackHighWaterBytes ||
      options_.playbackHighWaterBytes - heldAcrossUnderrunBytes_ < chunk.pcm16.size()) {
    overrun = heldAcrossUnderrunBytes_;
    return false;
  }
  heldAcrossUnderrunBytes_ += chunk.pcm16.size();
  heldAcrossUnderrun_.push_back(std::move(chunk));
  return true;
}

// Runs on main after the drained callback and sends the held chunks on in order. At the first
// refusal it stops and reports that chunk and the rest as stalled, so no later part of the
// utterance plays after a gap.
void VoiceEngine::replayHeldAcrossUnderrun() {
  std::vector<DeferredPlaybackChunk> held;
  {
    std::lock_guard guard(lock_);
    // The list must be empty before the replay starts: enqueuePlaybackNow appends to a non-empty
    // list, so the chunks would be queued behind themselves instead of played.
    held.swap(heldAcrossUnderrun_);
    heldAcrossUnderrunBytes_ = 0;
    underrunReceiptID_.reset();
  }
  for (std::size_t index = 0; index < held.size(); ++index) {
    auto& chunk = held[index];
    // Only the audio is moved. The IDs are copied because failDeferredPlayback still needs them if
    // this chunk is refused.
    if (playChunk(std::move(chunk.pcm16), chunk.correlationID, chunk.sampleReceiptID, std::nullopt)) continue;
    failDeferredPlayback(std::vector<DeferredPlaybackChunk>(held.begin() + static_cast<std::ptrdiff_t>(index),
                                                            held.end()),
                         "underrun_continuation_rejected");
    return;
  }
}

void VoiceEngine::dropHeldAcrossUnderrunLocked() {
  heldAcrossUnderrun_.clear();
  heldAcrossUnderrunBytes_ = 0;
  underrunReceiptID_.reset();
}

// Caller holds lock_. With the generation empty, late first-sample, drain and failure callbacks
// for it no longer match and are dropped.
void VoiceEngine::clearPlaybackGenerationLocked() {
  awaitingFirstSample_ = false;
  playbackControlGeneration_.reset();
  scheduled_ = 0;
  scheduledBytes_ = 0;
  playbackCorrelationID_.reset();
  playbackSampleReceiptID_.reset();
}

// Forgets all queued, held and pending speech before asking the lane to stop. The completion gets
// a mute receipt when silence is proven and nullopt when it is not; it is not called if the engine
// is gone by then.
void VoiceEngine::stopPlayback(std::function<void(std::optional<PlaybackMuteReceipt>)> completion) {
  {
    std::lock_guard guard(lock_);
    ++playbackSchedulingGeneration_;
    clearPlaybackGenerationLocked();
    // A terminal already posted to main finds no matching generation in publishPlaybackTerminal
    // and skips its callbacks, so a stopped utterance is not also reported as drained or stalled.
    playbackTerminalPendingGeneration_.reset();
    deferredPlaybackUntilCaptureStop_.clear();
    deferredPlaybackBytes_ = 0;
    deferredPlaybackFlushPending_ = false;
    deferredPlaybackFlushID_.reset();
    dropHeldAcrossUnderrunLocked();
    // Set before the lane is asked, so a chunk arriving while the stop runs is refused by
    // enqueuePlaybackNow.
    playbackStopping_ = true;
    revokeCaptureAuthorizationsLocked();
  }
  if (!playbackControl_) {
    // Nothing was ever played: the output is silent by construction.
    noteAssistantPlaybackMuted(nowNanoseconds());
    if (completion) completion(PlaybackMuteReceipt{0, nowNanoseconds()});
    return;
  }
  playbackControl_->stop([weak = weak_from_this(), completion = std::move(completion)](
                             AudioPlaybackControlLane::StopResult result) mutable {
    auto engine = weak.lock();
    if (!engine) return;
    if (!result.muted) {
      engine->noteAssistantPlaybackMuteUnproven();
      Log::write("停止播放器失败且未签发 mute receipt（" + result.reason + "）");
      if (completion) completion(std::nullopt);
      return;
    }
    engine->noteAssistantPlaybackMuted(result.receipt.mutedAtNanoseconds);
    if (completion) completion(result.receipt);
  });
}

// Idle means more than a quiet lane: speech held for later, an unpublished terminal or an unproven
// mute also counts as busy. The lane is asked last, outside the lock.
bool VoiceEngine::playbackIdle() const {
  {
    std::lock_guard guard(lock_);
    if (playbackStopping_ || playbackMuteUnproven_ || playbackTerminalPendingGeneration_ ||
        deferredPlaybackFlushPending_ || deferredPlaybackFlushID_ || !deferredPlaybackUntilCaptureStop_.empty() ||
        !heldAcrossUnderrun_.empty()) {
      return false;
    }
  }
  return !playbackControl_ || playbackControl_->isIdle();
}

PCMPlaying::CurrentPlayback VoiceEngine::currentPlayback() const {
  std::lock_guard guard(lock_);
  CurrentPlayback current{playbackSampleReceiptID_, std::nullopt};
  if (playbackControlGeneration_) current.generation = playbackControlGeneration_->rawValue;
  return current;
}

void VoiceEngine::acceptPlaybackFirstSample(AudioPlaybackControlLane::Generation generation,
                                            std::optional<std::string> sampleReceiptID, std::uint64_t timestamp) {
  std::optional<std::string> correlationID;
  {
    std::lock_guard guard(lock_);
    // Drops a report from an older generation, one that comes after the terminal, and a repeat for
    // the same generation.
    if (playbackControlGeneration_ != generation || playbackTerminalPendingGeneration_ || !awaitingFirstSample_) {
      return;
    }
    awaitingFirstSample_ = false;
    correlationID = playbackCorrelationID_;
  }
  if (environment_.trace != nullptr) environment_.trace->mark(RuntimeTraceStage::ttsFirstSample, correlationID, timestamp);
  if (onFirstPlaybackSample) onFirstPlaybackSample(std::move(sampleReceiptID), timestamp);
}

// Accepts a drain only if both the generation and its mute receipt match the one on record. The
// work is split in two: the state changes here, and the callbacks follow on main.
void VoiceEngine::acceptPlaybackDrain(AudioPlaybackControlLane::Generation generation,
                                      std::optional<std::string> sampleReceiptID, bool renderedAudibleSample,
                                      PlaybackMuteReceipt muteReceipt) {
  {
    std::lock_guard guard(lock_);
    if (playbackControlGeneration_ != generation || muteReceipt.playbackGeneration != generation.rawValue) return;
    // The authorization time only moves forward: with 900 stored, a receipt muted at 700 leaves
    // 900 in place.
    latestPlaybackMuteAuthorizationNanoseconds_ =
        std::max(latestPlaybackMuteAuthorizationNanoseconds_.value_or(0), muteReceipt.mutedAtNanoseconds);
    clearPlaybackGenerationLocked();
    // Until the terminal is published, new speech is refused or, if it continues held speech,
    // queued behind it. That keeps a new generation from starting before listeners hear that the
    // old one ended.
    playbackTerminalPendingGeneration_ = generation.rawValue;
  }
  publishPlaybackTerminal(generation.rawValue, [this, sampleReceiptID = std::move(sampleReceiptID),
                                                renderedAudibleSample] {
    // The order matters: capture is authorized again, listeners hear of the drain, and only then
    // does held speech open a new generation.
    renewCaptureRuntimeAuthorizationAfterMute();
    if (onPlaybackDrained) onPlaybackDrained(sampleReceiptID, renderedAudibleSample);
    replayHeldAcrossUnderrun();
  });
}

// Like a drain, but the mute proof may be missing or belong to another generation. The output then
// counts as unproven, capture authorization is not renewed, and new speech is refused.
void VoiceEngine::acceptPlaybackFailure(AudioPlaybackControlLane::Generation generation,
                                        std::optional<std::string> sampleReceiptID, const std::string& reason,
                                        std::optional<PlaybackMuteReceipt> muteReceipt) {
  std::uint64_t epoch = 0;
  bool proven = false;
  {
    std::lock_guard guard(lock_);
    if (playbackControlGeneration_ != generation) return;
    proven = muteReceipt && muteReceipt->playbackGeneration == generation.rawValue;
    if (proven) {
      latestPlaybackMuteAuthorizationNanoseconds_ =
          std::max(latestPlaybackMuteAuthorizationNanoseconds_.value_or(0), muteReceipt->mutedAtNanoseconds);
    }
    // Read under the lock at the moment of failure, so the stall receipt names this epoch even if
    // another begins before main runs the report.
    epoch = playbackEpoch_;
    clearPlaybackGenerationLocked();
    // The failed generation's stall report below speaks for the chunks that were to continue it.
    dropHeldAcrossUnderrunLocked();
    playbackTerminalPendingGeneration_ = generation.rawValue;
    if (!proven) playbackMuteUnproven_ = true;
  }
  Log::write("播放控制 lane 终态失败（" + reason + "）");
  publishPlaybackTerminal(generation.rawValue, [this, proven, epoch, generation,
                                                sampleReceiptID = std::move(sampleReceiptID)] {
    if (proven) renewCaptureRuntimeAuthorizationAfterMute();
    if (sampleReceiptID) reportPlaybackStall(PlaybackStallReceipt{*sampleReceiptID, epoch, generation.rawValue});
  });
}

// The output that could not be proven silent was proven so later (its frozen server died): speech and the
// microphone may start again, though only audio recorded after that proof is ever delivered.
void VoiceEngine::acceptLateMuteProof(PlaybackMuteReceipt receipt) {
  {
    std::lock_guard guard(lock_);
    latestPlaybackMuteAuthorizationNanoseconds_ =
        std::max(latestPlaybackMuteAuthorizationNanoseconds_.value_or(0), receipt.mutedAtNanoseconds);
    // This flag makes playChunk and enqueuePlaybackNow turn speech away, so it must be cleared
    // before listeners or callers try again.
    playbackMuteUnproven_ = false;
  }
  Log::write("输出静音已在事后得到证明；语音播放与麦克风恢复");
  renewCaptureRuntimeAuthorizationAfterMute();
}

// Runs the body at most once per pending terminal. The generation is compared and cleared in one
// locked step, so a repeated publish, or one overtaken by stopPlayback, returns without calling
// anything.
void VoiceEngine::publishPlaybackTerminal(std::uint64_t generation, std::function<void()> body) {
  auto publish = [generation, body = std::move(body)](VoiceEngine& engine) {
    {
      std::lock_guard guard(engine.lock_);
      if (engine.playbackTerminalPendingGeneration_ != generation) return;
      engine.playbackTerminalPendingGeneration_.reset();
    }
    // Called with the lock released, because the drain's body takes lock_ again when it replays
    // held speech.
    body();
  };
  // Already on main, the terminal is published before the caller returns; from other threads it is
  // posted.
  if (environment_.main.isCurrent()) {
    publish(*this);
  } else {
    postToMain(std::move(publish));
  }
}

void VoiceEngine::reportPlaybackStall(const PlaybackStallReceipt& receipt) {
  if (onPlaybackRenderStalled) onPlaybackRenderStalled(receipt);
  if (onAudioGraphStalled) onAudioGraphStalled(receipt);
}

// Reports each affected utterance once, however many chunks it had: chunks with receipt IDs a, a
// and b give two stall reports. Chunks without a receipt ID are passed over, and if none has one,
// nothing is logged or reported.
void VoiceEngine::failDeferredPlayback(const std::vector<DeferredPlaybackChunk>& chunks, const std::string& reason) {
  std::uint64_t epoch = 0;
  std::uint64_t engineGeneration = 0;
  {
    std::lock_guard guard(lock_);
    epoch = playbackEpoch_;
    engineGeneration = playbackSchedulingGeneration_;
  }
  std::set<std::string> receipts;
  for (const auto& chunk : chunks) {
    if (chunk.sampleReceiptID && !chunk.sampleReceiptID->empty()) receipts.insert(*chunk.sampleReceiptID);
  }
  if (receipts.empty()) return;
  Log::write("停录栅栏后的 TTS 无法播放（" + reason + "）");
  for (const auto& id : receipts) reportPlaybackStall(PlaybackStallReceipt{id, epoch, engineGeneration});
}

// Replays speech held behind a capture stop, batch by batch, until a pass finds nothing left.
// Chunks arriving meanwhile still join the deferred list, because the flush is pending, and the
// next pass picks them up in order.
void VoiceEngine::flushDeferredPlaybackAfterCaptureStop(std::uint64_t id) {
  for (;;) {
    std::vector<DeferredPlaybackChunk> batch;
    {
      std::lock_guard guard(lock_);
      if (!deferredPlaybackFlushPending_ || deferredPlaybackFlushID_ != id) return;
      // A new capture stop took over: its end arms the next replay of what is held.
      if (physicalCaptureStopInFlight_) return;
      batch.swap(deferredPlaybackUntilCaptureStop_);
      deferredPlaybackBytes_ = 0;
      // The empty check and the end of the flush share one lock, so no chunk can slip into the
      // list between them and be stranded there. After this, new chunks go straight to the lane.
      if (batch.empty()) {
        deferredPlaybackFlushPending_ = false;
        deferredPlaybackFlushID_.reset();
        return;
      }
    }
    for (std::size_t index = 0; index < batch.size(); ++index) {
      auto& chunk = batch[index];
      // Passing the flush ID lets the chunk through while fresh ones wait. If stopPlayback cancels
      // the flush midway, the next chunk is refused as stale.
      if (playChunk(chunk.pcm16, chunk.correlationID, chunk.sampleReceiptID, id)) continue;
      failDeferredPlayback(std::vector<DeferredPlaybackChunk>(batch.begin() + static_cast<std::ptrdiff_t>(index),
                                                              batch.end()),
                           "post_capture_stop_enqueue_rejected");
      std::lock_guard guard(lock_);
      // The stall callbacks ran without the lock and may have stopped playback or led to a newer
      // flush, so the state is cleared only if this flush is still the current one.
      if (deferredPlaybackFlushPending_ && deferredPlaybackFlushID_ == id) {
        deferredPlaybackUntilCaptureStop_.clear();
        deferredPlaybackBytes_ = 0;
        deferredPlaybackFlushPending_ = false;
        deferredPlaybackFlushID_.reset();
      }
      return;
    }
  }
}

}  // namespace roridud
