/*
 * Takes queued announcements one at a time from admission to a proven playout. startNextIfNeeded
 * picks an entry, resolves its render spec, opens its ledger attempt and makes it active_;
 * rendered PCM then goes to the player, or into a buffer while a lead-in plays. The renderer's end
 * and the player's first-sample and drain receipts can arrive in different orders and meet in
 * finishIfReady, which publishes the outcome and starts the next entry. Sequences and sample
 * receipt IDs tie callbacks to their attempt, so late ones are ignored. Acceptance is checked
 * again between steps, because policy, lease or permit may change meanwhile.
 */
#include <string>
#include <utility>

#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "foundation/Log.hpp"
#include "foundation/SpeechRenderAttemptIdentity.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "speechout/SpeechCoordinator.hpp"

namespace roridud {

// ---- Decisions ----

bool SpeechCoordinator::acceptsProjection(const Queued& entry,
                                          const std::optional<ResolvedVoiceSnapshot>& selectedVoice) const {
  const SpeechAnnouncement& announcement = entry.announcement;
  if (!gate_.accepts(entry.audioAuthorization, announcement.turnVoiceAudioPermit.get())) return false;
  if (announcement.responseProjectionLease && !announcement.responseProjectionLease->isActive()) return false;
  // Before a voice has been resolved the caller passes none, and the announcement's own snapshot,
  // possibly empty, is judged instead. Once the render spec exists, its voice is passed, so the
  // permit and the authority rule on the voice that will really be used.
  const std::optional<ResolvedVoiceSnapshot>& voice = selectedVoice ? selectedVoice : announcement.voiceSnapshot;
  if (announcement.turnVoiceAudioPermit &&
      !announcement.turnVoiceAudioPermit->authorizesPhysicalSpeech(announcement.text, voice,
                                                                   announcement.responseProjectionLease.get())) {
    return false;
  }
  if (announcement.semanticResponseAuthority) {
    return announcement.semanticResponseAuthority->authorizes(announcement.text, voice);
  }
  return true;
}

// Builds the render request, or returns nothing if any part is missing; the caller then drops the
// entry. The announcement's language wins over that of its voice snapshot, and with neither the
// language is worked out from the text alone.
std::optional<SpeechRenderSpec> SpeechCoordinator::resolveRenderSpec(const Queued& entry,
                                                                     const std::string& attemptID) const {
  const SpeechAnnouncement& announcement = entry.announcement;
  std::optional<std::string_view> explicitTag;
  if (announcement.language) {
    explicitTag = *announcement.language;
  } else if (announcement.voiceSnapshot) {
    explicitTag = announcement.voiceSnapshot->language;
  }
  const auto language = languages_.concreteLanguage(announcement.text, explicitTag);
  if (!language) return std::nullopt;
  const auto voice = voiceSnapshotResolver_ ? voiceSnapshotResolver_(*language, announcement.voiceSnapshot)
                                            : std::nullopt;
  if (!voice) return std::nullopt;
  if (announcement.correlationID.empty() || attemptID.empty() || entry.sequence == 0) return std::nullopt;
  if (text::trimmed(announcement.text).empty()) return std::nullopt;
  // The resolver may answer with a voice of another language; such a pair is refused here.
  if (voice->language != *language) return std::nullopt;
  return SpeechRenderSpec{announcement.correlationID, attemptID, entry.sequence, announcement.text, *language, *voice,
                          contentPolicyRevision};
}

// Ties the player's current generation to this attempt in the tracker. False means the attempt
// must fail: either the tracker refused the binding, or requireGeneration was set and the player
// could not name a generation for this sample. Without an authority there is nothing to bind and
// the answer is true.
bool SpeechCoordinator::bindSemanticPlaybackAttemptIfAvailable(Active& active,
                                                               std::optional<std::uint64_t> exactPlaybackGeneration,
                                                               bool requireGeneration) {
  const auto& authority = active.queued.announcement.semanticResponseAuthority;
  if (!authority) {
    active.dynamicGenerationAdvancePending = false;
    return true;
  }
  // The generation may move on only after a drain, when later audio of the same utterance starts a
  // new stretch of playback.
  const bool allowAdvance = active.dynamicDrainObserved || active.dynamicGenerationAdvancePending;
  std::uint64_t generation = 0;
  if (exactPlaybackGeneration) {
    generation = *exactPlaybackGeneration;
  } else {
    const PCMPlaying::CurrentPlayback current = player_.currentPlayback();
    if (!current.sampleReceiptID || *current.sampleReceiptID != active.dynamicSampleReceiptID || !current.generation) {
      // The player is not on this sample yet, for instance because the lead-in is still sounding.
      // The permission to advance is saved here, since playDynamicChunk clears
      // dynamicDrainObserved right after this call and the later bind would otherwise lose it.
      active.dynamicGenerationAdvancePending = allowAdvance;
      return !requireGeneration;
    }
    generation = *current.generation;
  }
  if (auto* tracker = authority->earlyPlaybackTracker()) {
    if (!tracker->bindAttempt(active.queued.announcement.correlationID, active.dynamicSampleReceiptID, generation,
                              allowAdvance)) {
      return false;
    }
  }
  active.dynamicGenerationAdvancePending = false;
  return true;
}

// Armed once when an attempt becomes active and not extended by arriving chunks or receipts, so
// the one interval has to cover rendering, playback and the final drain. The captured sequence
// names the attempt the timeout is meant for.
void SpeechCoordinator::armDeliveryWatchdog(std::uint64_t sequence) {
  deliveryWatchdog_.start(settings_.deliveryWatchdog, [this, sequence] {
    Log::write("播报投递看门狗超时；本次尝试转入有界重试");
    failActive("delivery_watchdog_timeout", sequence, std::nullopt, std::nullopt);
  });
}

void SpeechCoordinator::clearDeliveryWatchdog() { deliveryWatchdog_.stop(); }

void SpeechCoordinator::setSpeaking(bool speaking) {
  // Returning on an unchanged value means observers hear transitions only. The flag is stored
  // before the callback, so an observer that calls back in sees the new state.
  if (actualSpeechOutputActive_ == speaking) return;
  actualSpeechOutputActive_ = speaking;
  if (onSpeakingChange) onSpeakingChange(speaking);
}

// ---- Starting the next announcement ----

void SpeechCoordinator::startNextIfNeeded() {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  // Speech that never comes is otherwise invisible: the log names what holds a waiting queue back, once a cause.
  std::string_view cause;
  // The first match names the cause, so with both a capture suspension and a running utterance the
  // log says capture. Any cause at all ends the call further down.
  if (outputSuspendedForCapture_) {
    cause = "capture";
  } else if (outputSuspendedForOwnership_) {
    cause = "ownership";
  } else if (physicalStopPending_) {
    cause = "physical_stop";
  } else if (actualSpeechOutputActive_) {
    cause = "output_active";
  } else if (active_) {
    cause = "speaking";
  }
  if (!queue_.empty() && !cause.empty() && cause != lastWaitCause_) {
    Log::write("播报排队等待：" + std::string(cause) + "（队列 " + std::to_string(queue_.size()) + " 条）");
  }
  // Cleared to empty when nothing blocks, so the same cause is logged again if it returns later.
  lastWaitCause_ = cause;
  if (!cause.empty()) return;
  // A head that may no longer be heard leaves the queue; the entries behind it are judged when they get there.
  while (!queue_.empty()) {
    if (acceptsProjection(queue_.front(), std::nullopt)) break;
    // Copied because the erase below destroys the queue's element while settling still needs it.
    const Queued refused = queue_.front();
    queue_.erase(queue_.begin());
    settleDropped(refused, SemanticResponseStreamRevocation::modeGenerationChanged, "not_accepted");
    // Settling may have led to another attempt being started; two must not run at once.
    if (active_ || actualSpeechOutputActive_) return;
  }
  if (queue_.empty()) return;

  std::optional<ResolvedVoiceSnapshot> fixedVoice;
  if (fixedPhrases_ != nullptr) {
    fixedPhrases_->synchronizeActiveFixedVoice();
    fixedVoice = fixedPhrases_->activeFixedVoice();
  }
  const auto waitsForConfirmation = [](const Queued& entry) {
    return entry.announcement.priority == SpeechQueuePriority::firstTalk && !entry.announcement.voiceSnapshot;
  };
  // A first-talk announcement without a voice of its own is spoken as the confirmation phrase; until that phrase
  // is ready, nothing behind it starts either.
  if (waitsForConfirmation(queue_.front()) &&
      (!fixedVoice || !fixedPhrases_->isReady(FixedSpeechAsset::confirmation(), *fixedVoice))) {
    return;
  }
  // The head can still be passed over: a first-talk entry without its own voice is chosen only if
  // the confirmation PCM can really be fetched from the cache. Otherwise the first entry behind it
  // that needs no phrase starts, and if there is none the queue stays as it is.
  auto chosen = std::find_if(queue_.begin(), queue_.end(), [&](const Queued& entry) {
    if (!waitsForConfirmation(entry)) return true;
    return fixedVoice && fixedPhrases_->cachedPCM(FixedSpeechAsset::confirmation(), *fixedVoice,
                                                  contentPolicyRevision);
  });
  if (chosen == queue_.end()) return;
  const Queued entry = *chosen;
  queue_.erase(chosen);
  const SpeechAnnouncement& announcement = entry.announcement;

  // Deliveries get a random ID that identifies the attempt in the ledger. Other speech gets a
  // readable one: sequence 7 with attempt number 2 becomes "speech-7-2".
  const std::string attemptID = announcement.delivery ? Uuid::random().lowercaseString()
                                                      : "speech-" + std::to_string(entry.sequence) + "-" +
                                                            std::to_string(entry.attemptNumber);
  const auto spec = resolveRenderSpec(entry, attemptID);
  if (!spec) {
    settleDropped(entry, SemanticResponseStreamRevocation::modeGenerationChanged, "no_render_spec");
    // The dropped entry has already left the queue, so this call goes on to the next one.
    return startNextIfNeeded();
  }

  std::optional<FixedSpeechPhrases::CachedPCM> confirmation;
  std::optional<FixedSpeechPhrases::CachedPCM> leadIn;
  if (fixedPhrases_ != nullptr) {
    if (announcement.priority == SpeechQueuePriority::firstTalk) {
      confirmation = fixedPhrases_->cachedPCM(FixedSpeechAsset::confirmation(), spec->voice, contentPolicyRevision);
    }
    // The confirmation is the whole utterance; a lead-in only ever precedes rendered audio.
    if (!confirmation && announcement.kind) {
      leadIn = fixedPhrases_->cachedPCM(FixedSpeechAsset::leadIn(*announcement.kind), spec->voice,
                                        contentPolicyRevision);
    }
  }
  // The digest goes into the ledger's attempt identity, so the record also covers the fixed audio
  // used. At most one phrase is in play, since a lead-in is looked up only without a confirmation.
  std::optional<std::string> fixedCacheDigest;
  if (confirmation) {
    fixedCacheDigest = confirmation->identityDigest;
  } else if (leadIn) {
    fixedCacheDigest = leadIn->identityDigest;
  }

  if (announcement.delivery && ledger_ != nullptr) {
    try {
      (void)ledger_->beginAttempt(announcement.delivery->id, announcement.delivery->ownerID, attemptID,
                                  SpeechRenderAttemptIdentity::fromSpec(*spec, fixedCacheDigest), now());
    } catch (...) {
      // A delivery whose attempt could not be recorded is not spoken. This happens before active_
      // is set, so there is no running attempt to undo.
      settleDropped(entry, std::nullopt, "delivery_ledger");
      return startNextIfNeeded();
    }
  }

  Active record;
  record.queued = entry;
  record.renderSpec = *spec;
  record.attemptID = attemptID;
  if (leadIn) record.leadInSampleReceiptID = "speech-lead:" + std::to_string(entry.sequence);
  record.dynamicSampleReceiptID = "speech-dynamic:" + std::to_string(entry.sequence);
  // These two flags start as opposites. Without a lead-in, rendered chunks go straight to the
  // player; with one, they are buffered until its drain clears leadInPending and the buffered
  // playback sets dynamicPlaybackStarted.
  record.leadInPending = leadIn.has_value();
  record.dynamicPlaybackStarted = !leadIn.has_value();
  active_ = std::move(record);
  const std::uint64_t sequence = entry.sequence;
  armDeliveryWatchdog(sequence);

  // The loop above judged only the head, and without a resolved voice. An entry chosen from behind
  // it is judged for the first time here. active_ is cleared before moving on, because
  // startNextIfNeeded would otherwise stop with the cause "speaking".
  if (!acceptsProjection(entry, spec->voice)) {
    active_.reset();
    clearDeliveryWatchdog();
    settleDropped(entry, SemanticResponseStreamRevocation::modeGenerationChanged, "voice_not_accepted");
    return startNextIfNeeded();
  }
  setSpeaking(true);
  if (trace_ != nullptr) trace_->mark(RuntimeTraceStage::ttsRequest, announcement.correlationID, monotonicNow());

  // Playing or writing to the ledger can end this attempt before the call returns, so active_ may
  // be empty or belong to another entry. This is tested before active_ is used again.
  const auto stillActive = [this, sequence] {
    return active_ && active_->queued.sequence == sequence && !active_->settlementPending;
  };
  if (confirmation) {
    if (!acceptsProjection(entry, spec->voice)) return failAttempt("audio_policy_revoked", sequence);
    if (!player_.play(std::move(confirmation->pcm), announcement.correlationID, active_->dynamicSampleReceiptID)) {
      return failAttempt("playback_high_water", sequence);
    }
    if (!stillActive()) return;
    if (!bindSemanticPlaybackAttemptIfAvailable(*active_, std::nullopt, false)) {
      return failAttempt("semantic_playback_identity_mismatch", sequence);
    }
    // The confirmation plays under the dynamic receipt ID and counts as the announcement's own
    // audio. The state that playDynamicChunk and the renderer's end would set is therefore set by
    // hand, and the player's receipts complete the attempt as usual.
    active_->dynamicPCMQueued = true;
    active_->dynamicDrainObserved = false;
    active_->dynamicDrainRenderedAudible = false;
    markPlaybackStartedIfNeeded();
    if (!stillActive()) return;
    active_->networkFinished = true;
    return finishIfReady();
  }
  if (leadIn) {
    if (!acceptsProjection(entry, spec->voice)) return failAttempt("audio_policy_revoked", sequence);
    if (!player_.play(std::move(leadIn->pcm), announcement.correlationID, active_->leadInSampleReceiptID)) {
      return failAttempt("playback_high_water", sequence);
    }
    markPlaybackStartedIfNeeded();
    if (!stillActive()) return;
  }
  // Rendering starts while the lead-in is still playing, so the phrase covers the wait for the
  // first rendered chunk.
  startRendering(entry, *spec);
}

void SpeechCoordinator::startRendering(const Queued& entry, const SpeechRenderSpec& spec) {
  const std::uint64_t sequence = entry.sequence;
  if (!acceptsProjection(entry, spec.voice)) return failAttempt("audio_policy_revoked", sequence);
  const auto weak = weakFactory_.weakPtr();
  auto onPCM = weak.bind([sequence](SpeechCoordinator& self, Bytes chunk) {
    self.onRenderedPCM(sequence, std::move(chunk));
  });
  auto completion = weak.bind([sequence](SpeechCoordinator& self, bool succeeded) {
    self.onRenderingFinished(sequence, succeeded);
  });
  if (!acceptsProjection(entry, spec.voice)) return failAttempt("audio_policy_revoked", sequence);
  renderer_.startSpeech(spec, std::move(onPCM), std::move(completion));
}

// ---- Rendered audio ----

void SpeechCoordinator::onRenderedPCM(std::uint64_t sequence, Bytes chunk) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  // An empty chunk does not count as audio: a stream made only of such chunks ends as
  // "tts_empty_stream".
  if (chunk.empty()) return;
  if (!active_ || active_->queued.sequence != sequence) return;
  if (!acceptsProjection(active_->queued, active_->renderSpec.voice)) {
    return failAttempt("audio_policy_revoked", sequence);
  }
  // A copy, because a failure further down can clear active_ while the entry is still being read.
  const Queued entry = active_->queued;
  acceptDynamicPCM(std::move(chunk), entry);
}

