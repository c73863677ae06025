/*
 * Keeps one held result pending while its two readings are on the panel, and decides whether a
 * click may still turn into a voice turn. presentTranscriptReview checks turn, ledger and privacy
 * state, stores them as the pending review and then asks the controller to show it. The
 * controller's callbacks lead back here: visibility posts the QA campaign's own choice, and an
 * action goes to handleSelect or handleDismiss. A selection repeats the checks against the host's
 * present state, because turn and privacy may have changed while the panel was up. Refusals and
 * dismissals of a pending review end in cancelPendingTranscriptReview, which clears the state
 * before it calls the host.
 */
#include "durability/TranscriptReviewFlow.hpp"

#include <algorithm>
#include <vector>

#include "base/async/Executor.hpp"
#include "durability/SyntheticQATranscriptReviewHooks.hpp"
#include "durability/TranscriptReviewController.hpp"
#include "durability/TranscriptReviewFlowHost.hpp"
#include "durability/TranscriptReviewPresentationAdmissionPolicy.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "gateway/TurnLedger.hpp"
#include "gateway/VoiceTurnASRRiskGate.hpp"

namespace roridud {

namespace {

// An empty `a`, from a result that yields no identity, matches nothing.
bool reviewFlowSameIdentity(const std::optional<VoiceTurnResultIdentity>& a, const VoiceTurnResultIdentity& b) {
  return a && *a == b;
}

}  // namespace

TranscriptReviewFlow::TranscriptReviewFlow(TranscriptReviewFlowHost& host, TranscriptReviewController& controller,
                                           Clock& clock, Executor& main)
    : host_(host), controller_(controller), main_(main), visibilityTimer_(clock, main) {
  const WeakPtr<TranscriptReviewFlow> weak = weakFactory_.weakPtr();
  controller_.setOnAction([weak](const TranscriptReviewAction& action) {
    TranscriptReviewFlow* flow = weak.get();
    return flow != nullptr ? flow->handleTranscriptReviewAction(action) : TranscriptReviewActionReceipt::rejected;
  });
  controller_.setOnVisible([weak] {
    if (TranscriptReviewFlow* flow = weak.get()) flow->transcriptReviewPanelDidBecomeVisible();
  });
}

TranscriptReviewFlow::~TranscriptReviewFlow() = default;

bool TranscriptReviewFlow::privacyCaptureBlocked() const {
  return host_.systemSleepCaptureBlocked() || host_.screenLockCaptureBlocked() || host_.secureInputCaptureBlocked();
}

bool TranscriptReviewFlow::fenceAcceptsEpochOf(PrivacyEffectPermit permit) const {
  return host_.privacyEffectFence().acceptedEpoch(permit).has_value();
}

bool TranscriptReviewFlow::presentTranscriptReview(const TurnFinalResult& result, const TurnReference& expected) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // A second review is refused rather than swapped in, so the pending one keeps its turn, permit
  // and offer.
  if (pendingTranscriptReview_) return false;
  const std::optional<VoiceTurnResultIdentity> identity = VoiceTurnResultIdentity::make(result);
  // The ledger is asked only when the result has an identity; without one the policy is told
  // false.
  const bool ledgerOwnsAcceptedWinner = identity && host_.turnLedger().ownsAcceptedWinner(*identity);
  if (!TranscriptReviewPresentationAdmissionPolicy::admits(expected, identity, host_.activeSessionTurn(),
                                                           host_.pendingDictationTurn(), ledgerOwnsAcceptedWinner)) {
    return false;
  }
  if (host_.secureKeyboardInputEnabled() || privacyCaptureBlocked()) return false;
  const std::optional<PrivacyEffectPermit> permit = host_.activeVoiceTurnPrivacyPermit();
  // The permit must be accepted for this very turn and its epoch must still be open in the fence.
  // It is stored below and checked again at the click.
  if (!permit || !host_.acceptsPrivacyEffect(*permit, expected) || !fenceAcceptsEpochOf(*permit)) return false;

