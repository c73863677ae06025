#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/Uuid.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/WeakPtr.hpp"
#include "memory/MemoryModel.hpp"
#include "memoryreview/MemoryCardAuthority.hpp"
#include "memoryreview/MemoryCardContentLayout.hpp"
#include "memoryreview/MemoryCardPhase.hpp"

namespace roridud {

class Clock;
class Executor;
class MemoryCardCoordinating;

// What the controller reports, each step once.
struct MemoryCardControllerEvent {
  enum class Kind {
    reviewVisible,
    destinationSelectionVisible,
    destinationSelected,
    destinationSelectionCancelled,
    actionIssued,
    committed,
    cancelled,
    reconciliationRequired,
    failed,
    dismissed
  };
  Kind kind = Kind::dismissed;
  std::optional<MemoryProposalID> proposalID;            // every event of a Memory Card
  std::optional<Uuid> selectionID;                       // destinationSelectionVisible
  std::optional<MemoryDestinationSelectionReceipt> selectionReceipt;  // destinationSelected, ...Cancelled
  std::optional<MemoryCardMutation> mutation;           // actionIssued
  std::optional<MemoryCommitReceipt> receipt;           // committed
  // reconciliationRequired; and cancelled, when the check of that ticket found the write never made
  std::optional<MemoryReconciliationTicket> ticket;
  friend bool operator==(const MemoryCardControllerEvent&, const MemoryCardControllerEvent&) = default;
};

// The window the card is drawn in: the platform layer implements it (a frameless tool window that never takes
// the keyboard); tests record what it was asked.
class MemoryCardSurface {
 public:
  virtual ~MemoryCardSurface() = default;
  // The visible area of the screen to place the card on; none keeps the previous frame.
  [[nodiscard]] virtual std::optional<MemoryCardRect> targetVisibleFrame() = 0;
  // Installs the content, places the card at `frame` when given, and brings it up without activation.
  virtual void show(const MemoryCardReviewLayout& content, std::optional<MemoryCardRect> frame) = 0;
  // Hides the card and removes every text of it before returning.
  virtual void showDestinationSelection(const MemoryDestinationSelectionLayout& content,
                                        std::optional<MemoryCardRect> frame) = 0;
  // A decided choice takes no further input while its owner handles the decision.
  virtual void disableDestinationSelection() = 0;
  virtual void conceal() = 0;
  [[nodiscard]] virtual bool isVisible() const = 0;
};

// The one Memory Card: shows a proposal, allows one action per presentation, calls the coordinator for it in the
// background and believes the result only after the durable record agrees; withdraws a review whose time ran out.
// Threading: `main`; the coordinator calls run on `background`.
class MemoryCardController {
 public:
  enum class OperationKind { outcome, cancelled, failed };
  struct OperationResult {
    OperationKind kind = OperationKind::failed;
    std::optional<MemoryCard> card;            // outcome: the durable card; cancelled: the returned one; failed: re-read
    std::optional<MemorySaveOutcome> outcome;  // outcome only, already merged with the durable record
  };

  MemoryCardController(std::shared_ptr<MemoryCardCoordinating> coordinator, MemoryCardSurface& surface,
                       Executor& main, Executor& background, Clock& clock);
  MemoryCardController(const MemoryCardController&) = delete;
  MemoryCardController& operator=(const MemoryCardController&) = delete;
  ~MemoryCardController();

  std::function<void(const MemoryCardControllerEvent&)> onEvent;

  void present(const MemoryCard& card);
  void dismiss();
  [[nodiscard]] bool hasOperationInFlight(const MemoryProposalID& proposalID) const;
  bool presentBoundaryCancellationFailure(const MemoryCard& card);
  bool presentVerifiedCommitReceipt(const MemoryCommitReceipt& receipt);
  bool cancelPendingReviewForBoundary(bool concealImmediately);
  std::optional<MemoryProposalID> concealCanonicalMemoryCardForBoundary();

