/*
 * Puts one memory card or one destination choice on a surface at a time and turns presses,
 * shortcuts, timers and coordinator results into events for the owner. Each presentation gets a
 * random ID and its own authority; a press must get past that authority before anything happens. A
 * permitted action runs the coordinator on the background executor, then its result is posted to
 * the main executor, where finish picks the next phase and apply replaces the presentation. Work
 * in flight is tied to the controller by weak pointers, a shared cancelled flag and the
 * presentation ID, so late results fall away. While boundaryConcealed_ is set, new phases are
 * recorded but not drawn.
 */
#include "memoryreview/MemoryCardController.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Task.hpp"
#include "memory/MemoryCardCoordinating.hpp"

namespace roridud {

namespace {

using Event = MemoryCardControllerEvent;
using Kind = MemoryCardControllerEvent::Kind;
using Result = MemoryCardController::OperationResult;
using OperationKind = MemoryCardController::OperationKind;

Event event(Kind kind, MemoryProposalID proposalID) {
  Event event;
  event.kind = kind;
  event.proposalID = std::move(proposalID);
  return event;
}

// The coordinator call of one permitted action. Its errors never leave it: a failure reports the card as the
// store now holds it, or none when even that read fails.
Task<Result> runOperation(std::shared_ptr<MemoryCardCoordinating> coordinator, MemoryCardUIAction action,
                          MemoryProposalID proposalID) {
  // A throw after the save itself, from reading the card or merging the outcome, also lands in the
  // catch below. The outcome is then lost and finish goes by the state in the store, so a card
  // that did get committed shows as terminalUnverified.
  try {
    if (action == MemoryCardUIAction::cancel) {
      co_return Result{OperationKind::cancelled, coordinator->cancel(proposalID), std::nullopt};
    }
    if (action == MemoryCardUIAction::save || action == MemoryCardUIAction::reconcile) {
      // The call runs to its end whatever happens to the card meanwhile: only its result may be dropped.
      // Two plain awaits: GCC 12 miscompiles a co_await inside a conditional expression.
      std::optional<MemorySaveOutcome> outcome;
      if (action == MemoryCardUIAction::save) {
        outcome = co_await coordinator->save(proposalID, CancellationToken{});
      } else {
        outcome = co_await coordinator->reconcile(proposalID, CancellationToken{});
      }
      // Read after the await, so that the merge sees what the store holds once the call has ended,
      // not the card as it was when the action was pressed.
      const MemoryCard durable = coordinator->card(proposalID);
      auto [card, merged] = mergeDurableMemoryOutcome(*coordinator, proposalID, durable, *outcome);
      co_return Result{OperationKind::outcome, std::move(card), std::move(merged)};
    }
    co_return Result{};
  } catch (...) {
  }
  // The second read has its own try because an exception thrown inside the handler above would not
  // be caught by it and would leave the coroutine.
  try {
    co_return Result{OperationKind::failed, coordinator->card(proposalID), std::nullopt};
  } catch (...) {
    co_return Result{};
  }
}

// Wraps the plain cancel call in a coroutine so that it runs on the background executor and a
// throw arrives as the outcome's error.
Task<MemoryCard> cancelOperation(std::shared_ptr<MemoryCardCoordinating> coordinator, MemoryProposalID proposalID) {
  co_return coordinator->cancel(proposalID);
}

// Overwrites content and state in copies and lets operator== compare the rest. A stored card that
// moved from pendingReview to committed with its content emptied still matches, while one with
// another destination does not.
bool sameExceptContentAndState(const MemoryCard& a, const MemoryCard& b) {
  MemoryCard left = a;
  MemoryCard right = b;
  left.exactContent = right.exactContent;
  left.state = right.state;
  // The retention disclosure compares by its text only, which is what is disclosed.
  return left == right;
}

}  // namespace

MemoryCardController::MemoryCardController(std::shared_ptr<MemoryCardCoordinating> coordinator,
                                           MemoryCardSurface& surface, Executor& main, Executor& background,
                                           Clock& clock)
    : coordinator_(std::move(coordinator)), surface_(surface), main_(main), background_(background), clock_(clock) {}

// Marks the running operation as stale but does not stop it; its completion finds the weak pointer
// empty and returns.
MemoryCardController::~MemoryCardController() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  stopExpiryTimer();
  cancelPendingTask();
}