  std::optional<PendingSyntheticTranscriptReviewSelection> synthetic;
  if (SyntheticQATranscriptReviewHooks* campaign = host_.syntheticQA()) {
    const std::optional<AgentLoopTranscriptSource> source =
        identity ? campaign->uniqueTranscriptReviewSource(result) : std::nullopt;
    // The campaign needs exactly one matching reading. Failing it counts as handled, so true is
    // returned and the caller does not fall back to the result slip.
    if (!source) {
      host_.failSyntheticQA("transcript_review_reference_not_unique");
      return true;
    }
    synthetic = PendingSyntheticTranscriptReviewSelection{campaign, *identity, *source};
  }

  // All pending state and the timer are set before present(), which may call
  // transcriptReviewPanelDidBecomeVisible before it returns. Set afterwards, the timer would start
  // after the call meant to stop it and fail a run whose panel is visible.
  pendingTranscriptReview_ = PendingTranscriptReview{result, expected, *permit, permit->epoch};
  pendingSyntheticTranscriptReviewSelection_ = synthetic;
  if (synthetic) {
    visibilityTimer_.start(kSyntheticVisibilityBound, [this] {
      visibilityTimer_.stop();
      host_.failSyntheticQA("transcript_review_not_visible");
    });
  }
  if (controller_.present(result)) {
    host_.setIdle(std::string(kChooseDetail));
    return true;
  }
  // Nothing was shown, so the state set above is taken back; a review left pending would make the
  // check at the top refuse later ones.
  pendingTranscriptReview_.reset();
  pendingSyntheticTranscriptReviewSelection_.reset();
  visibilityTimer_.stop();
  return false;
}

void TranscriptReviewFlow::transcriptReviewPanelDidBecomeVisible() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  host_.setIdle(std::string(kChooseDetail));
  // Only the timer ends here. The selection stays stored until the posted task takes it.
  if (pendingSyntheticTranscriptReviewSelection_) visibilityTimer_.stop();
  // Posted, so that the campaign's click never runs inside the presentation that is still being built.
  main_.post(weakFactory_.weakPtr().bind(
      [](TranscriptReviewFlow& flow) { flow.consumePendingSyntheticTranscriptReviewSelection(); }));
}

void TranscriptReviewFlow::consumePendingSyntheticTranscriptReviewSelection() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!pendingSyntheticTranscriptReviewSelection_) return;
  // Taken out before it is used, so that a second posted task finds nothing and the campaign
  // clicks once.
  const PendingSyntheticTranscriptReviewSelection selection = *pendingSyntheticTranscriptReviewSelection_;
  pendingSyntheticTranscriptReviewSelection_.reset();
  SyntheticQATranscriptReviewHooks* campaign = host_.syntheticQA();
  const bool finalizing = campaign != nullptr && campaign->isFinalizing();
  // The world may have changed between post and run. The stored campaign pointer is only compared,
  // not dereferenced; calls go to the campaign the host reports now. The pending result and the
  // panel must both still carry the identity the selection was made for.
  const bool bound = campaign != nullptr && campaign == selection.campaignObject && !finalizing &&
                     pendingTranscriptReview_ &&
                     reviewFlowSameIdentity(VoiceTurnResultIdentity::make(pendingTranscriptReview_->result),
                                            selection.resultIdentity) &&
                     controller_.isPresenting(selection.resultIdentity);
  if (bound) {
    if (!controller_.selectPresentedCandidate(selection.source)) {
      host_.failSyntheticQA("transcript_review_action_rejected");
    }
  } else if (!finalizing) {
    host_.failSyntheticQA("transcript_review_visible_binding_invalid");
  }
}

TranscriptReviewActionReceipt TranscriptReviewFlow::handleTranscriptReviewAction(const TranscriptReviewAction& action) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (const auto* dismiss = std::get_if<TranscriptReviewAction::Dismiss>(&action.payload)) {
    return handleDismiss(dismiss->resultIdentity);
  }
  return handleSelect(std::get<TranscriptReviewAction::Select>(action.payload).request);
}

TranscriptReviewActionReceipt TranscriptReviewFlow::handleDismiss(const VoiceTurnResultIdentity& identity) {
  if (pendingTranscriptReview_ &&
      reviewFlowSameIdentity(VoiceTurnResultIdentity::make(pendingTranscriptReview_->result), identity)) {
    // The controller has already retired its panel, but the review is still pending here; this
    // aborts its turn and shows the status line.
    cancelPendingTranscriptReview(true, std::string(kDismissedDetail));
    // A QA run chooses a reading; it never dismisses.
    if (host_.syntheticQA() != nullptr) host_.failSyntheticQA("transcript_review_dismissed");
    return TranscriptReviewActionReceipt::accepted;
  }
  if (host_.syntheticQA() != nullptr) host_.failSyntheticQA("transcript_review_dismiss_identity_invalid");
  return TranscriptReviewActionReceipt::rejected;
}

