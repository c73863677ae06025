// The stops that end speech early: barge-in, the explicit stop and a change of the product audio policy. Each
// shares the one physical stop of the player and settles the attempt it stopped once the mute is known.
#include "speechout/SpeechCoordinator.hpp"

namespace roridud {

std::optional<SpeechCoordinator::Active> SpeechCoordinator::takeActiveForSettlement(
    std::optional<std::uint64_t> sequence) {
  // Only the attempt the stop was asked for: an earlier waiter of the same stop may already have started the next.
  if (!active_ || !sequence || active_->queued.sequence != *sequence) return std::nullopt;
  renderer_.cancel();
  clearDeliveryWatchdog();
  Active stopped = std::move(*active_);
  active_.reset();
  if (performance_ != nullptr) performance_->cancel(stopped.queued.announcement.correlationID);
  return stopped;
}

void SpeechCoordinator::settleStoppedActive(const std::string& code, SemanticResponseStreamRevocation cancellation,
                                            const Active& stopped) {
  const SpeechAnnouncement& announcement = stopped.queued.announcement;
  if (auto* tracker = announcement.earlyPlaybackTracker()) (void)tracker->cancel(cancellation);
  if (announcement.delivery && stopped.attemptID && ledger_ != nullptr) {
    try {
      (void)ledger_->failAttempt(announcement.delivery->id, announcement.delivery->ownerID, *stopped.attemptID, code,
                                 now());
    } catch (...) {
      // The attempt stays as the ledger has it; the outcome below does not depend on it.
    }
  }
  completeDeferredIfPreserved(announcement);
  publishOutcome(announcement,
                 announcement.preserveIfInterrupted ? SpeechCoordinatorOutcome::deferred
                                                    : SpeechCoordinatorOutcome::dropped,
                 code);
}

void SpeechCoordinator::settleInterrupted(const Active& interrupted) {
  settleStoppedActive("barge_in", SemanticResponseStreamRevocation::cancelled, interrupted);
}

void SpeechCoordinator::settlePolicyRevoked(const Active& revoked) {
  settleStoppedActive("audio_policy_revoked", SemanticResponseStreamRevocation::modeGenerationChanged, revoked);
}

void SpeechCoordinator::interruptForBargeIn(std::uint64_t atNanoseconds,
                                            std::function<void(std::optional<std::uint64_t>)> completion) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  requestPhysicalStop(weakFactory_.weakPtr().bind(
      [target = activeSequence(), completion = std::move(completion), atNanoseconds](
          SpeechCoordinator& self, std::optional<PlaybackMuteReceipt> receipt) {
        const auto interrupted = self.takeActiveForSettlement(target);
        if (interrupted) self.settleInterrupted(*interrupted);
        // The barge-in's latency sample: from the barge-in to the proven mute of the announcement it stopped.
        if (interrupted && receipt && self.performance_ != nullptr) {
          self.performance_->recordBargeIn(interrupted->queued.announcement.correlationID, atNanoseconds,
                                           receipt->mutedAtNanoseconds);
        }
        if (!receipt) {
          // Audio may still be coming out: the speaking state stays and nothing new starts.
          if (completion) completion(std::nullopt);
          return;
        }
        self.setSpeaking(false);
        if (completion) completion(receipt->mutedAtNanoseconds);
        if (!self.outputSuspendedForCapture_ && !self.outputSuspendedForOwnership_) self.startNextIfNeeded();
      }));
}

void SpeechCoordinator::stopOutdatedActive() {
  requestPhysicalStop(weakFactory_.weakPtr().bind(
      [target = activeSequence()](SpeechCoordinator& self, std::optional<PlaybackMuteReceipt> receipt) {
        if (auto outdated = self.takeActiveForSettlement(target)) {
          self.settleStoppedActive("superseded", SemanticResponseStreamRevocation::cancelled, *outdated);
        }
        // Without a proven mute, audio may still be coming out: nothing new starts over it.
        if (!receipt) return;
        self.setSpeaking(false);
        if (!self.outputSuspendedForCapture_ && !self.outputSuspendedForOwnership_) self.startNextIfNeeded();
      }));
}

void SpeechCoordinator::settleQueuedAndRetries(bool keepPreservedAndFirstTalk, std::string_view cause) {
  std::vector<Queued> settled;
  std::vector<Queued> kept;
  for (Queued& entry : queue_) {
    const bool keep = keepPreservedAndFirstTalk && (entry.announcement.preserveIfInterrupted ||
                                                    entry.announcement.priority == SpeechQueuePriority::firstTalk);
    (keep ? kept : settled).push_back(std::move(entry));
  }
  queue_ = std::move(kept);
  for (const Queued& entry : settled) settleDropped(entry, SemanticResponseStreamRevocation::cancelled, cause);
  if (keepPreservedAndFirstTalk) return;
  std::map<Uuid, ScheduledRetry> retries = std::exchange(scheduledRetries_, {});
  for (auto& [id, retry] : retries) {
    retry.timer.cancel();
    settleDropped(retry.entry, SemanticResponseStreamRevocation::cancelled, cause);
  }
}

void SpeechCoordinator::suspendForCapture(std::uint64_t atNanoseconds,
                                          std::function<void(std::optional<std::uint64_t>)> completion) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  outputSuspendedForCapture_ = true;
  settleQueuedAndRetries(true, "capture");
  interruptForBargeIn(atNanoseconds, std::move(completion));
}