Date MemoryCardController::now() const { return clock_.wallNow(); }

// The handler runs synchronously inside the calling method, so it can call back into this
// controller before report returns.
void MemoryCardController::report(const MemoryCardControllerEvent& event) {
  if (onEvent) onEvent(event);
}

void MemoryCardController::stopExpiryTimer() {
  pendingReviewExpiryTimer_.cancel();
  pendingReviewExpiryTimer_ = TimerHandle();
}

// The completion holds its own reference to the same flag, so dropping ours does not hide the mark
// from it. The coordinator call goes on; only its result is ignored.
void MemoryCardController::cancelPendingTask() {
  if (pendingTask_) pendingTask_->cancelled = true;
  pendingTask_.reset();
}

// Empty while a destination choice is up, since that is held apart from active_. A concealed card
// still has an ID here.
std::optional<Uuid> MemoryCardController::presentationID() const {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  return active_ ? std::optional(active_->presentationID) : std::nullopt;
}

std::optional<MemoryCardInternalPhase> MemoryCardController::phase() const {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  return active_ ? std::optional(active_->phase) : std::nullopt;
}

std::optional<MemoryCard> MemoryCardController::presentedCard() const {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  return active_ ? std::optional(active_->card) : std::nullopt;
}

// Clears the concealment first, otherwise apply would record the card without drawing it. The
// starting phase follows from the stored state alone, so a card caught in the middle of a commit
// opens with its reconciliation ticket instead of a new chance to save.
void MemoryCardController::present(const MemoryCard& card) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  boundaryConcealed_ = false;
  switch (card.state) {
    case MemoryCardState::pendingReview:
      // The expiry instant itself counts as expired: a card expiring at 12:00:00 and presented at
      // exactly 12:00:00 is withdrawn. expirePendingReviewIfNeeded draws the line at the same
      // place.
      if (card.expiresAt <= now()) {
        replaceCurrentPresentationWithExpiredCancellation(card.proposalID);
        return;
      }
      apply(card, MemoryCardInternalPhase::of(MemoryCardPhase::review));
      return;
    case MemoryCardState::committing:
    case MemoryCardState::reconciliationRequired:
      apply(card, MemoryCardInternalPhase::reconciliationRequired(reconciliationTicket(card)));
      return;
    case MemoryCardState::committed:
      // Shown as committed only once its receipt is proven.
      apply(card, MemoryCardInternalPhase::of(MemoryCardPhase::terminalUnverified));
      return;
    case MemoryCardState::cancelled: apply(card, MemoryCardInternalPhase::of(MemoryCardPhase::cancelled)); return;
  }
}

// The proposal ID is copied before active_ is reset, and the event goes out last, when the handler
// can already present something new. A destination choice that was up alone is withdrawn without
// an event.
void MemoryCardController::dismiss() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  std::optional<MemoryProposalID> dismissed;
  if (active_) {
    dismissed = active_->card.proposalID;
    active_->authority->consume();
  }
  active_.reset();
  retireDestinationSelection();
  stopExpiryTimer();
  boundaryConcealed_ = false;
  cancelPendingTask();
  surface_.conceal();
  if (dismissed) report(event(Kind::dismissed, *dismissed));
}

bool MemoryCardController::hasOperationInFlight(const MemoryProposalID& proposalID) const {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  return pendingTask_ && active_ && active_->card.proposalID == proposalID &&
         active_->phase.phase == MemoryCardPhase::inFlight;
}

// Accepts only a card equal to the one presented and still pending. Going through apply drops the
// result of a cancel still running and gives the card a fresh authority, so its buttons can be
// used again.
bool MemoryCardController::presentBoundaryCancellationFailure(const MemoryCard& card) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (card.state != MemoryCardState::pendingReview || !active_ || !(active_->card == card)) return false;
  boundaryConcealed_ = false;
  apply(card, MemoryCardInternalPhase::of(MemoryCardPhase::failed));
  return true;
}

