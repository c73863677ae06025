/*
 * Hands out one-time rights to act on a shown card or destination choice, and checks afterwards
 * that what comes back belongs to that presentation and to the stored record. Both issue methods
 * test everything first and mark themselves consumed last. A save or status outcome is then merged
 * with the durable card, which wins whenever it proves more than the outcome does.
 */
#include "memoryreview/MemoryCardAuthority.hpp"

#include <algorithm>

#include "context/ContextSourceError.hpp"
#include "memory/MemoryCardCoordinating.hpp"

namespace roridud {

std::optional<MemoryCardProposalAuthority::Permit> MemoryCardProposalAuthority::issue(
    MemoryCardUIAction action, const Uuid& expectedPresentationID) {
  if (consumed_ || presentationID_ != expectedPresentationID || !allowed_.contains(action)) return std::nullopt;
  // Set only after every test has passed, so a request naming another presentation does not use up
  // the right; a second identical call then gets nothing.
  consumed_ = true;
  return Permit{Uuid::random(), presentationID_, card_, action};
}

std::optional<MemoryDestinationSelectionReceipt> MemoryDestinationSelectionAuthority::issue(
    const MemoryDestinationSelectionDecision& decision, const Uuid& expectedPresentationID) {
  if (consumed_ || presentationID_ != expectedPresentationID || !card_.hasValidBinding()) return std::nullopt;
  // A decision without a destination skips the candidate search, yet it still consumes the choice
  // and yields a receipt.
  if (decision.selected && std::ranges::find(card_.candidates, *decision.selected) == card_.candidates.end()) {
    return std::nullopt;
  }
  consumed_ = true;
  return MemoryDestinationSelectionReceipt::make(card_.selectionID, presentationID_, card_.bindingDigest, decision);
}

bool MemoryDestinationSelectionPresentationBinding::validates(const MemoryDestinationSelectionReceipt& receipt,
                                                              const MemoryDestinationSelectionCard& card) const {
  // Card, receipt and this binding must agree pairwise. A receipt for the same selection and
  // digest but from another presentation fails on presentationID alone.
  return card.hasValidBinding() && selectionID == card.selectionID && cardBindingDigest == card.bindingDigest &&
         receipt.hasValidBinding(card) && receipt.selectionID == selectionID &&
         receipt.presentationID == presentationID && receipt.cardBindingDigest == cardBindingDigest;
}

namespace {

[[noreturn]] void mismatch() { throw ContextSourceError(ContextSourceErrorCode::confirmationMismatch); }

MemoryCommitReceipt durableReceipt(MemoryCardCoordinating& coordinator, const MemoryProposalID& proposalID) {
  std::optional<MemoryCommitReceipt> readback = coordinator.committedReceiptReadback(proposalID);
  if (!readback) mismatch();
  return *readback;
}

}  // namespace

std::pair<MemoryCard, MemorySaveOutcome> mergeDurableMemoryOutcome(MemoryCardCoordinating& coordinator,
                                                                   const MemoryProposalID& proposalID,
                                                                   const MemoryCard& durableCard,
                                                                   const MemorySaveOutcome& outcome) {
  if (!(durableCard.proposalID == proposalID)) mismatch();
  if (const auto* receipt = std::get_if<MemoryCommitReceipt>(&outcome)) {
    // The state is tested before the read-back, so a receipt for a card not stored as committed is
    // refused without asking the coordinator.
    if (durableCard.state != MemoryCardState::committed) mismatch();
    if (durableReceipt(coordinator, proposalID) != *receipt) mismatch();
    return {durableCard, outcome};
  }
  const auto& ticket = std::get<MemoryReconciliationTicket>(outcome);
  switch (durableCard.state) {
    case MemoryCardState::committing:
    case MemoryCardState::reconciliationRequired:
      // The ticket must say reconciliationRequired even while the card is still committing, and
      // its idempotency key must equal the proposal's raw ID.
      if (!(ticket.proposalID == proposalID) || ticket.sourceID != durableCard.destination.sourceID ||
          ticket.idempotencyKey != proposalID.rawValue() || ticket.state != MemoryCardState::reconciliationRequired) {
        mismatch();
      }
      return {durableCard, outcome};
    case MemoryCardState::committed:
      // The store proves the write happened: the unknown effect gives way to the proven commit.
      return {durableCard, durableReceipt(coordinator, proposalID)};
    // An unknown effect cannot belong to a proposal still awaiting review or already cancelled, so
    // both end in the mismatch below.
    case MemoryCardState::pendingReview:
    case MemoryCardState::cancelled: break;
  }
  mismatch();
}

}  // namespace roridud
