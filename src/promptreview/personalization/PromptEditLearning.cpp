/*
 * Turns the difference between a reviewed prompt and the text the user sent into
 * correction-learning requests. learnFromPreviewEdit mines word pairs from the two texts, builds a
 * single receipt through syntheticReceipt, records it in the insertion ledger and then registers
 * the pairs one by one against that receipt. Pairs that are not rejected become session hot-words;
 * the menu update and the log line follow only if at least one pair was accepted.
 */
#include "promptreview/personalization/PromptEditLearning.hpp"

#include "base/Uuid.hpp"
#include "delivery/CorrectionDigest.hpp"

namespace roridud {

AnchoredInsertionReceipt PromptEditLearning::syntheticReceipt(const PromptDraft& draft, const std::string& baseline,
                                                              std::string receiptID, Date now) {
  const std::string turnID = draft.turn.idString();
  const std::string generation = std::to_string(draft.turn.generation);
  const std::string selection = "editor_g" + generation;
  // The kind is digested along with the value, so equal values used for two different kinds still
  // give the digest different input.
  const auto anchor = [](std::string_view kind, std::string_view value) {
    return CorrectionDigest::privateParts({CorrectionDigest::kAnchorLabel, kind, value});
  };
  // For turn "T" in generation 2 the source turn is "agent_T_2" and the selection value
  // "editor_g2". The document fingerprint leaves the generation out, so only the selection tells
  // two generations of a turn apart.
  return AnchoredInsertionReceipt{
      .receiptID = std::move(receiptID),
      .sourceTurnID = StableRuntimeID<VoiceTurnIDScope>("agent_" + turnID + "_" + generation),
      .anchor = AnchoredInsertionAnchor{.appFingerprint = anchor("app", "com.internal.roridud"),
                                        .windowFingerprint = anchor("window", "prompt-preview"),
                                        .documentFingerprint = anchor("document", turnID),
                                        .selectionFingerprint = anchor("selection", selection)},
      .injectedTextHash = CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, baseline}),
      .injectedAt = now};
}

void PromptEditLearning::learnFromPreviewEdit(const PromptDraft& draft, const std::optional<std::string>& baseline,
                                              const std::string& edited) {
  if (d_.syntheticQAActive()) return;
  SpanReadbackCorrectionLearning* learning = d_.learning ? d_.learning() : nullptr;
  AnchoredInsertionLedger* ledger = d_.insertionLedger ? d_.insertionLedger() : nullptr;
  if (learning == nullptr || ledger == nullptr || !baseline) return;
  if (baseline->empty() || *baseline == edited) return;
  const std::vector<MinedCorrectionPair> pairs =
      learning->editPairs(*baseline, edited, std::string_view(draft.rawText), maximumPairs, EditedTextEnds::ownTextOnly);
  // Mining comes before recording, so an edit that yields no pair leaves no entry in the ledger.
  if (pairs.empty()) return;

  const AnchoredInsertionReceipt receipt =
      syntheticReceipt(draft, *baseline, Uuid::random().lowercaseString(), d_.clock.wallNow());
  // Recorded ahead of the loop, so the ledger already holds the receipt when the engine handles
  // the requests that carry it.
  ledger->record(receipt, AnchoredInsertionLearningEligibility::automaticCorrection, d_.clock.wallNow());

  int learnedCount = 0;
  // The miner is asked for at most three; a learning engine that returns more does not get more registered.
  for (std::size_t i = 0; i < pairs.size() && i < maximumPairs; ++i) {
    // The index keeps the signals of one draft distinct: the second pair of result "R" is
    // "preview_R_1". The current anchor is the receipt's own, which presents the edit as made
    // exactly where the text was inserted.
    const AnchoredEditCorrectionRequest request{.signalID = "preview_" + draft.resultID + "_" + std::to_string(i),
                                                .receipt = receipt,
                                                .currentAnchor = receipt.anchor,
                                                .originalInjectedText = *baseline,
                                                .editedText = edited,
                                                .kind = CorrectionMemoryKind::lexicon,
                                                .scopeKind = "global",
                                                .scopeIdentifier = "global",
                                                .cue = pairs[i].cue,
                                                .preferredValue = pairs[i].preferredValue,
                                                .occurredAt = d_.clock.wallNow()};
    CorrectionLearningOutcome result;
    try {
      result = learning->recordAnchoredEdit(request);
    } catch (...) {
      continue;  // a failed registration counts as nothing
    }
    using Kind = CorrectionLearningOutcome::Kind;
    if (result.kind == Kind::rejected) continue;
    // Runs for outcomes other than a rejection, while the count below takes accepted ones only.
    // With one pair accepted, one rejected and one of another kind, two hot-words are noted and
    // the count is 1.
    d_.hotwords.noteSessionCorrectionHotword(pairs[i].preferredValue);
    if (result.kind == Kind::accepted) ++learnedCount;
  }
  // Hot-words noted in the loop stay in force even when nothing was counted.
  if (learnedCount == 0) return;
  if (d_.updatePersonalizationMenu) d_.updatePersonalizationMenu();
  d_.log("preview 编辑差异学到 " + std::to_string(learnedCount) + " 条纠错（内容仅存加密个性化库；本轮热词已生效）");
}

}  // namespace roridud
