/*
 * Turns what a user corrects, aloud or by editing delivered text, into recorded corrections and
 * session hotwords. Self-corrections are mined directly from the raw and final text of a result,
 * while a timer or a key press later reads the target field back and compares the edited span with
 * what was inserted. Both paths get candidate pairs from the learning object, record them one at a
 * time, and stay off while synthetic QA is loaded. The read-back runs share a set of finished
 * result ids and a map of attempt counts, which stop repeated triggers for one result.
 */
#include "outcome/SpanReadbackLearning.hpp"

#include <exception>
#include <utility>

#include "base/DictationKeyName.hpp"

namespace roridud {
namespace {

bool learned(const CorrectionLearningOutcome& result) {
  return result.kind != CorrectionLearningOutcome::Kind::rejected;
}

}  // namespace

void SpanReadbackLearning::mineInUtteranceSelfCorrections(const TurnFinalResult& result,
                                                          const PendingDictation& pending,
                                                          VoiceTurnWriteMutationSource mutationSource) {
  if (mutationSource != VoiceTurnWriteMutationSource::fidelityArtifact || d_.syntheticQALoaded()) return;
  // The std::function is tested before the call because calling an empty one throws; an unset
  // provider and a null result both end here quietly.
  SpanReadbackCorrectionLearning* learning = d_.learning ? d_.learning() : nullptr;
  if (learning == nullptr) return;
  const std::vector<MinedCorrectionPair> pairs =
      learning->selfCorrectionPairs(result.rawText, result.finalText, kMaximumSelfCorrectionPairs);
  if (pairs.empty()) return;
  const std::string correctionOf =
      "dictation_" + pending.turn.idString() + "_" + std::to_string(pending.turn.generation);
  int count = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const MinedCorrectionPair& pair = pairs[i];
    ExplicitVoiceCorrectionRequest request;
    // The index is the pair's position, not the number learned so far, so ids stay distinct when a
    // pair is skipped: for result "r1" the second pair is always "selfcorr_r1_1".
    request.signalID = "selfcorr_" + result.resultID + "_" + std::to_string(i);
    request.correctionOfTurnID = correctionOf;
    request.semanticReceiptID = result.resultID + "_selfcorr_" + std::to_string(i);
    request.spokenCommand = pair.clause;
    request.semanticGuardPassed = true;
    request.cue = pair.cue;
    request.preferredValue = pair.preferredValue;
    request.occurredAt = d_.clock.wallNow();
    // A rejection or a standard exception costs this pair only; the loop goes on, and the hotword
    // and the count are reached only after acceptance.
    try {
      if (!learned(learning->recordExplicitVoiceCorrection(request))) continue;
    } catch (const std::exception&) {
      continue;
    }
    d_.noteSessionCorrectionHotword(pair.preferredValue);
    ++count;
  }
  if (count == 0) return;
  d_.updatePersonalizationMenu();
  d_.log("口中自纠捕获 " + std::to_string(count) + " 条（内容仅存加密个性化库；本轮热词生效）");
}

void SpanReadbackLearning::scheduleSpanReadback(const std::string& resultID,
                                                VoiceTurnWriteMutationSource mutationSource) {
  // Returning here leaves the timer untouched, so a read-back already pending for an earlier
  // result still runs.
  if (mutationSource != VoiceTurnWriteMutationSource::fidelityArtifact || d_.syntheticQALoaded()) return;
  // The timer belongs to this object and dies with it, so the job may name it.
  timer_.start(kReadbackDelay, [this, resultID] {
    // A capture at this moment skips the timed read-back for good; the next fn press may still read it back.
    if (d_.captureIdle()) runSpanReadback(resultID, "t30");
  });
}

void SpanReadbackLearning::forgetResultsNoLongerDelivered() {
  // The sweep waits until more than twice the log's maximum is remembered, which spares most runs
  // the walk over the deliveries. An id moves from the attempts to the processed set and is never
  // in both, so the sum counts each result once.
  if (rememberedResults() <= 2 * RecentDeliveryLog::maximumEntries) return;
  std::set<std::string, std::less<>> delivered;
  for (const DeliveredTurnRecord& record : d_.recentDeliveries.entries()) delivered.insert(record.resultID);
  std::erase_if(processed_, [&](const std::string& id) { return !delivered.contains(id); });
  std::erase_if(attempts_, [&](const auto& entry) { return !delivered.contains(entry.first); });
}

