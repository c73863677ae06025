#pragma once

#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/Uuid.hpp"
#include "memory/MemoryModel.hpp"
#include "memoryreview/MemoryCardPhase.hpp"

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

// Believes a save or status check only as far as the durable record agrees with it. Throws the confirmation
// mismatch for every disagreement; errors of the receipt read-back pass through.
// Threading: wherever the action's coordinator call runs; calls only the coordinator's synchronous read-back.
[[nodiscard]] std::pair<MemoryCard, MemorySaveOutcome> mergeDurableMemoryOutcome(MemoryCardCoordinating& coordinator,
                                                                                const MemoryProposalID& proposalID,
                                                                                const MemoryCard& durableCard,
                                                                                const MemorySaveOutcome& outcome);

}  // namespace roridud
