// The last step of every synthetic road: a sealed envelope planned by the real reply policy, the turn's one staged
// receipt, the result only shown (or spoken), and the receipt recorded once the projection is provably complete.
#include <exception>

#include "app/AppSyntheticQA.hpp"
#include "base/Text.hpp"
#include "response/envelope/model/AgentEventResponseProjection.hpp"
#include "response/envelope/model/QuestionAnswerResponsePlanner.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "outcome/VoiceTurnOutcomeProjection.hpp"
#include "voiceturn/HostControlEffectAuthority.hpp"

namespace roridud {

namespace {

// Raw text wins, and finalText stands in only when rawText is empty. With both empty the result is
// an empty string, which sealAndPlan refuses. The reference points into result, so it must not
// outlive it.
const std::string& rawFirst(const TurnFinalResult& result) {
  return result.rawText.empty() ? result.finalText : result.rawText;
}

// Speech and earcon are both off, so showing an already delivered envelope again makes no sound.
// The mode generation is passed in at the call, since the mode may have moved on since the first
// plan.
ResponseDeliveryPlan explicitResultSlipPlan(std::uint64_t modeGeneration) {
  return {ResponseSpeechProjection::none, ResponseTextProjection::resultSlip(), ResponseEarconProjection::none,
          ResponseRetentionPlan::ephemeral, modeGeneration};
}

}  // namespace

// Returns nullopt only after fail() has recorded a code, so callers simply return. The response ID
// joins prefix, turn and generation: "qa-control", turn "T" and generation 3 give
// "qa-control-T-3".
std::optional<AppSyntheticQA::Sealed> AppSyntheticQA::sealAndPlan(std::string_view responseIDPrefix,
                                                                  const std::string& canonicalText,
                                                                  ResponseOutcome outcome,
                                                                  ResponseDeliveryHint deliveryHint,
                                                                  ResponseContentShape contentShape,
                                                                  ResponseSurfaceOverride surfaceOverride,
                                                                  const TurnReference& expected) {
  // Trimming comes first, so text made only of whitespace is refused as empty. The text:: in the
  // initializer still means the namespace, because a name before :: is not looked up among
  // variables.
  const std::string text(text::trimmed(canonicalText));
  if (text.empty()) {
    fail("synthetic_envelope_text_empty");
    return std::nullopt;
  }
  // Declared outside the try block so the sealed envelope survives it. Any standard exception from
  // the classification, the open or the seal ends in the one code synthetic_envelope_seal_failed.
  std::optional<ResponseEnvelope> envelope;
  try {
    const std::string turnID = expected.idString();
    const std::string responseID =
        std::string(responseIDPrefix) + "-" + turnID + "-" + std::to_string(expected.generation);
    const std::string language = QuestionAnswerResponsePlanner::languageTag(text, text);
    // The open holds the envelope's field rules: identifiers, a generation other than 0, the language tag.
    ResponseCompiler compiler(ResponseEnvelopeOpen(
        responseID, turnID, expected.generation, language, ArtifactResponseSensitivityPolicy::classify(text), outcome,
        {}, std::nullopt, {}, false, deliveryHint,
        outcome == ResponseOutcome::artifact ? ResponseTextMutationSource::fidelityArtifact
                                             : ResponseTextMutationSource::none,
        std::nullopt));
    envelope = compiler.seal(text, std::nullopt, d_.driver.clock->wallNow());
  } catch (const std::exception&) {
    fail("synthetic_envelope_seal_failed");
    return std::nullopt;
  }
  d_.campaign.noteSealedEnvelope(*envelope);
  const ResponseDeliveryPlan plan = ReplyPolicyEngine::plan(ReplyPolicyRequest{
      *envelope, d_.projection.responseMode(), contentShape, surfaceOverride, nullptr, std::nullopt,
      d_.projection.environment()});
  d_.campaign.noteReplyPolicy(*envelope, plan);
  // The envelope is moved out here, so the planner and both campaign notes have to read it before
  // this line.
  return Sealed{std::move(*envelope), plan};
}

// There is one slot. A second stage() while it is filled fails and leaves the first receipt
// untouched; the slot is freed by dropStaged() or completeSyntheticQAProjection().
bool AppSyntheticQA::stage(const ResponseEnvelope& envelope, SyntheticQAExpectedSurface surface, bool cancelled) {
  if (staged_) {
    fail("synthetic_projection_overlap");
    return false;
  }
  SyntheticQAProjectionReceipt receipt;
  receipt.responseID = envelope.responseID();
  receipt.turnID = envelope.turnID();
  receipt.generation = envelope.generation();
  receipt.surface = surface;
  receipt.cancelled = cancelled;
  receipt.renderOnlyReceiptCount = 1;
  staged_ = std::move(receipt);
  return true;
}

// Discards the receipt without noting it in the campaign, unlike completeSyntheticQAProjection().
// The failing paths that use it call it before fail().
void AppSyntheticQA::dropStaged() { staged_.reset(); }

// Expects a receipt already staged. A rejection drops it and leaves the turn unsettled; on success
// the ledger turn is cancelled, the state goes idle and the turn is settled, while recording the
// receipt stays with the caller. detail must not be null, since a std::string is built from it.
bool AppSyntheticQA::deliverAndSettle(const Sealed& sealed, std::string_view rejectionCode, const char* detail,
                                      const TurnReference& expected) {
  if (std::holds_alternative<ResponseDeliveryRejection>(
          d_.projection.deliver(sealed.envelope, sealed.plan, ResponseDeliveryInvocation::initial))) {
    dropStaged();
    fail(rejectionCode);
    return false;
  }
  d_.projection.cancelLedgerTurn(expected);
  d_.projection.setState(AppState::idle, std::string(detail));
  d_.projection.settleTurn(expected, true);
  return true;
}

// Any surface other than resultSlip is staged as voice, and the receipt is never marked cancelled
// on this road.
bool AppSyntheticQA::stageSyntheticQAProjection(const ResponseEnvelope& envelope, Surface surface) {
  return stage(envelope,
               surface == Surface::resultSlip ? SyntheticQAExpectedSurface::resultSlip : SyntheticQAExpectedSurface::voice,
               false);
}

// Does nothing when no receipt is staged, so a second visibility report for the same slip cannot
// record the projection twice.
void AppSyntheticQA::completeSyntheticQAProjection() {
  if (!staged_) return;
  const SyntheticQAProjectionReceipt receipt = std::move(*staged_);
  // Moving out of *staged_ leaves the optional engaged; without this reset the next call would
  // pass the check above and record a moved-from receipt.
  staged_.reset();
  SyntheticQACampaign& qa = d_.campaign;
  qa.noteProjection(receipt);
  // Without speech nothing else will close the turn's silence: its providers and lane are checked now.
  if (qa.action.policySpeech == "none") {
    noteProviderFinal();
    qa.noteNoSpeechDeliveryClosed(speechSurfacesDrained());
  }
  maybeFinish();
}

// Success leaves the receipt staged: resultSlipVisible() completes it once the slip is reported
// visible. Only a rejection ends the projection here.
void AppSyntheticQA::reopenSyntheticQAResult(const ResponseEnvelope& envelope) {
  const ResponseDeliveryDispatchResult result = d_.projection.deliver(
      envelope, explicitResultSlipPlan(d_.projection.responseMode().generation),
      ResponseDeliveryInvocation::explicitReprojection);
  if (std::holds_alternative<ResponseDeliveryRejection>(result)) {
    dropStaged();
    fail("synthetic_result_slip_reprojection_rejected");
  }
}

void AppSyntheticQA::projectSyntheticSessionTransition(const VoiceTurnSessionTransition& transition,
                                                       const TurnFinalResult& sourceResult,
                                                       const TurnReference& expected) {
  if (!transition.transition) return fail("session_transition_missing");
  const auto sealed = sealAndPlan("qa-session-transition", rawFirst(sourceResult), ResponseOutcome::toolEvent,
                                  ResponseDeliveryHint::text, ResponseContentShape::exactText,
                                  ResponseSurfaceOverride::text, expected);
  if (!sealed) return;
  if (!stage(sealed->envelope, SyntheticQAExpectedSurface::sessionTransitionCancelled, true)) return;
  // The text hint and override are only inputs to the policy, so its answer is checked before
  // delivery. Either fault is enough: a result slip that also carries speech is refused just like
  // a silent plan without a slip.
  if (sealed->plan.speech != ResponseSpeechProjection::none ||
      sealed->plan.text.kind() != ResponseTextProjection::Kind::resultSlip) {
    dropStaged();
    return fail("session_projection_not_render_only");
  }
  // No session starts: the transition ends here, shown and cancelled.
  if (!deliverAndSettle(*sealed, "session_projection_rejected", "Synthetic QA · 会话 transition 已取消", expected)) return;
  // Runs after the turn is settled, with the receipt still staged, so the recording waits for the
  // slip to be seen.
  reopenSyntheticQAResult(sealed->envelope);
}

void AppSyntheticQA::projectSyntheticControlReceipt(const HostControlReceipt& receipt,
                                                    const TurnFinalResult& sourceResult,
                                                    const TurnReference& expected) {
  // The receipt must belong to this very turn: one of generation 7 for a turn of generation 8 is
  // refused. Nothing is staged yet, so there is nothing to drop.
  if (receipt.generation != std::uint64_t{expected.generation} || !receipt.applied || receipt.receiptID.empty()) {
    return fail("control_receipt_invalid");
  }
  const auto sealed = sealAndPlan("qa-control", rawFirst(sourceResult), ResponseOutcome::control,
                                  ResponseDeliveryHint::automatic, ResponseContentShape::exactText,
                                  ResponseSurfaceOverride::automatic, expected);
  if (!sealed) return;
  if (!stage(sealed->envelope, SyntheticQAExpectedSurface::hostControlReceipt, false)) return;
  if (!deliverAndSettle(*sealed, "control_projection_rejected", "Synthetic QA · 本地控制已验证", expected)) return;
  // Completes straight after delivery instead of waiting for a visibility report. If the slot has
  // been emptied by then, this has no effect.
  completeSyntheticQAProjection();
}

// The envelope is sealed, planned and staged but never delivered; the review surface shows the
// task instead. The receipt is completed only when the review is declined after it was reported
// visible.
void AppSyntheticQA::projectSyntheticTaskReview(const VoiceTurnTaskReview& review, const TurnFinalResult& sourceResult,
                                                const TurnReference& expected, std::uint64_t privacyEpoch) {
  if (!VoiceTurnOutcomeProjection::taskReviewBelongsTo(review, expected, privacyEpoch)) {
    return fail("task_review_identity_invalid");
  }
  const std::string task(text::trimmed(review.authoritativeTranscript));
  const auto sealed = sealAndPlan("qa-task-review", task, ResponseOutcome::toolEvent, ResponseDeliveryHint::text,
                                  ResponseContentShape::exactText, ResponseSurfaceOverride::text, expected);
  if (!sealed) return;
  if (!stage(sealed->envelope, SyntheticQAExpectedSurface::agentIslandReviewCancelled, true)) return;
  d_.projection.beginPromptReview();
  const PromptDraft draft{expected, sourceResult.resultID, task, task, task, true, true, true,
                          sourceResult.riskFlags, "unified-task-proposal-v1", ""};
  // Cleared before the review is shown, so a composition seen in an earlier review cannot count
  // for this one.
  taskReviewComposited_ = false;
  d_.projection.setState(AppState::processing, "Synthetic QA · Agent Island 待取消");
  const auto alive = std::weak_ptr<char>(alive_);
  const auto decided = [this, alive, expected](bool send) {
    // The token is tested first because finalizing_ is read through this, which may be gone when
    // the callback runs.
    if (alive.expired() || finalizing_) return;
    if (send) return refuseProhibitedEffect("providerDispatch", "provider_dispatch_attempted");
    if (!taskReviewComposited_) return fail("agent_island_cancelled_before_composition");
    // If another turn has become active meanwhile, it is neither settled nor set idle; the staged
    // receipt is completed either way.
    if (d_.projection.activeSessionTurn() == expected) {
      d_.projection.settleTurn(expected, false);
      d_.projection.setState(AppState::idle, std::nullopt);
    }
    completeSyntheticQAProjection();
  };
  const auto observed = [this, alive](bool visible) {
    if (alive.expired()) return;
    if (visible) {
      taskReviewComposited_ = true;
    } else {
      fail("agent_island_not_composited");
    }
  };
  // A review that could not be shown ends in the same code as one reported not visible.
  if (!d_.projection.showTaskReview(draft, decided, observed)) fail("agent_island_not_composited");
}

}  // namespace roridud