// Checks the receipt field by field against the presented card before showing it as committed; a
// mismatch returns false and leaves the presentation as it was. The concealment flag is not
// cleared, so a hidden card moves to committed without appearing.
bool MemoryCardController::presentVerifiedCommitReceipt(const MemoryCommitReceipt& receipt) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!active_) return false;
  const MemoryCard& card = active_->card;
  const ContextMutationReceipt& source = receipt.sourceReceipt;
  if (card.state != MemoryCardState::committed || !(receipt.proposalID == card.proposalID) ||
      source.sourceID != card.destination.sourceID || source.idempotencyKey != card.proposalID.rawValue() ||
      source.recordID.empty()) {
    return false;
  }
  // A forget names the record it removes, so the receipt must be about that very record. For other
  // mutations a non-empty record ID is enough.
  if (card.mutation == MemoryCardMutation::forget && card.exactRecordID != source.recordID) return false;
  if (receipt.grounding != MemoryCommitReceipt::groundingOf(source)) return false;
  // card refers into active_, which apply overwrites while still using its argument, so a copy is
  // passed.
  const MemoryCard shown = card;
  apply(shown, MemoryCardInternalPhase::committed(receipt));
  return true;
}

// A destination choice takes precedence over a card. For a card, true means that it was in a
// cancellable phase and the request was passed on, not that the cancel has finished; the outcome
// comes later as an event.
bool MemoryCardController::cancelPendingReviewForBoundary(bool concealImmediately) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (activeDestinationSelection_) {
    return performDestinationSelection(MemoryDestinationSelectionDecision::cancelled(),
                                       activeDestinationSelection_->presentationID, concealImmediately);
  }
  if (!active_ || (active_->phase.phase != MemoryCardPhase::review && active_->phase.phase != MemoryCardPhase::failed)) {
    return false;
  }
  perform(MemoryCardUIAction::cancel, active_->presentationID);
  // Hiding has to follow perform, which redraws the card as in flight. The flag then keeps the
  // cancelled or failed result hidden when finish applies it.
  if (concealImmediately) {
    boundaryConcealed_ = true;
    surface_.conceal();
  }
  return true;
}

// Hides the card without cancelling the proposal. active_, the expiry timer and a running
// operation are kept, so a result can still arrive and be reported, but the consumed authority no
// longer lets presses through.
std::optional<MemoryProposalID> MemoryCardController::concealCanonicalMemoryCardForBoundary() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!active_) return std::nullopt;
  active_->authority->consume();
  boundaryConcealed_ = true;
  surface_.conceal();
  return active_->card.proposalID;
}

// Every change of phase except the step to in flight comes through here. The old authority, timer
// and task are retired before the new ID exists, so nothing belonging to the previous view can act
// on the new one.
void MemoryCardController::apply(const MemoryCard& card, const MemoryCardInternalPhase& phase) {
  if (active_) active_->authority->consume();
  retireDestinationSelection();
  stopExpiryTimer();
  cancelPendingTask();
  const Uuid presentationID = Uuid::random();
  auto authority = std::make_shared<MemoryCardProposalAuthority>(presentationID, card, allowedActions(phase.phase),
                                                                 boundaryConcealed_);
  active_ = ActivePresentation{presentationID, card, phase, std::move(authority)};
  // Scheduled before the concealment check, so a hidden review expires as well.
  schedulePendingReviewExpiry(card, phase, presentationID);
  if (boundaryConcealed_) {
    surface_.conceal();
    return;
  }
  rebuildContent();
  // Reported only when the surface is really visible, and not for the failed phase, although that
  // one also offers the card again.
  if (phase.phase == MemoryCardPhase::review && surface_.isVisible()) {
    report(event(Kind::reviewVisible, card.proposalID));
  }
}

void MemoryCardController::rebuildContent() {
  if (!active_) return;
  std::optional<MemoryCardRect> frame;
  if (const auto visible = surface_.targetVisibleFrame()) frame = memoryCardFrame(*visible);
  surface_.show(memoryCardReviewLayout(active_->card, active_->phase, active_->presentationID), frame);
}

