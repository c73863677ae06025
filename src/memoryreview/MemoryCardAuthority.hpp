#pragma once

#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/Uuid.hpp"
#include "memory/MemoryModel.hpp"
#include "memoryreview/MemoryCardPhase.hpp"
#include "memoryreview/MemoryDestinationSelection.hpp"

namespace roridud {

class MemoryCardCoordinating;

// The right to act once on one presentation of a Memory Card. Shared by every copy of the presentation record,
// so consuming it through one consumes it for all.
// Threading: the controller's main executor.
class MemoryCardProposalAuthority {
 public:
  struct Permit {
    Uuid actionID;  // identifies the action in logs; compared nowhere
    Uuid presentationID;
    MemoryCard card;
    MemoryCardUIAction action;
  };

  MemoryCardProposalAuthority(Uuid presentationID, MemoryCard card, std::set<MemoryCardUIAction> allowed, bool consumed)
      : presentationID_(presentationID), card_(std::move(card)), allowed_(std::move(allowed)), consumed_(consumed) {}

  // One permit, for the presentation the request names and an action its phase allows. A refused action for a
  // phase that does not allow it leaves the authority usable.
  [[nodiscard]] std::optional<Permit> issue(MemoryCardUIAction action, const Uuid& expectedPresentationID);
  void consume() { consumed_ = true; }

  [[nodiscard]] bool consumed() const { return consumed_; }
  [[nodiscard]] const Uuid& presentationID() const { return presentationID_; }
  [[nodiscard]] const std::set<MemoryCardUIAction>& allowedActions() const { return allowed_; }
  [[nodiscard]] const MemoryCard& card() const { return card_; }

 private:
  Uuid presentationID_;
  MemoryCard card_;
  std::set<MemoryCardUIAction> allowed_;
  bool consumed_;
};

// The right to decide one presentation of a destination choice once, shared like the proposal authority.
// Threading: the controller's main executor.
class MemoryDestinationSelectionAuthority {
 public:
  MemoryDestinationSelectionAuthority(Uuid presentationID, MemoryDestinationSelectionCard card)
      : presentationID_(presentationID), card_(std::move(card)) {}

  // One receipt, for the presentation the request names, a card whose binding holds and, when a destination is
  // chosen, one of the card's own candidates; a refusal leaves the choice open.
  [[nodiscard]] std::optional<MemoryDestinationSelectionReceipt> issue(const MemoryDestinationSelectionDecision& decision,
                                                                       const Uuid& expectedPresentationID);
  void consume() { consumed_ = true; }
  [[nodiscard]] bool consumed() const { return consumed_; }
  [[nodiscard]] const Uuid& presentationID() const { return presentationID_; }

 private:
  Uuid presentationID_;
  MemoryDestinationSelectionCard card_;
  bool consumed_ = false;
};

// Ties a shown destination choice to its card, so that its owner can later check a receipt came from the very
// presentation it showed. Stays valid for checking after the choice closed.
struct MemoryDestinationSelectionPresentationBinding {
  Uuid selectionID{Uuid::ByteArray{}};
  Uuid presentationID{Uuid::ByteArray{}};
  std::string cardBindingDigest;

  [[nodiscard]] bool validates(const MemoryDestinationSelectionReceipt& receipt,
                               const MemoryDestinationSelectionCard& card) const;
  friend bool operator==(const MemoryDestinationSelectionPresentationBinding&,
                         const MemoryDestinationSelectionPresentationBinding&) = default;
};

// Believes a save or status check only as far as the durable record agrees with it. Throws the confirmation
// mismatch for every disagreement; errors of the receipt read-back pass through.
// Threading: wherever the action's coordinator call runs; calls only the coordinator's synchronous read-back.
[[nodiscard]] std::pair<MemoryCard, MemorySaveOutcome> mergeDurableMemoryOutcome(MemoryCardCoordinating& coordinator,
                                                                                const MemoryProposalID& proposalID,
                                                                                const MemoryCard& durableCard,
                                                                                const MemorySaveOutcome& outcome);

}  // namespace roridud
