/*
 * Turns a result that the risk gate holds for review into an offer on the panel, and a button
 * press into one action for the registered handler. The live offer sits in active_ with its result
 * and review, and its authority is shared with the request sent out, so a revocation here is seen
 * by whoever still holds that request. A newer presentation replaces the older one, and a choice
 * or dismissal ends in retireSilently unless the handler has already put up a new offer.
 */
#include "durability/TranscriptReviewController.hpp"

#include <limits>

#include "gateway/VoiceTurnASRRiskGate.hpp"

namespace roridud {

TranscriptReviewController::TranscriptReviewController(ScreenProvider targetScreenProvider, bool ordersFront,
                                                       PanelFactory makePanel,
                                                       std::uint64_t firstPresentationGeneration)
    : targetScreenProvider_(std::move(targetScreenProvider)),
      ordersFront_(ordersFront),
      makePanel_(std::move(makePanel)),
      nextPresentationGeneration_(firstPresentationGeneration == 0 ? 1 : firstPresentationGeneration) {}

TranscriptReviewController::~TranscriptReviewController() = default;

std::pair<int, int> TranscriptReviewController::panelOrigin(const TranscriptReviewScreenArea& area) {
  // The area's own x is part of the sum, so a screen that does not start at 0 works too: x 1920
  // and width 1280 give the centre 2560, from which half the panel width is taken.
  return {area.x + area.width / 2 - TranscriptReviewPanel::kWidth / 2, area.y + TranscriptReviewPanel::kTopMargin};
}

TranscriptReviewPanel& TranscriptReviewController::ensurePanel() {
  if (!panel_) panel_ = makePanel_(*this);
  return *panel_;
}

bool TranscriptReviewController::present(const TurnFinalResult& result) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  const VoiceTurnASRRiskGateDecision decision = VoiceTurnASRRiskGate::evaluate(result);
  const VoiceTurnASRRiskReview* held = decision.heldReview();
  if (held == nullptr || !held->transcriptReview) return false;
  const ASRTranscriptReview& review = *held->transcriptReview;
  // The offer is made before any member changes, so when none can be made an earlier presentation
  // stays up with its offer live.
  std::shared_ptr<TranscriptReviewOfferAuthority> authority =
      TranscriptReviewOfferAuthority::make(result, review.candidates, nextPresentationGeneration_);
  if (!authority) return false;

  if (active_) active_->authority->revoke();
  // Generation 0 is never issued, so a wrapped counter cannot produce an offer equal to a default value.
  nextPresentationGeneration_ = nextPresentationGeneration_ == std::numeric_limits<std::uint64_t>::max()
                                    ? 1
                                    : nextPresentationGeneration_ + 1;
  // Result and review are copied: `review` refers into the local decision, which is gone when this
  // method returns, while the clicks come later.
  active_ = ActivePresentation{result, review, std::move(authority)};
  rebuildContent();
  // A review without one candidate of each source cannot be shown; reporting it as shown would leave the
  // coordinator waiting for a choice that no button can make.
  if (!active_) return false;

  // Placed before it is ordered front, so that it does not first appear at its old position.
  // Without an area the panel stays where it was.
  if (targetScreenProvider_) {
    if (const std::optional<TranscriptReviewScreenArea> area = targetScreenProvider_()) {
      const auto [x, y] = panelOrigin(*area);
      ensurePanel().moveTo(x, y);
    }
  }
  if (ordersFront_) {
    TranscriptReviewPanel& panel = ensurePanel();
    panel.orderFrontWithoutActivating();
    if (panel.isVisible() && onVisible_) onVisible_();
  }
  return true;
}

void TranscriptReviewController::rebuildContent() {
  if (!active_) return;
  const ASRTranscriptReviewCandidate* live = active_->review.candidate(AgentLoopTranscriptSource::streaming);
  const ASRTranscriptReviewCandidate* wholeRecording =
      active_->review.candidate(AgentLoopTranscriptSource::challenger);
  if (live == nullptr || wholeRecording == nullptr) {
    // Emptying active_ is also how present() learns that nothing was shown.
    retireSilently();
    return;
  }
  ensurePanel().showCandidates(*live, *wholeRecording);
}

bool TranscriptReviewController::isPresenting(const VoiceTurnResultIdentity& identity) const {
  return active_ && active_->authority->resultIdentity() == identity;
}

bool TranscriptReviewController::selectPresentedCandidate(AgentLoopTranscriptSource source) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!active_) return false;
  const ASRTranscriptReviewCandidate* candidate = active_->review.candidate(source);
  if (candidate == nullptr) return false;
  // The request holds its own copies and a share of the authority, so it stays valid when the
  // handler retires this controller and active_ is reset.
  TranscriptReviewChoiceRequest request{active_->authority->resultIdentity(), *candidate, active_->authority};
  if (!request.authority->authorizes(active_->result, request.candidate)) {
    retireSilently();
    return false;
  }
  if (!onAction_) {
    retireSilently();
    return false;
  }
  // The handler may retire this controller (or even present again) from inside; nothing of `active_` is used
  // after it returns, and a presentation it made is left standing.
  const std::shared_ptr<TranscriptReviewOfferAuthority> offer = request.authority;
  const TranscriptReviewActionReceipt receipt = onAction_(TranscriptReviewAction::select(std::move(request)));
  // After a plain return active_ still holds this offer and is retired here. If the handler
  // presented again, the authorities differ and the new offer stays.
  if (!active_ || active_->authority == offer) retireSilently();
  return receipt == TranscriptReviewActionReceipt::accepted;
}

void TranscriptReviewController::performDismiss() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!active_) return;
  // Copied first, because retiring destroys active_. Reporting comes last, so a presentation that
  // the handler makes is not retired here.
  VoiceTurnResultIdentity identity = active_->authority->resultIdentity();
  active_->authority->revoke();
  retireSilently();
  if (onAction_) (void)onAction_(TranscriptReviewAction::dismiss(std::move(identity)));
}

void TranscriptReviewController::retireSilently() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (active_) active_->authority->revoke();
  active_.reset();
  if (panel_) panel_->orderOutAndEmpty();
}

}  // namespace roridud