TranscriptReviewActionReceipt TranscriptReviewFlow::handleSelect(const TranscriptReviewChoiceRequest& request) {
  if (!pendingTranscriptReview_) return rejectSelection(request);
  // A copy, because the member is reset below while `expected`, a reference into this copy, is
  // still passed to the host.
  const PendingTranscriptReview pending = *pendingTranscriptReview_;
  const TurnReference& expected = pending.expected;
  TranscriptReviewOfferAuthority* authority = request.authority.get();
  // Stops at the first failed condition. Pending dictation, active session turn and ledger
  // generation must all still name the expected turn, so a choice made after a newer turn has
  // begun is refused. transcriptReviewSelectionRejectionCode repeats these tests to name the
  // reason; a condition added here needs its counterpart there.
  const bool passes = [&] {
    if (!reviewFlowSameIdentity(VoiceTurnResultIdentity::make(pending.result), request.resultIdentity)) return false;
    if (authority == nullptr || !authority->authorizes(pending.result, request.candidate)) return false;
    const std::optional<TurnReference> dictation = host_.pendingDictationTurn();
    if (!dictation || !(*dictation == expected)) return false;
    const std::optional<TurnReference> active = host_.activeSessionTurn();
    if (!active || !(*active == expected)) return false;
    if (!host_.turnLedger().isCurrent(expected.id, expected.generation)) return false;
    if (host_.secureKeyboardInputEnabled() || privacyCaptureBlocked()) return false;
    if (!host_.acceptsPrivacyEffect(pending.privacyPermit, expected)) return false;
    if (!fenceAcceptsEpochOf(pending.privacyPermit)) return false;
    // Compares with the epoch saved when the review was presented.
    if (pending.privacyPermit.epoch != pending.privacyEpoch) return false;
    // Again, immediately before the offer is spent.
    return authority->authorizes(pending.result, request.candidate);
  }();
  if (!passes) return rejectSelection(request);

  // Spent before the gate is asked for the chosen result, so the offer stays used even when the
  // gate yields none.
  authority->consume();
  const std::optional<TurnFinalResult> chosen =
      VoiceTurnASRRiskGate::resolveExplicitTranscriptChoice(pending.result, request.candidate);
  if (!chosen) return rejectSelection(request);
  if (SyntheticQATranscriptReviewHooks* campaign = host_.syntheticQA()) {
    // The campaign must record the choice before the turn starts. If it refuses, the review is
    // cancelled and its turn aborted, and nothing is started.
    if (!campaign->noteTranscriptReviewSelection(pending.result, request.candidate)) {
      cancelPendingTranscriptReview(true, std::string(kMismatchDetail));
      host_.failSyntheticQA("transcript_review_selection_invalid");
      return TranscriptReviewActionReceipt::rejected;
    }
  }
  // Cleared before the host is called: a review presented from inside the new turn would otherwise
  // be refused as a second one. The speculative preparation is dropped before the turn starts with
  // the chosen text.
  pendingTranscriptReview_.reset();
  host_.cancelPendingUnifiedVoiceTurnPreparation(expected);
  host_.startUnifiedVoiceTurn(*chosen);
  return TranscriptReviewActionReceipt::accepted;
}

TranscriptReviewActionReceipt TranscriptReviewFlow::rejectSelection(const TranscriptReviewChoiceRequest& request) {
  // The code is worked out first, since cancelling clears the pending review and revokes the live
  // offer; afterwards the answer would be that nothing is pending.
  const std::string code = transcriptReviewSelectionRejectionCode(request);
  cancelPendingTranscriptReview(true, std::string(kRejectedDetail));
  if (host_.syntheticQA() != nullptr) host_.failSyntheticQA(code);
  return TranscriptReviewActionReceipt::rejected;
}