void SpeechCoordinator::acceptDynamicPCM(Bytes chunk, const Queued& entry) {
  const std::uint64_t sequence = entry.sequence;
  if (!active_ || active_->queued.sequence != sequence) return;
  // audioPolicyDidChange closes admission as soon as it refuses the active entry, before the
  // player's stop is confirmed.
  if (!active_->pcmAdmissionOpen || !acceptsProjection(entry, active_->renderSpec.voice)) {
    return failAttempt("audio_policy_revoked", sequence);
  }
  if (!active_->leadInPending && active_->dynamicPlaybackStarted) {
    if (playDynamicChunk(std::move(chunk), entry)) markPlaybackStartedIfNeeded();
    return;
  }
  const auto size = static_cast<std::int64_t>(chunk.size());
  // Written as a subtraction so that no sum can overflow. If the limit were 100 with 60 buffered,
  // a chunk of 40 would just fit (60 < 60 is false), while one of 50 would fail (50 < 60).
  if (size > leadBufferLimitBytes || leadBufferLimitBytes - size < active_->bufferedDynamicBytes) {
    return failAttempt("tts_lead_buffer_high_water", std::nullopt);
  }
  active_->bufferedDynamicPCM.push_back(std::move(chunk));
  active_->bufferedDynamicBytes += size;
  // Reached with no lead-in pending when the lead-in drained before any chunk had arrived; this
  // chunk then starts the playback.
  if (!active_->leadInPending) startBufferedDynamicPlaybackIfReady();
}