void SpanReadbackLearning::runSpanReadback(const std::string& resultID, std::string_view trigger) {
  if (d_.syntheticQALoaded() || processed_.contains(resultID)) return;
  // With five attempts counted a sixth run still passes and raises the count to six; the seventh
  // stops here.
  if (const auto found = attempts_.find(resultID); found != attempts_.end() && found->second >= kMaximumCountedReadbacks) {
    return;
  }
  const std::optional<DeliveredTurnRecord> record = d_.recentDeliveries.fidelityEntryForAutomaticReadback(resultID);
  if (!record || !record->receipt || !record->target) return;
  SpanReadbackCorrectionLearning* learning = d_.learning ? d_.learning() : nullptr;
  AnchoredInsertionLedger* ledger = d_.insertionLedger ? d_.insertionLedger() : nullptr;
  if (learning == nullptr || ledger == nullptr) return;
  // Ownership is checked before the target is read, so a receipt the ledger does not own for
  // automatic correction leads to no read at all.
  if (!ledger->owns(*record->receipt, AnchoredInsertionReceiptPurpose::automaticCorrection, d_.clock.wallNow())) return;
  const std::optional<SpanReadbackObservation> observed = d_.readback(*record->target);
  if (!observed) return;

  // Counted only once the field was really read: the exits above, such as a target that lost
  // focus, use up none of the six attempts.
  ++attempts_[resultID];
  forgetResultsNoLongerDelivered();
  const std::optional<std::string> span = learning->editedSpan(
      record->finalText, observed->currentValue, ledger->bounds(*record->receipt, d_.clock.wallNow()));
  // No span or an unchanged one ends the run without marking the result processed, so a later
  // trigger may still find an edit.
  if (!span || *span == record->finalText) return;
  const std::string& edited = *span;
  const std::vector<MinedCorrectionPair> pairs =
      learning->editPairs(record->finalText, edited,
                          record->rawText.empty() ? std::nullopt : std::optional<std::string_view>(record->rawText),
                          kMaximumEditPairs, EditedTextEnds::seams);
  if (pairs.empty()) return;
  // Marked before anything is recorded: once pairs are mined the result is finished, even if every
  // pair is then rejected.
  processed_.insert(resultID);
  attempts_.erase(resultID);

  // The window is taken from the receipt only where the application and document are still the same.
  const AnchoredInsertionAnchor now = observed->descriptor.privacyAnchor();
  const AnchoredInsertionAnchor& then = record->receipt->anchor;
  const bool sameDocument =
      now.appFingerprint == then.appFingerprint && now.documentFingerprint == then.documentFingerprint;
  // If application and document both match, the receipt's window replaces the one just observed;
  // if either differs, the observed window stays. The selection always comes from the receipt, so
  // a caret moved since delivery does not show in this anchor.
  const AnchoredInsertionAnchor current{now.appFingerprint, sameDocument ? then.windowFingerprint : now.windowFingerprint,
                                        now.documentFingerprint, then.selectionFingerprint};
  int learnedCount = 0;
  int rejectedCount = 0;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const AnchoredEditCorrectionRequest request{.signalID = "readback_" + resultID + "_" + std::to_string(k),
                                                .receipt = *record->receipt,
                                                .currentAnchor = current,
                                                .originalInjectedText = record->finalText,
                                                .editedText = edited,
                                                .cue = pairs[k].cue,
                                                .preferredValue = pairs[k].preferredValue,
                                                .occurredAt = d_.clock.wallNow()};
    bool accepted = false;
    try {
      accepted = learned(learning->recordAnchoredEdit(request));
    } catch (const std::exception&) {
      accepted = false;
    }
    if (!accepted) {
      ++rejectedCount;
      continue;
    }
    d_.noteSessionCorrectionHotword(pairs[k].preferredValue);
    ++learnedCount;
  }
  // The next press of the dictation key is named as the user knows it.
  const std::string label =
      "上屏编辑回读(" + (trigger == "fn" ? dictationKeyName() : std::string(trigger)) + ")";
  if (rejectedCount > 0) {
    d_.log(label + "有 " + std::to_string(rejectedCount) + " 对被拒（内容与原始值未写日志）");
  }
  if (learnedCount > 0) {
    d_.updatePersonalizationMenu();
    d_.log(label + "学到 " + std::to_string(learnedCount) + " 条（内容仅存加密个性化库；本轮热词生效）");
  }
}

}  // namespace roridud
