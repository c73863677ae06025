/*
 * Decides what happens to a dictation's final transcript. A result first has to name the expected
 * turn and be accepted by the turn ledger; then it is marked complete in the recovery queue if it
 * belongs to a segment. From there it either lets the recording go on with its next part, waits
 * for unfinished segments, or is merged with the earlier ones and put to the risk gate. The gate's
 * decision leads to the unified voice turn, a review, the result slip or an aborted turn. The
 * pending dictation is shared with the host and can be cleared on the way, so values needed later
 * are copied first.
 */
#include "durability/DictationDelivery.hpp"

#include "base/Text.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "durability/DictationSessionHost.hpp"
#include "durability/SyntheticQAReporting.hpp"
#include "durability/TranscriptReviewPresenting.hpp"
#include "durability/TurnOutcomeProjecting.hpp"
#include "durability/UnifiedVoiceTurnStarting.hpp"
#include "gateway/VoiceTurnASRRiskGate.hpp"

namespace roridud {
namespace {

TurnReference deliveryReferenceOf(const TurnFinalResult& result) {
  return TurnReference{result.turnID, result.generation, TurnMode::dictate};
}

// The mode is left out of the comparison, because a result is matched by id and generation alone.
bool resultNamesTurn(const TurnFinalResult& result, const TurnReference& turn) {
  return result.turnID == turn.id && result.generation == turn.generation;
}

}  // namespace

bool DictationDelivery::syntheticQARunning() const {
  return services_.syntheticQA != nullptr && services_.syntheticQA->running();
}

void DictationDelivery::deliverDictation(const TurnFinalResult& result,
                                         const std::optional<TurnReference>& uploadedFor) {
  auto& host = services_.host;
  auto& recovery = services_.recovery;
  auto& pending = host.pendingDictation();
  // A late result of an earlier turn (the upload of a checkpoint whose successor is now pending) must not be
  // applied to the pending utterance: an empty one would cancel the wrong turn and lose its text.
  if ((pending && !resultNamesTurn(result, pending->turn)) || (uploadedFor && !resultNamesTurn(result, *uploadedFor))) {
    recovery.log("忽略不属于当前待定听写 turn 或 generation 的转写结果");
    return;
  }
  // Copied now because pending refers to the host's own object, which is reset further down while
  // the segment id is still needed.
  const std::optional<Uuid> segmentID = pending ? pending->recoverySegmentID : std::nullopt;

  // An empty final for a segment that has audio is not taken as silence. This is tested before the
  // ledger accepts the result, so the turn is still open for what the HTTP fallback brings back.
  // If the fallback had already been started, the turn fails with its audio kept for a retry
  // instead of uploading again.
  if (segmentID && pending && !pending->audio.empty() && result.rawText.empty() && result.finalText.empty()) {
    if (pending->fallbackStarted) {
      recovery.failDictationTurnAfterFallback(pending->turn, "checkpoint 未获得可验证文字；音频保留待重试");
    } else {
      recovery.log("checkpoint authoritative final 为空；转 HTTP 验证而非丢段");
      host.httpFallbackDictation();
    }
    return;
  }

  if (!host.turnLedger().accept(result)) {
    recovery.log("忽略重复、迟到或非 authoritative 转写结果");
    return;
  }
  host.markFinal(result.turnID, result.generation);
  host.cancelDictateFallback();

  auto* queue = recovery.dictationRecovery();
  // The text is booked under its segment before any branch below delivers or continues, because
  // the completeness check further down asks the queue.
  if (segmentID && !recovery.dictationRecoveryCleanupIsQuarantined() && queue != nullptr) {
    bool marked = false;
    try {
      queue->markComplete(*segmentID, DictationCheckpointTranscript::of(result));
      marked = true;
    } catch (...) {
      // A failed mark ends the delivery here unless a continuation is armed and recovery is
      // already waiting in memory after a kept segment. Only with both can the text be held in
      // memory and the flow go on.
      if (!recovery.awaitsInMemoryAfterKeptSegment() || !recovery.dictationContinuationArmed) {
        Bytes audio = pending ? pending->audio.copy() : Bytes{};
        recovery.failLongDictationPersistence(std::move(audio), "转写已返回但无法持久化完整段；未执行不完整交付");
        return;
      }
      // The disk that refused the next segment refuses this mark too; the text is what the delivery needs.
      recovery.keepTranscriptInMemory(*segmentID, result);
    }
    if (marked) recovery.syncDictationSegmentsFromRecovery();
  }

  if (recovery.dictationContinuationArmed) {
    // The flag is used up by this result; left set, the next final would be taken for another
    // continuation instead of the end.
    recovery.dictationContinuationArmed = false;
    pending.reset();
    // Only a result without a segment id is appended directly. One already booked under its id
    // reaches the segments by that route, and appending it too would repeat its words.
    if (!segmentID && (!result.finalText.empty() || !result.rawText.empty())) {
      recovery.dictationSegments.push_back(result);
    }
    recovery.log("checkpoint 段转写完成（累计 " + std::to_string(recovery.dictationSegments.size()) + " 段），录音继续");
    queue = recovery.dictationRecovery();
    // The order matters: a segment held in memory is transcribed first, then a closing with a kept
    // segment is tried, and only after both does the queue decide between assembling and starting
    // the next turn.
    if (recovery.holdsSegmentInMemory()) {
      recovery.transcribeHeldSegment();
      return;
    }
    if (recovery.closeWithKeptSegment(deliveryReferenceOf(result))) {
      // Its words are among the segments already; the closing adds none.
      TurnFinalResult closing = result;
      closing.rawText.clear();
      closing.finalText.clear();
      deliverLastTranscript(closing);
      return;
    }
    if (!recovery.dictationRecoveryCleanupIsQuarantined() && queue != nullptr && queue->finalRequested()) {
      recovery.maybeDeliverDurableDictationAssembly();
    } else {
      recovery.beginDictationContinuationTurn();
    }
    recovery.scheduleDictationRecoveryRetry();
    return;
  }

  if (segmentID && !recovery.dictationRecoveryCleanupIsQuarantined() && queue != nullptr && queue->finalRequested()) {
    // Stored before the assembly is attempted, so that it is also there for a later attempt when
    // segments are still incomplete and only a retry is scheduled.
    recovery.durableFinalDeliveryResult = result;
    queue = recovery.dictationRecovery();
    if (recovery.dictationRecoveryCleanupIsQuarantined() || queue == nullptr || !queue->allComplete()) {
      pending.reset();
      host.setState(DictationStatusState::processing, "长听写仍有安全保留段待恢复；不会交付截断文本");
      recovery.scheduleDictationRecoveryRetry();
    } else {
      recovery.maybeDeliverDurableDictationAssembly();
    }
    return;
  }
  deliverLastTranscript(result);
}

void DictationDelivery::deliverLastTranscript(const TurnFinalResult& result) {
  auto& host = services_.host;
  auto& recovery = services_.recovery;
  // An empty marker matches no turn. On a match it is cleared first, so the slip is projected once
  // for this ending.
  if (recovery.memoryEndAwaitsEarlierSegments == deliveryReferenceOf(result)) {
    recovery.memoryEndAwaitsEarlierSegments.reset();
    // Written now it would read as the whole dictation; the earlier segments stay in the queue.
    const TurnFinalResult partial = recovery.assembleWithSegments(result);
    recovery.log("长听写前段仍待恢复；内存中转写的最后一段 → Result Slip，不写入目标");
    services_.projection.projectUnifiedResultSlip(partial.finalText, partial, deliveryReferenceOf(partial),
                                                  "长听写前段尚未转写，已转写的文字保留在结果条；未写入目标");
    return;
  }
  const TurnFinalResult assembled = recovery.assembleWithSegments(result);
  // Emptiness is judged after merging, not on the last part alone: a silent ending after two
  // spoken segments still delivers their words.
  if (assembled.finalText.empty()) {
    recovery.log("转写结果为空，未上屏");
    host.setState(DictationStatusState::error, "完整转写为空，请重试");
    host.settleSessionTurnAborted(deliveryReferenceOf(assembled));
    if (syntheticQARunning()) {
      services_.syntheticQA->failSyntheticQA("asr_final_empty");
    } else {
      recovery.scheduleIdle();
    }
    return;
  }
  evaluateAssembled(assembled);
}

void DictationDelivery::evaluateAssembled(const TurnFinalResult& assembled) {
  auto& host = services_.host;
  auto& recovery = services_.recovery;
  const std::string summary = VoiceTurnASRRiskGate::signalSummary(assembled);
  const auto decision = VoiceTurnASRRiskGate::evaluate(assembled);
  const TurnReference reference = deliveryReferenceOf(assembled);
  const auto note = [&](const TurnFinalResult& result, std::string_view admission) {
    if (syntheticQARunning()) services_.syntheticQA->noteASRFinal(result, admission);
  };

  if (const auto* turn = decision.proceedTurn()) {
    recovery.log("转写风险闸：放行 · " + summary + " → 统一回路");
    note(assembled, "clean_admitted");
    // The gate names the turn it admits, and the text goes on only if that is the turn this result
    // came from. Otherwise the delivery is aborted without starting a voice turn.
    if (*turn == reference) {
      services_.unifiedVoiceTurn.startUnifiedVoiceTurn(assembled);
    } else {
      abortDictationDelivery(reference, "risk_gate_admitted_other_turn", "本轮转写与当前录音不匹配，未写入目标");
    }
    return;
  }
  if (const auto* review = decision.heldReview()) {
    // Cancelled before any of the held outcomes, including the one that adopts a candidate below
    // and starts the voice turn afresh with the adopted text.
    services_.unifiedVoiceTurn.cancelPendingUnifiedVoiceTurnPreparation(review->turn);
    const auto& pending = host.pendingDictation();
    // The commit lane belongs to the pending dictation, so it may settle the conflict only while
    // that dictation is still the reviewed turn.
    if (pending && pending->turn == review->turn) {
      if (auto adopted = VoiceTurnASRRiskGate::resolveDictationLaneConflict(assembled, pending->commitLane)) {
        recovery.log("转写风险闸：听写车道自动采纳整段候选 · " + summary + " → 统一回路");
        note(assembled, "dictation_conflict_challenger_adopted");
        services_.unifiedVoiceTurn.startUnifiedVoiceTurn(*adopted);
        return;
      }
    }
    const bool twoCandidates = review->transcriptReview.has_value();
    if (twoCandidates) {
      note(assembled, "review_required");
      // When the panel is not presented, control falls through to the result slip, so the text is
      // still shown.
      if (services_.transcriptReview.presentTranscriptReview(assembled, review->turn)) {
        recovery.log("转写风险闸：拦截 · " + summary + " → 双候选复核面板");
        return;
      }
    } else {
      note(assembled, "review_only_result_slip");
    }
    recovery.log("转写风险闸：拦截 · " + summary + " → Result Slip，不写入目标");
    if (syntheticQARunning()) {
      services_.syntheticQA->failSyntheticQA("asr_review_result_slip");
      return;
    }
    services_.projection.projectUnifiedResultSlip(VoiceTurnASRRiskGate::reviewText(assembled), assembled, review->turn,
                                                  "转写质量需要确认；已保留原始文字，不会自动执行或写入");
    return;
  }
  // A speculative first round prepared for this turn must not outlive its voided final.
  services_.unifiedVoiceTurn.cancelPendingUnifiedVoiceTurnPreparation(reference);
  recovery.log("转写风险闸：合同无效 · " + summary + " → 作废本轮");
  note(assembled, "invalid_contract");
  host.settleSessionTurnAborted(reference);
  if (syntheticQARunning()) services_.syntheticQA->failSyntheticQA("asr_final_invalid");
}

void DictationDelivery::abortDictationDelivery(const TurnReference& expected, std::string_view reason,
                                               const std::string& userVisible) {
  auto& host = services_.host;
  const auto active = host.activeSessionTurn();
  // With no active turn this is false, so the error is shown. Only a different active turn counts
  // as a takeover; then the expected turn is settled but the state and the idle timer are left to
  // the newer one.
  const bool superseded = active && *active != expected;
  services_.recovery.log("听写交付中止：" + std::string(reason) +
                         (superseded ? std::string(" → 已被更新的一轮接管，不改变界面") : " → " + userVisible));
  if (superseded) {
    host.settleSessionTurnAborted(expected);
    return;
  }
  host.setState(DictationStatusState::error, userVisible);
  host.settleSessionTurnAborted(expected);
  services_.recovery.scheduleIdle();
}

void DictationDelivery::wholeUtteranceUploadFailed(const TurnReference& uploadedFor,
                                                   std::string_view localizedDescription) {
  services_.recovery.failDictationTurnAfterFallback(uploadedFor, "转写失败：" + std::string(localizedDescription));
}

}  // namespace roridud