void SpeechCoordinator::startBufferedDynamicPlaybackIfReady() {
  if (!active_ || !active_->pcmAdmissionOpen || active_->leadInPending || active_->dynamicPlaybackStarted) return;
  const Queued entry = active_->queued;
  const std::uint64_t sequence = entry.sequence;
  if (!acceptsProjection(entry, active_->renderSpec.voice)) return failAttempt("audio_policy_revoked", sequence);
  // An empty buffer is normal while the renderer is still working, and the next chunk will call
  // this again. After the renderer's end no chunk can come, so the attempt fails.
  if (active_->bufferedDynamicPCM.empty()) {
    if (active_->networkFinished) failAttempt("tts_empty_stream", std::nullopt);
    return;
  }
  std::vector<Bytes> chunks = std::move(active_->bufferedDynamicPCM);
  active_->bufferedDynamicPCM.clear();
  active_->bufferedDynamicBytes = 0;
  // The buffer is emptied and the flag set before the first chunk is played, because
  // didPlayFirstSample and didDrainPlayback disregard dynamic audio until the flag is true.
  active_->dynamicPlaybackStarted = true;
  for (auto& chunk : chunks) {
    if (!active_ || active_->queued.sequence != sequence) return;
    if (!acceptsProjection(entry, active_->renderSpec.voice)) return failAttempt("audio_policy_revoked", sequence);
    if (!playDynamicChunk(std::move(chunk), entry)) return;
  }
  markPlaybackStartedIfNeeded();
}