// A chord carries no presentation ID, so it acts on whatever is up. During a destination choice
// only cancel has an effect, and other chords are swallowed instead of reaching a card.
void MemoryCardController::performShortcut(MemoryCardUIAction action) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (activeDestinationSelection_) {
    if (action == MemoryCardUIAction::cancel) {
      performDestinationSelection(MemoryDestinationSelectionDecision::cancelled(),
                                  activeDestinationSelection_->presentationID, false);
    }
    return;
  }
  if (active_) perform(action, active_->presentationID);
}

// The ID comes from the button as it was drawn, so a press on a view that has since been replaced
// matches nothing and is refused.
void MemoryCardController::actionPressed(MemoryCardUIAction action, const Uuid& presentationID) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (action == MemoryCardUIAction::cancel && activeDestinationSelection_ &&
      activeDestinationSelection_->presentationID == presentationID) {
    performDestinationSelection(MemoryDestinationSelectionDecision::cancelled(), presentationID, false);
    return;
  }
  perform(action, presentationID);
}

// Item 0 is the placeholder, so items map to candidates one lower. With three candidates, index 2
// picks candidates[1], index 0 is ignored, and index 4 gives 3, which is past the end and also
// ignored.
void MemoryCardController::destinationChosen(int index, const Uuid& presentationID) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (index < 1 || !activeDestinationSelection_ || activeDestinationSelection_->presentationID != presentationID) {
    return;
  }
  const auto& candidates = activeDestinationSelection_->card.candidates;
  if (static_cast<std::size_t>(index - 1) >= candidates.size()) return;
  performDestinationSelection(MemoryDestinationSelectionDecision{candidates[static_cast<std::size_t>(index - 1)]},
                              presentationID, false);
}

void MemoryCardController::retireDestinationSelection() {
  if (activeDestinationSelection_) activeDestinationSelection_->authority->consume();
  activeDestinationSelection_.reset();
}

std::optional<Uuid> MemoryCardController::destinationSelectionPresentationID() const {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  return activeDestinationSelection_ ? std::optional(activeDestinationSelection_->presentationID) : std::nullopt;
}

// Validation comes before any change, so a refused card leaves the current presentation in place.
// A choice needs at least two candidates. A card it replaces is dropped without a dismissed event.
bool MemoryCardController::presentDestinationSelection(const MemoryDestinationSelectionCard& card) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!card.hasValidBinding() || card.candidates.size() < 2) return false;
  boundaryConcealed_ = false;
  if (active_) active_->authority->consume();
  active_.reset();
  retireDestinationSelection();
  stopExpiryTimer();
  cancelPendingTask();
  const Uuid presentationID = Uuid::random();
  MemoryDestinationSelectionPresentationBinding binding{card.selectionID, presentationID, card.bindingDigest};
  activeDestinationSelection_ = ActiveDestinationSelection{
      presentationID, card, std::move(binding),
      std::make_shared<MemoryDestinationSelectionAuthority>(presentationID, card)};
  std::optional<MemoryCardRect> frame;
  if (const auto visible = surface_.targetVisibleFrame()) frame = memoryCardFrame(*visible);
  surface_.showDestinationSelection(memoryDestinationSelectionLayout(card, presentationID), frame);
  if (surface_.isVisible()) {
    Event visibleEvent;
    visibleEvent.kind = Kind::destinationSelectionVisible;
    visibleEvent.selectionID = card.selectionID;
    report(visibleEvent);
  }
  return true;
}

// Hands out the binding only while this exact card is up, so a caller holding an older card gets
// nothing.
std::optional<MemoryDestinationSelectionPresentationBinding>
MemoryCardController::destinationSelectionPresentationBinding(const MemoryDestinationSelectionCard& card) const {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!activeDestinationSelection_ || !(activeDestinationSelection_->card == card) || !card.hasValidBinding()) {
    return std::nullopt;
  }
  const auto& binding = activeDestinationSelection_->binding;
  if (binding.selectionID != card.selectionID || binding.cardBindingDigest != card.bindingDigest) return std::nullopt;
  return binding;
}