std::string TranscriptReviewFlow::transcriptReviewSelectionRejectionCode(
    const TranscriptReviewChoiceRequest& request) const {
  if (!pendingTranscriptReview_) return "transcript_review_rejected_no_pending";
  const PendingTranscriptReview& pending = *pendingTranscriptReview_;
  const TurnReference& expected = pending.expected;
  const TranscriptReviewOfferAuthority* authority = request.authority.get();
  // handleSelect spends the offer just before it asks the gate, so a refusal by the gate arrives
  // here with the offer consumed. Tested first, it is explained by the gate's conditions and not
  // reported as an unauthorized request.
  if (authority != nullptr && authority->consumed()) {
    return explicitTranscriptChoiceRejectionCode(pending.result, request.candidate);
  }
  if (!reviewFlowSameIdentity(VoiceTurnResultIdentity::make(pending.result), request.resultIdentity)) {
    return "transcript_review_rejected_result_identity";
  }
  if (authority == nullptr || !authority->authorizes(pending.result, request.candidate)) {
    return "transcript_review_rejected_unauthorized_request";
  }
  const std::optional<TurnReference> dictation = host_.pendingDictationTurn();
  if (!dictation || !(*dictation == expected)) return "transcript_review_rejected_dictation_turn";
  const std::optional<TurnReference> active = host_.activeSessionTurn();
  if (!active || !(*active == expected)) return "transcript_review_rejected_session_turn";
  if (!host_.turnLedger().isCurrent(expected.id, expected.generation)) {
    return "transcript_review_rejected_stale_generation";
  }
  // Both input conditions share one line in handleSelect but get separate codes here.
  if (host_.secureKeyboardInputEnabled()) return "transcript_review_rejected_secure_input";
  if (privacyCaptureBlocked()) return "transcript_review_rejected_privacy_capture_blocked";
  if (!host_.acceptsPrivacyEffect(pending.privacyPermit, expected)) return "transcript_review_rejected_privacy_permit";
  if (!fenceAcceptsEpochOf(pending.privacyPermit) || pending.privacyPermit.epoch != pending.privacyEpoch) {
    return "transcript_review_rejected_privacy_epoch";
  }
  // Reached when every condition holds at this second look.
  return "transcript_review_host_action_rejected";
}

std::string TranscriptReviewFlow::explicitTranscriptChoiceRejectionCode(const TurnFinalResult& result,
                                                                        const ASRTranscriptReviewCandidate& candidate) {
  const VoiceTurnASRRiskGateDecision decision = VoiceTurnASRRiskGate::evaluate(result);
  const VoiceTurnASRRiskReview* held = decision.heldReview();
  if (held == nullptr) return "transcript_review_rejected_not_review_result";
  if (!held->transcriptReview) return "transcript_review_rejected_review_absent";
  const std::vector<ASRTranscriptReviewCandidate>& candidates = held->transcriptReview->candidates;
  // The candidate must equal one that the gate lists for this result now.
  if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
    return "transcript_review_rejected_candidate_absent";
  }
  std::vector<std::string> asrFlags;
  for (const std::string& flag : result.riskFlags) {
    if (flag.starts_with("asr_")) asrFlags.push_back(flag);
  }
  // The flags with the asr_ prefix must be exactly the one conflict flag. A further flag such as
  // asr_x, the conflict flag twice or no such flag at all is refused, while a flag without the
  // prefix is not counted.
  if (asrFlags != std::vector<std::string>{std::string(VoiceTurnASRRiskGate::protectedAtomConflictFlag)}) {
    return "transcript_review_rejected_risk_flags";
  }
  if (result.retryable) return "transcript_review_rejected_retryable";
  return "transcript_review_host_action_rejected";
}

void TranscriptReviewFlow::cancelPendingTranscriptReview(bool settle, const std::string& detail) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  const std::optional<PendingTranscriptReview> pending = std::move(pendingTranscriptReview_);
  // Moving from an optional leaves it engaged with a moved-from value, so it has to be reset to
  // read as empty.
  pendingTranscriptReview_.reset();
  pendingSyntheticTranscriptReviewSelection_.reset();
  visibilityTimer_.stop();
  controller_.retireSilently();
  // With nothing pending, timer and panel are still cleared, but no turn is aborted and the status
  // line stays. A late click is thus refused without touching a newer turn.
  if (pending && settle) {
    host_.settleSessionTurnAborted(pending->expected);
    host_.setIdle(detail);
  }
}

}  // namespace roridud