// Needs an active attempt on entry. On false the attempt has failed or been replaced, and the
// caller must not go on using active_.
bool SpeechCoordinator::playDynamicChunk(Bytes chunk, const Queued& entry) {
  const std::uint64_t sequence = entry.sequence;
  if (!player_.play(std::move(chunk), entry.announcement.correlationID, active_->dynamicSampleReceiptID)) {
    failAttempt("playback_high_water", sequence);
    return false;
  }
  if (!active_ || active_->queued.sequence != sequence) return false;
  if (!bindSemanticPlaybackAttemptIfAvailable(*active_, std::nullopt, false)) {
    failAttempt("semantic_playback_identity_mismatch", sequence);
    return false;
  }
  active_->dynamicPCMQueued = true;
  // New audio cancels an earlier drain: after an underrun, finishIfReady has to wait for the drain
  // that follows this chunk.
  active_->dynamicDrainObserved = false;
  active_->dynamicDrainRenderedAudible = false;
  return true;
}

// Runs when the player has accepted audio, lead-in included, not when a sample is heard. The flag
// is set first, so the ledger is told once per attempt. A ledger error fails the attempt, which is
// why callers check active_ afterwards.
void SpeechCoordinator::markPlaybackStartedIfNeeded() {
  if (!active_ || active_->playbackStarted) return;
  active_->playbackStarted = true;
  const auto& delivery = active_->queued.announcement.delivery;
  if (!delivery || !active_->attemptID || ledger_ == nullptr) return;
  try {
    (void)ledger_->markPlaybackStarted(delivery->id, delivery->ownerID, *active_->attemptID,
                                       std::string(playbackRoute), now());
  } catch (...) {
    failAttempt("delivery_ledger_start_failed", std::nullopt);
  }
}