// Returns true only when the authority issued a receipt and the binding accepts it for the
// presented card. On false the choice stays up and no event is sent.
bool MemoryCardController::performDestinationSelection(const MemoryDestinationSelectionDecision& decision,
                                                       const Uuid& expectedPresentationID, bool concealImmediately) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!activeDestinationSelection_) return false;
  const std::optional<MemoryDestinationSelectionReceipt> receipt =
      activeDestinationSelection_->authority->issue(decision, expectedPresentationID);
  if (!receipt) return false;
  if (!activeDestinationSelection_->binding.validates(*receipt, activeDestinationSelection_->card)) return false;
  // Disabled before the event, so that the pop-up takes no second choice while the owner handles
  // the first.
  surface_.disableDestinationSelection();
  Event decided;
  decided.kind = decision.isCancelled() ? Kind::destinationSelectionCancelled : Kind::destinationSelected;
  decided.selectionReceipt = *receipt;
  // The owner may put the next card up while handling this event.
  report(decided);
  if (activeDestinationSelection_ && activeDestinationSelection_->presentationID == expectedPresentationID) {
    activeDestinationSelection_.reset();
    surface_.conceal();
  }
  if (concealImmediately) {
    // A card the owner put up while handling the decision is hidden by the boundary: it is frozen like any
    // concealed presentation, so no chord can act on what nobody sees.
    if (active_) active_->authority->consume();
    boundaryConcealed_ = true;
    surface_.conceal();
  }
  return true;
}

// Close is handled at once; other permitted actions go to the coordinator. From here on the card
// comes from the permit, which is what the authority allowed.
void MemoryCardController::perform(MemoryCardUIAction action, const Uuid& expectedPresentationID) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!active_) return;
  const std::optional<MemoryCardProposalAuthority::Permit> permit =
      active_->authority->issue(action, expectedPresentationID);
  if (!permit) return;
  if (permit->action == MemoryCardUIAction::close) {
    dismiss();
    return;
  }
  // Set directly instead of through apply, so the presentation ID stays the same and finish can
  // recognise its own result. The expiry timer keeps running, but expirePendingReviewIfNeeded
  // refuses in this phase, so a review is not withdrawn in the middle of a save.
  active_->phase = MemoryCardInternalPhase::inFlight(permit->action);
  rebuildContent();
  if (permit->action == MemoryCardUIAction::save) {
    Event issued = event(Kind::actionIssued, permit->card.proposalID);
    issued.mutation = permit->card.mutation;
    report(issued);
  }
  // A presentation that follows does not stop the coordinator call; it only marks this result as stale.
  auto pending = std::make_shared<PendingTask>();
  pendingTask_ = pending;
  // The completion only forwards to main, and the weak pointer is resolved there. It captures main
  // by reference, so that executor must outlive background work even after this controller is
  // gone.
  spawn<Result>(background_, runOperation(coordinator_, permit->action, permit->card.proposalID).on(background_),
                [weak = weakFactory_.weakPtr(), &main = main_, pending, proposalID = permit->card.proposalID,
                 presentationID = permit->presentationID](Outcome<Result> outcome) mutable {
                  // An error becomes an empty Result, the same value runOperation gives when the
                  // card cannot be read.
                  Result result = outcome.hasError() ? Result{} : std::move(outcome).value();
                  main.post([weak, pending, result = std::move(result), proposalID, presentationID]() mutable {
                    MemoryCardController* self = weak.get();
                    // Checked on the main executor rather than when the call ends, so a result
                    // already queued is still dropped if a new presentation comes first.
                    if (self == nullptr || pending->cancelled) return;
                    self->finish(std::move(result), proposalID, presentationID);
                  });
                });
}

// Gives back the card on screen, with its content and its earlier state, when the stored one
// differs in nothing else. The user thus keeps seeing the text that was acted on.
std::optional<MemoryCard> MemoryCardController::retainedTerminalPresentationCard(const MemoryCard& durableCard) const {
  if (!active_ || !sameExceptContentAndState(active_->card, durableCard)) return std::nullopt;
  return active_->card;
}