  // A choice among two or more destinations whose card binding holds; refused (false) otherwise.
  bool presentDestinationSelection(const MemoryDestinationSelectionCard& card);
  [[nodiscard]] std::optional<MemoryDestinationSelectionPresentationBinding> destinationSelectionPresentationBinding(
      const MemoryDestinationSelectionCard& card) const;
  // True when a receipt was issued, validated and reported.
  bool performDestinationSelection(const MemoryDestinationSelectionDecision& decision,
                                   const Uuid& expectedPresentationID, bool concealImmediately);

  // A press or chord for the presentation it was made for; refused unless that presentation's authority allows it.
  void perform(MemoryCardUIAction action, const Uuid& expectedPresentationID);
  // A chord: acts on the current presentation; Escape also cancels a destination choice.
  void performShortcut(MemoryCardUIAction action);
  // A button of the presentation it was drawn for: its cancel cancels that destination choice when it is the
  // one shown, and the card's proposal otherwise.
  void actionPressed(MemoryCardUIAction action, const Uuid& presentationID);
  // Item `index` of the destination pop-up drawn for `presentationID`: 0 is the placeholder, which chooses nothing.
  void destinationChosen(int index, const Uuid& presentationID);
  bool expirePendingReviewIfNeeded(const Uuid& expectedPresentationID);

  // What is on the card, for the application and tests.
  [[nodiscard]] std::optional<Uuid> presentationID() const;
  [[nodiscard]] std::optional<MemoryCardInternalPhase> phase() const;
  [[nodiscard]] std::optional<MemoryCard> presentedCard() const;
  [[nodiscard]] bool boundaryConcealed() const { return boundaryConcealed_; }
  [[nodiscard]] std::optional<Uuid> destinationSelectionPresentationID() const;
  // For a view's presses and chords that may arrive after the controller is gone.
  [[nodiscard]] WeakPtr<MemoryCardController> weakPtr() const { return weakFactory_.weakPtr(); }

 private:
  struct ActivePresentation {
    Uuid presentationID;
    MemoryCard card;
    MemoryCardInternalPhase phase;
    std::shared_ptr<MemoryCardProposalAuthority> authority;
  };
  struct ActiveDestinationSelection {
    Uuid presentationID;
    MemoryDestinationSelectionCard card;
    MemoryDestinationSelectionPresentationBinding binding;
    std::shared_ptr<MemoryDestinationSelectionAuthority> authority;
  };
  struct PendingTask {
    bool cancelled = false;
  };

  void apply(const MemoryCard& card, const MemoryCardInternalPhase& phase);
  void finish(OperationResult result, const MemoryProposalID& proposalID, const Uuid& expectedPresentationID);
  [[nodiscard]] std::optional<MemoryCard> retainedTerminalPresentationCard(const MemoryCard& durableCard) const;
  void schedulePendingReviewExpiry(const MemoryCard& card, const MemoryCardInternalPhase& phase,
                                   const Uuid& presentationID);
  void replaceCurrentPresentationWithExpiredCancellation(const MemoryProposalID& proposalID);
  void cancelExpiredProposal(const MemoryProposalID& proposalID);
  void stopExpiryTimer();
  void cancelPendingTask();
  void rebuildContent();
  void retireDestinationSelection();
  void report(const MemoryCardControllerEvent& event);
  [[nodiscard]] Date now() const;

  std::shared_ptr<MemoryCardCoordinating> coordinator_;
  MemoryCardSurface& surface_;
  Executor& main_;
  Executor& background_;
  Clock& clock_;
  std::optional<ActivePresentation> active_;
  std::optional<ActiveDestinationSelection> activeDestinationSelection_;
  std::shared_ptr<PendingTask> pendingTask_;
  TimerHandle pendingReviewExpiryTimer_;
  bool boundaryConcealed_ = false;
  SequenceChecker sequence_;
  WeakPtrFactory<MemoryCardController> weakFactory_{this};
};

}  // namespace roridud