void SpeechCoordinator::onRenderingFinished(std::uint64_t sequence, bool succeeded) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (!active_ || active_->queued.sequence != sequence) return;
  if (!acceptsProjection(active_->queued, active_->renderSpec.voice)) {
    return failAttempt("audio_policy_revoked", sequence);
  }
  if (!succeeded) {
    return failAttempt(renderer_.hasService() ? "tts_stream_failed" : std::string(kNoSpeechServiceCause), std::nullopt);
  }
  if (!active_->dynamicPCMQueued && active_->bufferedDynamicBytes < 1) {
    return failAttempt("tts_empty_stream", std::nullopt);
  }
  // Only says that no more chunks will come; the player may still hold audio.
  active_->networkFinished = true;
  // Covers a silent drain that came before the renderer's end. didDrainPlayback makes the same
  // test for the opposite order.
  if (active_->dynamicDrainObserved && !active_->dynamicDrainRenderedAudible && !active_->dynamicFirstSamplePlayed &&
      player_.playbackIdle()) {
    return failAttempt("tts_silent_stream", std::nullopt);
  }
  finishIfReady();
}

// ---- Finishing ----

void SpeechCoordinator::finishIfReady() {
  // Called after each event that could be the last one missing, and returns quietly until all
  // conditions hold. A drain while the renderer still runs, for example, leaves networkFinished
  // false, so the attempt stays open.
  if (!active_ || !active_->pcmAdmissionOpen || physicalStopPending_) return;
  const Active& current = *active_;
  if (!current.networkFinished || !current.dynamicPlaybackStarted || !current.dynamicFirstSamplePlayed ||
      !current.dynamicDrainObserved || !current.dynamicDrainRenderedAudible || !player_.playbackIdle()) {
    return;
  }
  const std::uint64_t sequence = current.queued.sequence;
  // A copy, since active_ is reset before the outcome is published.
  const SpeechAnnouncement announcement = current.queued.announcement;
  if (auto* tracker = announcement.earlyPlaybackTracker()) {
    // Tracker and ledger must both accept the completion before "spoken" is published; a refusal
    // turns the attempt into a failure even though its audio has drained.
    if (!tracker->recordSpoken(current.dynamicSampleReceiptID, monotonicNow())) {
      return failAttempt("semantic_full_drain_receipt_rejected", sequence);
    }
  }
  if (announcement.delivery) {
    if (!current.attemptID) return failAttempt("delivery_ledger_attempt_missing", std::nullopt);
    if (ledger_ != nullptr) {
      try {
        (void)ledger_->completeSpokenAttempt(announcement.delivery->id, announcement.delivery->ownerID,
                                             *current.attemptID, now());
      } catch (...) {
        return failAttempt("delivery_ledger_complete_failed", std::nullopt);
      }
    }
    // With the lines of what went unheard, the log tells which reports a later start no longer offers.
    Log::write("播报已完整播出 · priority " + std::to_string(static_cast<int>(announcement.priority)));
  }
  clearDeliveryWatchdog();
  active_.reset();
  publishOutcome(announcement, SpeechCoordinatorOutcome::spoken);
  // Both active_ and the speaking state must be cleared before the next start, as either one holds
  // the queue back. Until this line, an observer of the outcome cannot get a new utterance
  // started.
  setSpeaking(false);
  startNextIfNeeded();
  // Reported only if the call above started nothing and left nothing waiting.
  if (!active_ && queue_.empty() && player_.playbackIdle() && onPlaybackDrained) onPlaybackDrained();
}