// Expects the card and outcome to be filled in as runOperation does for each kind. The outcome and
// cancelled cases return by themselves; failed falls through to the handling by stored state.
void MemoryCardController::finish(OperationResult result, const MemoryProposalID& proposalID,
                                  const Uuid& expectedPresentationID) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!active_ || active_->presentationID != expectedPresentationID || !(active_->card.proposalID == proposalID)) {
    return;
  }
  pendingTask_.reset();
  switch (result.kind) {
    case OperationKind::outcome: {
      const MemoryCard durable = *result.card;
      // A receipt alone is not enough: if the stored card differs from the presented one in more
      // than content and state, the save is shown as terminalUnverified and reported as failed.
      if (const auto* receipt = std::get_if<MemoryCommitReceipt>(&*result.outcome)) {
        if (const auto retained = retainedTerminalPresentationCard(durable)) {
          apply(*retained, MemoryCardInternalPhase::committed(*receipt));
          Event committedEvent = event(Kind::committed, proposalID);
          committedEvent.receipt = *receipt;
          report(committedEvent);
        } else {
          apply(durable, MemoryCardInternalPhase::of(MemoryCardPhase::terminalUnverified));
          report(event(Kind::failed, proposalID));
        }
        return;
      }
      const auto& ticket = std::get<MemoryReconciliationTicket>(*result.outcome);
      apply(durable, MemoryCardInternalPhase::reconciliationRequired(ticket));
      Event unknown = event(Kind::reconciliationRequired, proposalID);
      unknown.ticket = ticket;
      report(unknown);
      return;
    }
    case OperationKind::cancelled: {
      const MemoryCard returned = *result.card;
      apply(retainedTerminalPresentationCard(returned).value_or(returned),
            MemoryCardInternalPhase::of(MemoryCardPhase::cancelled));
      report(event(Kind::cancelled, returned.proposalID));
      return;
    }
    case OperationKind::failed: break;
  }
  // With nothing readable from the store, the card on screen stands in. The ticket below must be
  // taken before the switch, because apply replaces active_ and its phase.
  if (!result.card) result.card = active_->card;
  const MemoryCard card = *result.card;
  // The ticket of the card being checked, when it was.
  const std::optional<MemoryReconciliationTicket> checked =
      active_->phase.action == MemoryCardUIAction::reconcile || active_->phase.ticket
          ? std::optional(active_->phase.ticket.value_or(reconciliationTicket(active_->card)))
          : std::nullopt;
  // The stored state decides, not the error: a call may have failed after the store had already
  // changed. Committed without a receipt counts as unverified, and a cancelled card carries the
  // checked ticket so the owner can relate it to the reconciliation.
  switch (card.state) {
    case MemoryCardState::committed:
      apply(card, MemoryCardInternalPhase::of(MemoryCardPhase::terminalUnverified));
      report(event(Kind::failed, proposalID));
      return;
    case MemoryCardState::cancelled: {
      apply(card, MemoryCardInternalPhase::of(MemoryCardPhase::cancelled));
      Event cancelled = event(Kind::cancelled, proposalID);
      cancelled.ticket = checked;
      report(cancelled);
      return;
    }
    case MemoryCardState::committing:
    case MemoryCardState::reconciliationRequired: {
      const MemoryReconciliationTicket ticket = reconciliationTicket(card);
      apply(card, MemoryCardInternalPhase::reconciliationRequired(ticket));
      Event unknown = event(Kind::reconciliationRequired, proposalID);
      unknown.ticket = ticket;
      report(unknown);
      return;
    }
    case MemoryCardState::pendingReview:
      // An expiry that passed while the operation ran is noticed here, and the proposal is
      // withdrawn instead of being offered for another try.
      if (card.expiresAt <= now()) {
        replaceCurrentPresentationWithExpiredCancellation(proposalID);
        return;
      }
      apply(card, MemoryCardInternalPhase::of(MemoryCardPhase::failed));
      report(event(Kind::failed, proposalID));
      return;
  }
}

