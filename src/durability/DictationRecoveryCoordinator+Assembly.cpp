// Keeping the transcribed segments in step with the queue, merging them in order, and handing the whole text
// of a recovered dictation to delivery once.

#include <set>
#include <utility>

#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "durability/TurnOutcomeProjecting.hpp"
#include "durability/UnifiedVoiceTurnStarting.hpp"
#include "gateway/VoiceTurnASRRiskGate.hpp"

namespace roridud {
namespace {

// Puts the separator only between parts that have text: "a", "" and "b" joined with a newline give
// "a", newline, "b", without a blank gap for the empty one.
void joinAssembledText(std::string& into, const std::string& part, std::string_view separator) {
  if (part.empty()) return;
  if (!into.empty()) into += separator;
  into += part;
}

}  // namespace

// Rebuilds the list from the queue instead of adding to it, so repeated calls create no
// duplicates. When quarantined or without a queue it returns before the clear, and the list stays
// as it was.
void DictationRecoveryCoordinator::syncDictationSegmentsFromRecovery() {
  if (dictationRecoveryCleanupIsQuarantined() || !queue_) return;
  dictationSegments.clear();
  // Read in place: a copy of the segments would copy their audio too, up to 14.4 MB each, on the main thread.
  std::lock_guard guard(queue_->lock());
  // The Unlocked call relies on the guard above, which is held for the whole walk; the callback
  // therefore does no more than copy results out.
  queue_->forEachOrderedSegmentUnlocked([&](const DictationCheckpointSegment& segment) {
    // Unfinished segments have no words yet, and segments of another kind, such as the final tail,
    // are left out because the tail is passed to the merge separately.
    if (segment.state != DictationCheckpointSegmentState::complete ||
        segment.kind != DictationCheckpointSegmentKind::checkpoint || !segment.transcript) {
      return;
    }
    TurnFinalResult result;
    segment.transcript->copyInto(result);
    result.turnID = segment.id;
    result.generation = 1;
    result.resultID = "durable_segment_" + std::to_string(segment.sequence);
    result.authoritative = true;
    result.complete = true;
    dictationSegments.push_back(std::move(result));
  });
}

// Joins the segments in the order given with the tail last. The identity, reason and completeness
// come from the tail alone, since it belongs to the turn being answered, while one degraded or
// doubtful part marks the whole result.
TurnFinalResult DictationRecoveryCoordinator::mergeDictationSegments(const std::vector<TurnFinalResult>& segments,
                                                                     const TurnFinalResult& tail) {
  TurnFinalResult merged;
  merged.turnID = tail.turnID;
  merged.generation = tail.generation;
  merged.resultID = tail.resultID;
  merged.reason = tail.reason;
  merged.authoritative = tail.authoritative;
  merged.complete = tail.complete;
  std::vector<const TurnFinalResult*> all;
  // Holds pointers to avoid copying each result; both arguments outlive the loop.
  for (const auto& segment : segments) all.push_back(&segment);
  all.push_back(&tail);
  bool everySource = true;
  bool anyStreaming = false;
  bool everyConfidence = true;
  double lowest = 0;
  // A set, so a risk flag raised by several parts appears once in the merged result.
  std::set<std::string> flags;
  for (std::size_t index = 0; index < all.size(); ++index) {
    const auto& part = *all[index];
    joinAssembledText(merged.rawText, part.rawText, "\n");
    joinAssembledText(merged.finalText, part.finalText, "\n\n");
    merged.degraded = merged.degraded || part.degraded;
    merged.requiresConfirmation = merged.requiresConfirmation || part.requiresConfirmation;
    flags.insert(part.riskFlags.begin(), part.riskFlags.end());
    everySource = everySource && part.transcriptSource.has_value();
    anyStreaming = anyStreaming || part.transcriptSource == AgentLoopTranscriptSource::streaming;
    if (part.transcriptConfidence) {
      // The first part seeds the minimum. If it has no confidence, the value gathered here is
      // wrong but is never used, because everyConfidence is then false. Parts of 0.9, 0.7 and 0.8
      // give 0.7; 0.9, none and 0.8 give no confidence.
      lowest = index == 0 ? *part.transcriptConfidence : std::min(lowest, *part.transcriptConfidence);
    }
    everyConfidence = everyConfidence && part.transcriptConfidence.has_value();
  }
  merged.retryable = false;
  merged.riskFlags.assign(flags.begin(), flags.end());
  // A source is named only when every part has one. A single streaming part makes the whole
  // streaming; otherwise it is challenger.
  if (everySource) {
    merged.transcriptSource = anyStreaming ? AgentLoopTranscriptSource::streaming : AgentLoopTranscriptSource::challenger;
  }
  if (everyConfidence) merged.transcriptConfidence = lowest;
  return merged;
}

// Clears the list after merging, so these segments cannot be joined to a later tail as well. With
// no segments the tail is returned unchanged and nothing is reported.
TurnFinalResult DictationRecoveryCoordinator::assembleWithSegments(const TurnFinalResult& tail) {
  if (dictationSegments.empty()) return tail;
  TurnFinalResult merged = mergeDictationSegments(dictationSegments, tail);
  reportAssembly(merged, dictationSegments.size());
  dictationSegments.clear();
  return merged;
}

void DictationRecoveryCoordinator::reportAssembly(const TurnFinalResult& merged, std::size_t checkpointCount) {
  // The tail counts as a segment here: 3 checkpoints are logged as 4. The callback gets the
  // checkpoint count without it.
  log("长听写组装：" + std::to_string(checkpointCount + 1) + " 段 → " +
      std::to_string(text::graphemeCount(merged.finalText)) + " 字");
  if (services_.longDictationAssembled) services_.longDictationAssembled(merged, checkpointCount);
}

// Runs after each accepted upload and again from the retry planner, so it must be harmless to
// repeat. Every early return before the claim leaves the queue's content in place.
void DictationRecoveryCoordinator::maybeDeliverDurableDictationAssembly() {
  auto& host = services_.host;
  if (dictationRecoveryCleanupIsQuarantined()) {
    log("旧听写恢复队列处于静默清理隔离；禁止重试、组装或交付");
    return;
  }
  if (host.captureRunning() || !host.sessionAwaitingDictation() || !queue_) return;
  {
    std::lock_guard guard(queue_->lock());
    // An intent means that a delivery of this text has already been prepared, and starting another
    // could write it twice.
    if (queue_->deliveryIntentUnlocked()) {
      log("长听写交付 intent 已存在；不重复投递，也不显示跨轮恢复提示");
      return;
    }
  }
  if (!queue_->allComplete()) return;
  const auto sessionID = queue_->activeSessionID();
  if (!sessionID || durableDeliveryClaimedSessionID == sessionID) return;
  const auto assembled = queue_->assembledTranscript();
  if (!assembled) return;
  // A text staged for an earlier delivery takes precedence over a new assembly, so a repeated
  // delivery uses exactly the same words.
  const std::string text = queue_->stagedExactDeliveryText().value_or(assembled->finalText);
  if (text.empty()) {
    host.setState(DictationStatusState::error, "长听写完整转写为空；加密音频仍保留");
    return;
  }

  auto& ledger = host.turnLedger();
  TurnFinalResult delivery;
  const auto& current = ledger.current();
  // The earlier final is reused only while the ledger still holds that very turn and generation
  // ready for insertion. In every other case a fresh turn is started, because the ledger must know
  // the turn before it can accept the result.
  if (durableFinalDeliveryResult && current && current->turn.id == durableFinalDeliveryResult->turnID &&
      current->turn.generation == durableFinalDeliveryResult->generation &&
      current->insertion == TurnLedger::InsertionState::ready) {
    delivery = *durableFinalDeliveryResult;
  } else {
    const TurnReference fresh{Uuid::random(random_), 1, TurnMode::dictate};
    ledger.startTurn(fresh);
    host.setActiveSessionTurn(fresh);
    delivery.turnID = fresh.id;
    delivery.generation = 1;
    delivery.resultID = "durable_assembled_" + Uuid::random(random_).lowercaseString();
    delivery.authoritative = true;
    delivery.complete = true;
    if (!ledger.accept(delivery)) {
      // The turn started for the delivery ends with it; nothing is left waiting for a final.
      host.settleSessionTurnAborted(fresh);
      host.setState(DictationStatusState::error, "长听写交付身份无法建立；加密音频仍保留");
      return;
    }
  }
  const TurnReference deliveryTurn{delivery.turnID, delivery.generation, TurnMode::dictate};
  host.setActiveSessionTurn(deliveryTurn);
  // The commit must belong to the session being delivered; one left by another dictation would
  // give this text the wrong time and lane.
  if (!durableDictationFinalCommit || durableDictationFinalCommit->sessionID != *sessionID) {
    host.settleSessionTurnAborted(deliveryTurn);
    host.setState(DictationStatusState::error, "长听写最终提交时刻缺失；加密内容保留但不会自动交付");
    return;
  }
  // Taken by copy and then reset, so one commit can release only one delivery.
  const DurableDictationFinalCommit commit = *durableDictationFinalCommit;
  durableDictationFinalCommit.reset();
  // The commit is this dictation's own end, so the authority the controller holds is its gesture's.
  host.carryWriteAuthorityTo(deliveryTurn);
  // No audio and no segment id: the words are already transcribed, and no single segment stands
  // for the whole text.
  host.pendingDictation() = PendingDictation{
      .audio = {},
      .appName = host.appNameAtStart(),
      .turn = deliveryTurn,
      .committedAtNanoseconds = commit.committedAtNanoseconds,
      .commitLane = commit.lane,
      .fallbackStarted = true,
      .recoverySegmentID = std::nullopt,
  };
  // Claimed before the turn is started, so a repeated call for this session stops at the claim
  // check above.
  durableDeliveryClaimedSessionID = sessionID;
  durableFinalDeliveryResult.reset();
  dictationSegments.clear();

  // Starts from the delivery for its identity, then takes the assembled transcript. The text and
  // flags are set after copyInto so that they have the last word, above all when a staged text
  // differs from the assembly.
  TurnFinalResult final = delivery;
  assembled->copyInto(final);
  final.finalText = text;
  final.authoritative = true;
  final.complete = true;
  final.retryable = false;
  reportAssembly(final, queue_->checkpointCount());

  const auto decision = VoiceTurnASRRiskGate::evaluate(final);
  // The gate's answer counts only if it names this delivery's turn. A result that may proceed
  // starts the voice turn, one held for review goes to the slip, and anything else aborts the
  // turn.
  if (const auto* turn = decision.proceedTurn(); turn && *turn == deliveryTurn) {
    services_.unifiedVoiceTurn.startUnifiedVoiceTurn(final);
  } else if (const auto* review = decision.heldReview(); review && review->turn == deliveryTurn) {
    services_.projection.projectUnifiedResultSlip(VoiceTurnASRRiskGate::reviewText(final), final, deliveryTurn,
                                                  "转写质量需要确认；已保留原始文字，不会自动执行或写入");
  } else {
    host.settleSessionTurnAborted(deliveryTurn);
  }
}

// Opens a new turn for the audio that follows a finished or failed segment while recording goes
// on. Any pending preparation is cancelled first, so work for the previous turn does not run on
// beside the new one.
void DictationRecoveryCoordinator::beginDictationContinuationTurn() {
  auto& host = services_.host;
  if (!host.capturingDictation()) return;
  services_.unifiedVoiceTurn.cancelPendingUnifiedVoiceTurnPreparation(std::nullopt);
  const TurnReference turn{Uuid::random(random_), 1, TurnMode::dictate};
  host.turnLedger().startTurn(turn);
  host.setActiveSessionTurn(turn);
  host.resetStreamFlags();
  if (!host.hasStream()) return;
  host.openStreamIfIdle();
  // The start message is sent here only on a stream that is already connected.
  if (host.streamConnected()) host.sendDictateStart();
}

}  // namespace roridud