// ---- Player receipts ----

void SpeechCoordinator::didPlayFirstSample(const std::optional<std::string>& sampleReceiptID,
                                           std::uint64_t timestamp) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (!active_ || !active_->pcmAdmissionOpen || physicalStopPending_ || !sampleReceiptID) return;
  // A lead-in sample counts for latency only; the tracker and the ledger wait for the dynamic one.
  const bool isDynamic = *sampleReceiptID == active_->dynamicSampleReceiptID;
  const bool isLeadIn = active_->leadInSampleReceiptID && *sampleReceiptID == *active_->leadInSampleReceiptID;
  if (!isDynamic && !isLeadIn) return;
  const std::uint64_t sequence = active_->queued.sequence;
  bool firstDynamicSample = false;
  if (isDynamic && active_->dynamicPlaybackStarted) {
    if (!bindSemanticPlaybackAttemptIfAvailable(*active_, std::nullopt, true)) {
      return failAttempt("semantic_playback_generation_missing", sequence);
    }
    if (!active_->dynamicFirstSamplePlayed) {
      if (auto* tracker = active_->queued.announcement.earlyPlaybackTracker()) {
        if (!tracker->recordFirstAudible(active_->dynamicSampleReceiptID, timestamp)) {
          return failAttempt("semantic_first_sample_receipt_rejected", sequence);
        }
      }
      active_->dynamicFirstSamplePlayed = true;
      firstDynamicSample = true;
      // The ledger's first played sample is the first sample of the announcement's own audio.
      const auto& delivery = active_->queued.announcement.delivery;
      if (delivery && active_->attemptID && ledger_ != nullptr) {
        try {
          (void)ledger_->markFirstPlayedSample(delivery->id, delivery->ownerID, *active_->attemptID, timestamp, now());
        } catch (...) {
          return failAttempt("delivery_ledger_sample_failed", sequence);
        }
      }
    }
  }
  // Latency takes whichever sample comes first. With a lead-in heard at 100 and the announcement's
  // own audio at 900, the observers get 100 and the ledger gets 900.
  if (!active_->latencyFirstSamplePlayed) {
    active_->latencyFirstSamplePlayed = true;
    const std::string correlationID = active_->queued.announcement.correlationID;
    if (performance_ != nullptr) performance_->firstPlayedSample(correlationID, timestamp);
    recordExactSpeechFirstSample(correlationID, timestamp);
    if (onFirstPlayedSample) onFirstPlayedSample(correlationID, timestamp);
  }
  // The drain may have been reported before this receipt, so finishing is tried here too. The
  // sequence is compared again because the callbacks above may have changed the active attempt.
  if (firstDynamicSample && active_ && active_->queued.sequence == sequence) finishIfReady();
}

void SpeechCoordinator::didDrainPlayback(const std::optional<std::string>& sampleReceiptID,
                                         bool renderedAudibleSample) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (!active_ || !active_->pcmAdmissionOpen || physicalStopPending_ || !sampleReceiptID) return;
  // The lead-in's drain releases the chunks buffered behind it; it says nothing about the end of
  // the announcement itself.
  if (active_->leadInPending && active_->leadInSampleReceiptID && *sampleReceiptID == *active_->leadInSampleReceiptID) {
    active_->leadInPending = false;
    return startBufferedDynamicPlaybackIfReady();
  }
  if (*sampleReceiptID != active_->dynamicSampleReceiptID || !active_->dynamicPlaybackStarted) return;
  active_->dynamicDrainObserved = true;
  active_->dynamicDrainRenderedAudible = renderedAudibleSample;
  // A drain with audio of the utterance still waiting in the player is an underrun, not the stream's silent end.
  if (active_->networkFinished && !active_->dynamicFirstSamplePlayed && !renderedAudibleSample &&
      player_.playbackIdle()) {
    return failAttempt("tts_silent_stream", std::nullopt);
  }
  finishIfReady();
}

}  // namespace roridud
