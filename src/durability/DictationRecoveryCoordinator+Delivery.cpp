// The persisted bracket around the one external write of a dictation text: prepared before the write,
// confirmed and then completed after a confirmed insertion, or discarded behind a marker file; and the end of a
// turn whose whole-utterance upload failed.
#include <utility>

#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "durability/DictationRecoveryDirectory.hpp"
#include "durability/SyntheticQAReporting.hpp"

namespace roridud {
namespace {

using DeliveryIntentState = DictationExternalDeliveryIntentState;

// Every source other than generatedArtifact is stored as fidelityArtifact.
ResponseTextMutationSource responseMutationSource(VoiceTurnWriteMutationSource source) {
  return source == VoiceTurnWriteMutationSource::generatedArtifact ? ResponseTextMutationSource::generatedArtifact
                                                                   : ResponseTextMutationSource::fidelityArtifact;
}

void removeDeliveryMarker(std::string_view name) {
  DictationRecoveryDirectory::removeLeaf(DictationRecoveryDirectory::markerURL(name));
}

}  // namespace

// Splits the work in two: write decides and stores the intent on the queue, then finish applies
// the outcome to the coordinator and answers. The early refusals call done at once, before this
// method returns, so a caller must be ready for both timings.
void DictationRecoveryCoordinator::prepareDurableDictationTextDelivery(const TurnFinalResult& result,
                                                                       VoiceTurnWriteMutationSource mutationSource,
                                                                       DurablePreparationDone done) {
  using Refusal = DurableDeliveryPreparation::Refusal;
  // No status line here: whether the text is still written (once, without durability) or kept on the Result
  // Slip is the caller's decision, and it says so itself.
  if (dictationRecoveryCleanupIsQuarantined() || !queue_) {
    log("加密交付存储不可用或旧数据隔离中；本次交付不可持久");
    return done({Refusal::storageUnavailable});
  }
  // The queue lacks this turn's last segment, so an intent built from it could not cover the whole
  // text. The mark is used up here.
  if (memoryEndTurn_ && memoryEndTurn_->id == result.turnID && memoryEndTurn_->generation == result.generation) {
    memoryEndTurn_.reset();
    log("长听写最后一段只在内存中转写；本次交付不可持久");
    return done({Refusal::storageUnavailable});
  }
  // What the writer decided, applied on main: the writer touches only the queue, which has its own lock.
  struct Preparation {
    DurableDeliveryPreparation answer;
    std::optional<Uuid> sessionID;
    bool quarantine = false;
    const char* logLine = nullptr;
  };
  // Shared because write fills it in and finish reads it later, after this method has returned.
  auto preparation = std::make_shared<Preparation>();
  auto write = std::make_shared<QueuedWrite>();
  // The text, application name and time are captured by value now, since the writer must not read
  // the host or the coordinator.
  write->write = [queue = queue_.get(), preparation, text = result.finalText,
                  source = responseMutationSource(mutationSource), appName = services_.host.appNameAtStart(),
                  now = services_.clock.wallNow()] {
    auto& p = *preparation;
    const auto fail = [&] {
      p = {{Refusal::storageUnavailable}, std::nullopt, true, "无法加密保存完整转写；本次交付不可持久"};
    };
    // A dictation that never queued a segment has no session for an intent to refer to, so an
    // empty final segment is added to give it one.
    if (!queue->hasSegments()) {
      try {
        (void)queue->append({}, DictationCheckpointSegmentKind::finalTail, appName.empty() ? "Dictation" : appName,
                            std::nullopt, now);
      } catch (...) {
        return fail();
      }
    }
    const auto sessionID = queue->activeSessionID();
    // An incomplete session is refused without quarantine, as its remaining segments can still be
    // uploaded.
    if (!queue->allComplete() || !sessionID) {
      p = {{Refusal::recordingIncomplete}, std::nullopt, false, "听写恢复尚未完整；未执行部分交付"};
      return;
    }
    // Held from the check for an existing intent to the end of the preparation, so no other thread
    // can place an intent in between.
    std::lock_guard guard(queue->lock());
    if (const auto intent = queue->deliveryIntentUnlocked()) {
      const auto& payload = intent->dictationTextPayload;
      // Preparing the same delivery again succeeds without a second intent. All conditions must
      // hold: with the same session and state but one word changed, the answer is unresolvedIntent
      // and the queue is quarantined, because the stored text may already be on its way.
      const bool reusable = intent->sessionID == *sessionID &&
                            intent->kind == DictationExternalDeliveryKind::pasteOrClipboardRescue &&
                            intent->state == DeliveryIntentState::prepared && payload &&
                            text::canonicallyEqual(payload->exactText, text) && payload->mutationSource == source &&
                            !queue->deliveryIntentRequiresExplicitResolutionUnlocked();
      if (reusable) {
        p = {{}, sessionID, false, nullptr};
      } else {
        p = {{Refusal::unresolvedIntent}, std::nullopt, true, "听写交付状态不确定；不会覆盖或重复交付"};
      }
      return;
    }
    try {
      // The limit is in bytes, not characters, so Chinese text in UTF-8 reaches it at about a
      // third as many characters. The throw lands in the catch below and becomes
      // storageUnavailable.
      if (text.empty() || text.size() > checkpoint_limits::maximumExactTextBytes) {
        throw DictationCheckpointRecoveryFailure(DictationCheckpointRecoveryError::invalidDictationTextPayload);
      }
      // Text and intent are both stored before the answer says prepared; if either step throws,
      // the caller is told that the delivery is not durable.
      queue->stageExactDeliveryTextUnlocked(text, *sessionID, checkpoint_limits::maximumExactTextBytes);
      (void)queue->prepareExternalDeliveryUnlocked(*sessionID, DictationExternalDeliveryKind::pasteOrClipboardRescue,
                                                   DictationTextDeliveryPayload{2, text, source}, std::nullopt, now);
    } catch (...) {
      return fail();
    }
    p = {{}, sessionID, false, nullptr};
  };
  write->finish = [this, preparation, done] {
    const auto& p = *preparation;
    if (p.quarantine) loadedAtLaunch_ = true;
    if (p.logLine != nullptr) log(p.logLine);
    if (p.answer.prepared()) {
      // The claim stops the assembly from handing over the same session again. It is dropped when
      // storage failed and left untouched for the other refusals.
      durableDeliveryClaimedSessionID = p.sessionID;
    } else if (p.answer.refusal == Refusal::storageUnavailable) {
      durableDeliveryClaimedSessionID.reset();
    }
    // Called last, so the caller finds the claim and the quarantine already up to date.
    done(p.answer);
  };
  // Whatever was written belongs to the purge or discard that came after; the caller writes nothing.
  write->superseded = [done] { done({Refusal::superseded}); };
  enqueueWrite(std::move(write));
}

// Waits for the queued write before returning. The callback writes into a local variable, so
// returning without settling would leave it a dangling reference.
DurableDeliveryPreparation DictationRecoveryCoordinator::prepareDurableDictationTextDelivery(
    const TurnFinalResult& result, VoiceTurnWriteMutationSource mutationSource) {
  DurableDeliveryPreparation answer;
  prepareDurableDictationTextDelivery(result, mutationSource, [&answer](DurableDeliveryPreparation p) { answer = p; });
  settleCheckpointWrites();
  return answer;
}

// Call this once the text has reached its target. True means that nothing is left that could
// deliver it again; false means that records remain and are quarantined.
bool DictationRecoveryCoordinator::clearDurableDictationRecoveryAfterExternalDelivery() {
  if (!queue_) return true;
  std::optional<DictationExternalDeliveryIntent> intent;
  {
    std::lock_guard guard(queue_->lock());
    intent = queue_->deliveryIntentUnlocked();
  }
  // With no intent, an empty queue is simply done. Segments without an intent cannot be matched to
  // the text that went out, so they are kept and blocked.
  if (!intent) {
    if (!queue_->hasSegments()) return true;
    loadedAtLaunch_ = true;
    log("长听写已有外部效果但缺少持久交付意图；拒绝清理并阻止自动重贴");
    return false;
  }
  // Uploads carry the epoch they started with: one begun at 4 and finishing at 5 is ignored by
  // finishRecoveryAttempt.
  ++epoch_;
  networkInFlight_ = false;
  try {
    // Confirming comes first so that a stop between the two calls leaves a confirmed intent. Had
    // it stayed prepared, the next launch would mark it ambiguous.
    queue_->confirmExternalDelivery(intent->id, services_.clock.wallNow());
    queue_->completeConfirmedExternalDelivery(intent->id);
  } catch (...) {
    std::optional<DictationExternalDeliveryIntent> now;
    {
      std::lock_guard guard(queue_->lock());
      now = queue_->deliveryIntentUnlocked();
    }
    // If the confirmation was stored and only the completion failed, the intent keeps
    // effectConfirmed, which says more than ambiguous would.
    if (now && now->state != DeliveryIntentState::effectConfirmed) {
      try {
        queue_->markExternalDeliveryAmbiguous(now->id, services_.clock.wallNow());
      } catch (...) {
        // Still unconfirmed, and the quarantine below blocks it.
      }
    }
    secureCleanupBlocked_ = false;
    loadedAtLaunch_ = true;
    // Keeps the assembly from offering this session again while its records remain.
    durableDeliveryClaimedSessionID = intent->sessionID;
    log("长听写交付后两阶段清理未完成；持久意图禁止自动重贴");
    return false;
  }
  stopRetryTimer();
  loadedAtLaunch_ = false;
  secureCleanupBlocked_ = false;
  removeDeliveryMarker(DictationRecoveryDirectory::secureInputMarkerName);
  durableFinalDeliveryResult.reset();
  durableDeliveryClaimedSessionID.reset();
  dictationSegments.clear();
  return true;
}

// Brackets the purge with a marker file: written before, removed only after success. If the purge
// fails or the process ends midway, the next launch finds the marker and finishes the purge.
bool DictationRecoveryCoordinator::discardDurableDeliveryAfterCurrentTurn(const std::string& reason) {
  ++epoch_;
  // A preparation or checkpoint still being written belongs to what is discarded: it lands first.
  settleCheckpointWrites();
  networkInFlight_ = false;
  stopRetryTimer();
  durableFinalDeliveryResult.reset();
  durableDeliveryClaimedSessionID.reset();
  dictationSegments.clear();
  dropWorkHeldInMemory();
  // Set before the first step that can fail, so a failed purge leaves the discard pending in this
  // process too.
  discardPending_ = true;
  try {
    // A marker that cannot be written does not stop the purge; only the reminder for the next
    // launch is lost.
    DictationRecoveryDirectory::writeMarker(DictationRecoveryDirectory::discardMarkerName);
  } catch (...) {
    log("当前轮交付丢弃标记无法持久化");
  }
  std::optional<Uuid> session;
  try {
    // Having no session to purge counts as success, and the marker is removed all the same.
    session = sessionToPurge();
    if (session) queue_->purgeSessionAndExternalDeliveryIntent(*session);
  } catch (...) {
    loadedAtLaunch_ = false;
    log("当前轮交付恢复清理未完成；下一轮仅静默重试清理（" + reason + "）");
    return false;
  }
  removeDeliveryMarker(DictationRecoveryDirectory::discardMarkerName);
  discardPending_ = false;
  loadedAtLaunch_ = false;
  dictationSegments.clear();
  if (session) log("当前轮交付恢复已丢弃（" + reason + "）");
  return true;
}

// Ends a failed upload in one of three ways: a segment in the queue is kept for retry, a failed
// last segment held only in memory still yields the earlier words, and anything else ends the turn
// with an error.
void DictationRecoveryCoordinator::failDictationTurnAfterFallback(const TurnReference& expected,
                                                                  const std::string& detail) {
  auto& host = services_.host;
  auto& pending = host.pendingDictation();
  // A late failure must not disturb a newer turn or one that already has its result, so the turn
  // has to be active, pending, in fallback and still open in the ledger.
  if (host.activeSessionTurn() != expected || !pending || pending->turn != expected || !pending->fallbackStarted ||
      !host.turnLedger().canFallback(expected)) {
    log("忽略旧 generation、已结算或已有 authoritative winner 的 HTTP 兜底失败");
    return;
  }
  if (pending->recoverySegmentID && !dictationRecoveryCleanupIsQuarantined() && queue_) {
    DictationCheckpointSegmentState state = DictationCheckpointSegmentState::pending;
    // Read before the state is taken apart, because both the catch and the branches below depend
    // on it.
    const bool heldAfter = holdsSegmentInMemory() && dictationContinuationArmed;
    try {
      state = queue_->markFailure(*pending->recoverySegmentID, services_.clock.wallNow());
    } catch (...) {
      // With a segment held in memory behind it the recording has already stopped; this one's audio stays in the
      // queue whatever its attempt count says.
      if (!heldAfter) {
        // Copied out of the pending dictation first, so the audio does not depend on what the
        // failure handling does to it.
        Bytes audio = pending->audio.copy();
        return failLongDictationPersistence(std::move(audio), "无法更新加密恢复状态；本轮未伪装成交付");
      }
    }
    pending.reset();
    host.cancelDictateFallback();
    host.turnLedger().cancel();
    // The recording's end was waiting for this segment. It is passed on with the old turn and the
    // segment's new state, instead of a new turn being started.
    if (endAfterKeptSegment_ && dictationContinuationArmed) {
      queueEndAfterFailedKeptSegment(expected, state, detail);
      return;
    }
    // The held segment is transcribed at once, while the failed one waits for its retry in the
    // queue.
    if (heldAfter) {
      dictationContinuationArmed = false;
      log("上一段转写失败，音频仍在恢复队列；内存中保留的一段照常转写");
      transcribeHeldSegment();
      return scheduleDictationRecoveryRetry();
    }
    if (dictationContinuationArmed) {
      dictationContinuationArmed = false;
      // Without a final request the user is still speaking, so a new turn takes the audio that
      // follows. Otherwise only the status changes and the retries finish the work.
      if (!queue_->finalRequested()) {
        host.setState(DictationStatusState::recording, state == DictationCheckpointSegmentState::exhausted
                                                            ? "一段转写暂时失败，音频已加密保留 · 录音继续"
                                                            : "网络中断，音频已安全排队重试 · 录音继续");
        beginDictationContinuationTurn();
      } else {
        setRecoveryFailureStatus(state, detail);
      }
    } else {
      setRecoveryFailureStatus(state, detail);
    }
    return scheduleDictationRecoveryRetry();
  }
  // More speech was to follow, but this segment is not in the queue, so its words cannot be
  // recovered. Continuing would present a text with a gap as whole.
  if (dictationContinuationArmed) {
    dictationContinuationArmed = false;
    pending.reset();
    host.turnLedger().cancel();
    host.setState(DictationStatusState::error, "长听写段未进入安全恢复队列；已停止，不能当作完整结果");
    if (const auto active = host.activeSessionTurn()) host.settleSessionTurnAborted(*active);
    return;
  }
  std::string said = detail;
  if (memoryEndTurn_ == expected) {
    // The last segment of a long dictation lived only in memory: what the earlier segments said is still owed.
    memoryEndTurn_.reset();
    memoryEndAwaitsEarlierSegments.reset();
    if (!dictationSegments.empty()) {
      pending.reset();
      host.cancelDictateFallback();
      // The untranscribed segment adds no words; the slip is the turn's, with the earlier segments' flags.
      TurnFinalResult untranscribed = dictationSegments.back();
      // The copy of the last segment keeps its source and confidence, so the merge does not drop
      // these for want of a value in the tail. Its texts are cleared, and the join skips empty
      // parts: segments "A" and "B" give just those two, with B not repeated.
      untranscribed.turnID = expected.id;
      untranscribed.generation = expected.generation;
      untranscribed.resultID = "memory_segment_untranscribed";
      untranscribed.rawText.clear();
      untranscribed.finalText.clear();
      const TurnFinalResult kept = mergeDictationSegments(dictationSegments, untranscribed);
      dictationSegments.clear();
      log("长听写内存中的最后一段转写失败；已转写的文字 → Result Slip");
      services_.projection.projectUnifiedResultSlip(
          kept.finalText, kept, expected, "长听写最后一段" + detail + "；该段音频未能转写也未保留，已转写的文字保留在结果条");
      return;
    }
    said += "；本段音频只在内存中，未能转写，未保留";
  }
  host.setState(DictationStatusState::error, said);
  host.settleSessionTurnAborted(expected);
  // A running synthetic check is told of the failure and the return to idle is not scheduled here.
  if (services_.syntheticQA != nullptr && services_.syntheticQA->running()) {
    services_.syntheticQA->failSyntheticQA("http_fallback_failed");
  } else {
    scheduleIdle();
  }
}

}  // namespace roridud