void SpeechCoordinator::cancelAll() {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (fixedPhrases_ != nullptr) fixedPhrases_->resetPreparation();
  outputSuspendedForCapture_ = false;
  settleQueuedAndRetries(false, "cancelled");
  interruptForBargeIn(monotonicNow());
}

void SpeechCoordinator::suspendForOwnershipLoss() {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  // The first loss already settled everything and asked for the stop; nothing could start since.
  if (outputSuspendedForOwnership_) return;
  outputSuspendedForOwnership_ = true;
  settleQueuedAndRetries(false, "ownership");
  // Nothing to silence: a stop of the idle player would also end a dictation's microphone (the engine revokes
  // capture with every playback stop), and the lease can be lost in the middle of one. Speech that an earlier
  // stop could not prove silent is not nothing: only a proven stop ends it, whatever the player says of itself.
  if (!active_ && !actualSpeechOutputActive_ && player_.playbackIdle() && !physicalStopPending_) return;
  interruptForBargeIn(monotonicNow());
}

void SpeechCoordinator::resumeAfterOwnershipRegained() {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (!outputSuspendedForOwnership_) return;
  outputSuspendedForOwnership_ = false;
  startNextIfNeeded();
}

void SpeechCoordinator::interruptForExplicitStop(std::function<void(AudioPolicyTransitionReceipt)> completion) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  if (fixedPhrases_ != nullptr) fixedPhrases_->resetPreparation();
  settleQueuedAndRetries(false, "explicit_stop");
  if (!active_ && player_.playbackIdle() && !physicalStopPending_) {
    setSpeaking(false);
    if (completion) completion({AudioPolicyTransitionReceipt::Kind::alreadySilent, std::nullopt});
    return;
  }
  requestPhysicalStop(weakFactory_.weakPtr().bind(
      [target = activeSequence(), completion = std::move(completion)](SpeechCoordinator& self,
                                                                      std::optional<PlaybackMuteReceipt> receipt) {
        if (auto interrupted = self.takeActiveForSettlement(target)) self.settleInterrupted(*interrupted);
        if (receipt) self.setSpeaking(false);
        if (completion) completion(AudioPolicyTransitionReceipt::of(receipt));
      }));
}

void SpeechCoordinator::audioPolicyDidChange(std::function<void(AudioPolicyTransitionReceipt)> completion) {
  RORIDUD_CHECK_SEQUENCE(sequence_checker_);
  // A phrase render authorized under the old policy must not keep reaching the outside service.
  if (fixedPhrases_ != nullptr) fixedPhrases_->resetPreparation();
  const auto accepted = [this](const Queued& entry) {
    return gate_.accepts(entry.audioAuthorization, entry.announcement.turnVoiceAudioPermit.get());
  };
  std::vector<Queued> refused;
  std::vector<Queued> kept;
  for (Queued& entry : queue_) (accepted(entry) ? kept : refused).push_back(std::move(entry));
  queue_ = std::move(kept);
  for (const Queued& entry : refused) {
    settleDropped(entry, SemanticResponseStreamRevocation::modeGenerationChanged, "audio_policy");
  }
  for (auto it = scheduledRetries_.begin(); it != scheduledRetries_.end();) {
    if (accepted(it->second.entry)) {
      ++it;
      continue;
    }
    ScheduledRetry retry = std::move(it->second);
    it = scheduledRetries_.erase(it);
    retry.timer.cancel();
    settleDropped(retry.entry, SemanticResponseStreamRevocation::modeGenerationChanged, "audio_policy");
  }

  if (active_ && !accepted(active_->queued)) {
    active_->pcmAdmissionOpen = false;
    active_->settlementPending = true;
    const std::uint64_t sequence = active_->queued.sequence;
    requestPhysicalStop(weakFactory_.weakPtr().bind(
        [sequence, completion = std::move(completion)](SpeechCoordinator& self,
                                                       std::optional<PlaybackMuteReceipt> receipt) {
          if (!self.active_ || self.active_->queued.sequence != sequence) {
            completion(AudioPolicyTransitionReceipt::of(receipt));
            return;
          }
          if (auto revoked = self.takeActiveForSettlement(sequence)) self.settlePolicyRevoked(*revoked);
          if (!receipt) return completion(AudioPolicyTransitionReceipt::of(receipt));
          self.setSpeaking(false);
          completion(AudioPolicyTransitionReceipt::of(receipt));
          self.startNextIfNeeded();
        }));
    return;
  }
  // An attempt the new policy still accepts is not stopped: stopping it without settling it cut the answer,
  // left the queue waiting for the delivery watchdog, and its retry then played the answer again.
  if (active_ && !physicalStopPending_) {
    completion({AudioPolicyTransitionReceipt::Kind::stillAccepted, std::nullopt});
    return;
  }
  if (!player_.playbackIdle() || physicalStopPending_) {
    requestPhysicalStop([completion = std::move(completion)](std::optional<PlaybackMuteReceipt> receipt) {
      completion(AudioPolicyTransitionReceipt::of(receipt));
    });
    return;
  }
  completion({AudioPolicyTransitionReceipt::Kind::alreadySilent, std::nullopt});
  startNextIfNeeded();
}

}  // namespace roridud