void MemoryCardController::schedulePendingReviewExpiry(const MemoryCard& card, const MemoryCardInternalPhase& phase,
                                                       const Uuid& presentationID) {
  // The phase is tested as well as the state, because a retained card can still say pendingReview
  // while its phase is already committed or cancelled. Without that test a finished card would get
  // a timer.
  if (card.state != MemoryCardState::pendingReview ||
      (phase.phase != MemoryCardPhase::review && phase.phase != MemoryCardPhase::failed)) {
    return;
  }
  // At least one millisecond, so re-arming near or after the expiry does not spin: 0.0004 s left,
  // or a negative rest, both give 1,000,000 ns. Rounding up keeps a fraction of a nanosecond from
  // firing early.
  const double seconds = std::max(card.expiresAt.secondsSince(now()), 0.001);
  const auto delay = std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  pendingReviewExpiryTimer_ =
      clock_.scheduleAfter(delay, main_, weakFactory_.weakPtr().bind([presentationID](MemoryCardController& self) {
        if (self.expirePendingReviewIfNeeded(presentationID)) return;
        // A timer runs on uptime while the expiry is wall time: when it fires before the wall clock reached the
        // expiry (the clock was set back, or rounding), wait again rather than leave the review up for good.
        if (self.active_ && self.active_->presentationID == presentationID) {
          // If an operation is in flight, the call below returns without arming anything; finish
          // takes care of the expiry if the card comes back as pending.
          self.stopExpiryTimer();
          self.schedulePendingReviewExpiry(self.active_->card, self.active_->phase, presentationID);
        }
      }));
}

// Checks everything again when the timer fires, since the card may have been replaced or acted on
// after scheduling. Returning false means nothing was changed.
bool MemoryCardController::expirePendingReviewIfNeeded(const Uuid& expectedPresentationID) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!active_ || active_->presentationID != expectedPresentationID ||
      active_->card.state != MemoryCardState::pendingReview ||
      (active_->phase.phase != MemoryCardPhase::review && active_->phase.phase != MemoryCardPhase::failed) ||
      active_->card.expiresAt > now()) {
    return false;
  }
  // Copied, because the reset below destroys the card it belongs to.
  const MemoryProposalID proposalID = active_->card.proposalID;
  active_->authority->consume();
  active_.reset();
  stopExpiryTimer();
  cancelPendingTask();
  boundaryConcealed_ = true;
  surface_.conceal();
  cancelExpiredProposal(proposalID);
  return true;
}

// The unconditional counterpart of expirePendingReviewIfNeeded, for a card already known to be
// expired. It clears whatever is up, a destination choice included, so an older view does not stay
// behind in place of the expired card.
void MemoryCardController::replaceCurrentPresentationWithExpiredCancellation(const MemoryProposalID& proposalID) {
  if (active_) active_->authority->consume();
  active_.reset();
  retireDestinationSelection();
  stopExpiryTimer();
  cancelPendingTask();
  boundaryConcealed_ = true;
  surface_.conceal();
  cancelExpiredProposal(proposalID);
}

// Not recorded in pendingTask_, so a presentation that follows does not silence this event. It
// changes no presentation; the owner learns the result only through the event.
void MemoryCardController::cancelExpiredProposal(const MemoryProposalID& proposalID) {
  spawn<MemoryCard>(background_, cancelOperation(coordinator_, proposalID).on(background_),
                    [weak = weakFactory_.weakPtr(), &main = main_, proposalID](Outcome<MemoryCard> outcome) mutable {
                      std::optional<MemoryCard> card;
                      // On an error the card stays empty, which the test below turns into a failed
                      // event.
                      if (!outcome.hasError()) card = std::move(outcome).value();
                      main.post([weak, card = std::move(card), proposalID]() {
                        MemoryCardController* self = weak.get();
                        if (self == nullptr) return;
                        // Withdrawn means cancelled and scrubbed; anything else is reported as a failure.
                        const bool withdrawn = card && card->proposalID == proposalID &&
                                               card->state == MemoryCardState::cancelled &&
                                               card->exactContent.empty();
                        self->report(event(withdrawn ? Kind::cancelled : Kind::failed, proposalID));
                      });
                    });
}

}  // namespace roridud
