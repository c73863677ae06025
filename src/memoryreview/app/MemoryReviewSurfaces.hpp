#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/WeakPtr.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "memory/MemoryCardCoordinating.hpp"
#include "memory/MemoryWriteCoordinator.hpp"
#include "memoryreview/MemoryCardAuthority.hpp"
#include "memoryreview/MemoryCardController.hpp"
#include "memoryreview/MemoryDestinationSelection.hpp"
#include "memoryreview/voice/MemoryVoiceTurnReview.hpp"
#include "shell/AppState.hpp"

namespace roridud {

// How a card on the Memory Card came to be shown.
struct ActiveMemoryReviewOrigin {
  struct Voice {
    std::uint64_t privacyEpoch = 0;
    std::string reviewReceiptDigest;
    friend bool operator==(const Voice&, const Voice&) = default;
  };
  std::variant<Voice, MemoryReconciliationTicket> value{Voice{}};
  friend bool operator==(const ActiveMemoryReviewOrigin&, const ActiveMemoryReviewOrigin&) = default;
};

// The one proposal the visible (or concealed) Memory Card belongs to.
struct ActiveMemoryReviewBinding {
  MemoryProposalID proposalID{""};
  MemoryOriginTurn originTurn;
  ActiveMemoryReviewOrigin origin;
  std::string destinationSourceID;
  MemoryCardMutation mutation = MemoryCardMutation::write;
  std::optional<std::string> exactRecordID;
  friend bool operator==(const ActiveMemoryReviewBinding&, const ActiveMemoryReviewBinding&) = default;

  // Proposal, destination, mutation, exact record and origin turn all equal.
  [[nodiscard]] bool matches(const MemoryCard& card) const;
};

// The destination choice on screen and what it was made under.
struct ActiveMemoryDestinationSelection {
  MemoryDestinationSelectionCard card;
  MemoryVoiceTurnReview review;
  TurnReference sourceTurn;
  PrivacyEffectPermit privacyPermit;
  std::uint64_t privacyEpoch = 0;
  std::uint64_t fnBoundaryGeneration = 0;
  std::shared_ptr<MemoryWriteCoordinator> writer;
  std::shared_ptr<MemoryCardController> controller;
};

// A content-free product event of the Memory Card for the observer QA: the event and the attributes it carries.
struct MemoryReviewObserverEvent {
  SignedAppObserverV2EventName name = SignedAppObserverV2EventName::memoryReviewVisible;
  std::optional<std::string> action;
  std::optional<std::string> digest;
  std::optional<std::string> effectKind;
  bool success = true;
  std::optional<bool> visible;
  friend bool operator==(const MemoryReviewObserverEvent&, const MemoryReviewObserverEvent&) = default;
};

// The content-free identity of one memory effect: SHA-256 over the fixed words and the receipt's source, key,
// record, citation and revision, joined by U+001F.
[[nodiscard]] std::string memoryEffectKey(MemoryCardMutation mutation, const MemoryCommitReceipt& receipt);

// What the memory review needs of the application around it.
// Threading: main executor only.
class MemoryReviewHost {
 public:
  virtual ~MemoryReviewHost() = default;
  [[nodiscard]] virtual std::optional<TurnReference> activeSessionTurn() const = 0;
  // A capture (dictation or conversation) is running.
  [[nodiscard]] virtual bool captureRunning() const = 0;
  // Something of the voice interaction owns the screen besides a session turn and a capture: a pending manual
  // capture, a bounded conversation or recording in any phase but idle, a sleep, lock or secure-input capture
  // block, or the system's secure input.
  [[nodiscard]] virtual bool voiceInteractionCompetes() const = 0;
  [[nodiscard]] virtual bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                                  const std::optional<TurnReference>& turn) const = 0;
  [[nodiscard]] virtual std::uint64_t acceptedPhysicalFnBoundaryGeneration() const = 0;
  // Cancels the turn ledger's turn and settles `expected` as delivered (telling the arbiter); false when refused.
  virtual bool settleDeliveredTurn(const TurnReference& expected) = 0;
  // Shows `text` on the result slip with `detail` and settles the turn.
  virtual void showResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                              const TurnReference& expected, const std::string& detail) = 0;
  virtual void setState(AppState state, const std::string& detail) = 0;
  // The bounded conversation's turn is `expected`; and its stop for a voice turn (later, on main).
  [[nodiscard]] virtual bool boundedConversationOwns(const TurnReference& expected) const = 0;
  virtual void stopBoundedConversationForVoiceTurn() = 0;
  virtual void updateDeferredMemoryReviewMenu(int count) = 0;
  virtual void refreshHealthLines() = 0;
  virtual void recordObserverEvent(const MemoryReviewObserverEvent& event) = 0;
  virtual void log(std::string_view line) = 0;
};

// The application side of the memory review: puts a voice turn's review on the Memory Card (or a destination
// choice first), believes every event of the card only after reading the durable proposal back, withdraws the
// review at privacy boundaries and at quit, finds proposals whose write outcome is unknown again after a
// restart, keeps reviews off the screen while a voice interaction owns it, and runs proposal maintenance.
// Threading: main executor; the card's store work runs on `background`, the recovery and maintenance pages on
// `passes` (a queue of their own, so that a press on the card never waits behind a page), and both come back to
// main, where a page is dropped when the writer or controller it started with was replaced or its task was
// cancelled.
class MemoryReviewSurfaces {
 public:
  struct Dependencies {
    MemoryReviewHost& host;
    std::shared_ptr<PrivacyEffectFence> fence;
    MemoryCardSurface& surface;
    Executor& main;
    Executor& background;
    Executor& passes;
    Clock& clock;
  };
  struct HealthNotes {
    std::optional<std::string> recoveryScan;
    std::optional<std::string> readback;
    std::optional<std::string> maintenance;
    std::optional<std::string> integrity;
    friend bool operator==(const HealthNotes&, const HealthNotes&) = default;
  };

  explicit MemoryReviewSurfaces(Dependencies dependencies);
  MemoryReviewSurfaces(const MemoryReviewSurfaces&) = delete;
  MemoryReviewSurfaces& operator=(const MemoryReviewSurfaces&) = delete;
  ~MemoryReviewSurfaces();

  // --- Projection ---
  // Makes the one controller over `writer` (the runtime environment's). Recovery and maintenance wait for
  // `beginEffectUnknownMemoryRecovery`: a launch starts them once it is ready, so that their pages, which grow
  // with every proposal kept, never sit in the launch's own path.
  void configureMemoryCardController(std::shared_ptr<MemoryWriteCoordinator> writer);
  // The runtime environment's writer changed (or is gone): every task started with the old one is dropped.
  void replaceWriter(std::shared_ptr<MemoryWriteCoordinator> writer) { writer_ = std::move(writer); }
  void projectUnifiedMemoryReview(const MemoryVoiceTurnReview& review, const TurnFinalResult& sourceResult,
                                  const TurnReference& expected, PrivacyEffectPermit privacyPermit,
                                  std::uint64_t privacyEpoch);
  // A transition during which no Memory Card may come up.
  [[nodiscard]] Uuid beginMemoryReviewTransitionLease();
  void endMemoryReviewTransitionLease(const Uuid& lease);
  [[nodiscard]] bool memoryDestinationSelectionIsCurrent(const ActiveMemoryDestinationSelection& selection) const;
  void rejectMemoryDestinationSelection(const ActiveMemoryDestinationSelection& selection, const std::string& detail);

  // --- Card events ---
  void handleMemoryCardControllerEvent(const MemoryCardControllerEvent& event);
  [[nodiscard]] MemoryCard validatedMemoryBrokerCard(const ActiveMemoryReviewBinding& binding);
  void handleMemoryBrokerEventReadFailure(const std::exception_ptr& error, const ActiveMemoryReviewBinding& binding,
                                          bool concealForReadbackRetry, const std::string& detail);

  // --- Boundaries and quit ---
  void cancelActiveMemoryReviewForBoundary();
  void revokePendingMemoryReviewForTermination();

  // --- Recovery ---
  void beginEffectUnknownMemoryRecovery(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                                        const std::shared_ptr<MemoryCardController>& controller);
  void scheduleEffectUnknownMemoryRecoveryPage(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                                               const std::shared_ptr<MemoryCardController>& controller);
  void presentNextRecoveredMemoryReviewIfPossible(std::shared_ptr<MemoryWriteCoordinator> writer = {},
                                                  std::shared_ptr<MemoryCardController> controller = {});
  void retireMemoryReviewQueueIdentity(const MemoryProposalID& proposalID);
  void retireMissingMemoryReviewIdentity(const MemoryProposalID& proposalID);
  void quarantineMemoryReviewIdentity(const MemoryProposalID& proposalID, bool userVisible);
  // Confirmed saves maintenance settled from the local store (made and committed, or never made and cancelled):
  // off the screen and the recovery queue, each outcome said once.
  void retireSettledConfirmedSaves(const MemoryProposalMaintenancePage& page);

  // --- Deferred and concealed reviews ---
  [[nodiscard]] bool memoryReviewSurfaceHasNoCompetingInteraction() const;
  void reevaluateMemoryReviewSurfaceAfterInteraction();
  void restoreConcealedMemoryReviewIfPossible();
  void deferMemoryReview(const ActiveMemoryReviewBinding& binding);
  void removeDeferredMemoryReview(const MemoryProposalID& proposalID);
  void updateDeferredMemoryReviewMenu();
  // The status menu's deferred-review item.
  void showNextDeferredMemoryReview();
  // A physical fn press or accepted fn boundary: nothing comes up on its own until the surface is free again.
  void suppressAutoPresentation() { autoPresentationSuppressed_ = true; }

  // --- Maintenance ---
  void scheduleMemoryProposalMaintenanceWake(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                                             const std::shared_ptr<MemoryCardController>& controller, Date deadline);

  // What the application and tests read.
  [[nodiscard]] const std::shared_ptr<MemoryCardController>& controller() const { return controller_; }
  [[nodiscard]] const std::optional<ActiveMemoryReviewBinding>& activeBinding() const { return binding_; }
  [[nodiscard]] const std::optional<ActiveMemoryDestinationSelection>& activeSelection() const { return selection_; }
  [[nodiscard]] const std::optional<MemoryProposalID>& concealedProposalID() const { return concealed_; }
  [[nodiscard]] const std::optional<MemoryProposalID>& terminalPresentationID() const { return terminal_; }
  [[nodiscard]] const std::vector<ActiveMemoryReviewBinding>& deferredBindings() const { return deferred_; }
  [[nodiscard]] const std::deque<MemoryReconciliationTicket>& recoveryQueue() const { return queue_; }
  [[nodiscard]] const std::set<std::string>& recoverySet() const { return recovered_; }
  [[nodiscard]] const std::set<std::string>& quarantined() const { return quarantined_; }
  [[nodiscard]] bool recoveryScanFinished() const { return scanFinished_; }
  [[nodiscard]] const HealthNotes& healthNotes() const { return notes_; }
  [[nodiscard]] std::optional<Date> maintenanceWakeDeadline() const { return wakeDeadline_; }
  [[nodiscard]] bool maintenancePageRunning() const { return maintenanceTask_.running(); }
  [[nodiscard]] bool autoPresentationSuppressed() const { return autoPresentationSuppressed_; }

  // 1, 2, 5, 15, 30 seconds by attempt; `attempt` moves on, staying at 4.
  [[nodiscard]] static std::chrono::seconds nextRetryDelay(int& attempt);

 private:
  // A task of ours: cancelled through its flag (a background result then does nothing) and its timer.
  struct TaskSlot {
    std::shared_ptr<bool> cancelled;
    TimerHandle timer;
    [[nodiscard]] bool running() const { return cancelled != nullptr; }
    std::shared_ptr<bool> start() {
      cancel();
      cancelled = std::make_shared<bool>(false);
      return cancelled;
    }
    void cancel() {
      if (cancelled) *cancelled = true;
      timer.cancel();
      cancelled.reset();
      timer = TimerHandle();
    }
    // The task ends itself: forgets the handle without cancelling.
    void clear() {
      cancelled.reset();
      timer = TimerHandle();
    }
  };

  [[nodiscard]] bool identicalEnvironment(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                                          const std::shared_ptr<MemoryCardController>& controller) const;
  [[nodiscard]] bool quiet() const;
  void quietState(AppState state, const std::string& detail);
  void refreshHealth();
  void askForNextReview() { presentNextRecoveredMemoryReviewIfPossible(); }
  [[nodiscard]] ActiveMemoryReviewBinding voiceBinding(const MemoryCard& card, const TurnReference& turn,
                                                       const MemoryVoiceTurnReview& review,
                                                       std::uint64_t privacyEpoch) const;
  void presentCardRoad(const MemoryCard& card, const TurnReference& expected, const MemoryVoiceTurnReview& review,
                       std::uint64_t epoch, bool boundedOwns, const std::shared_ptr<MemoryCardController>& controller);
  void presentSelectionRoad(const MemoryDestinationSelectionCard& card, const MemoryVoiceTurnReview& review,
                            const TurnFinalResult& sourceResult, const TurnReference& expected,
                            PrivacyEffectPermit permit, const std::shared_ptr<MemoryCardController>& controller,
                            const std::string& slipText);
  void handleSelectionEvent(const MemoryCardControllerEvent& event);
  void handleCommitted(const MemoryCommitReceipt& receipt);
  void confirmCancelled(const MemoryProposalID& proposalID);
  void handleReconciliationRequired(const MemoryReconciliationTicket& ticket);
  void handleFailed(const MemoryProposalID& proposalID);
  void handleDismissed(const MemoryProposalID& proposalID);
  void clearMemoryReviewReadbackRetry(const MemoryProposalID& proposalID);
  void scheduleMemoryReviewReadbackRetry(const MemoryProposalID& proposalID);
  void scheduleEffectUnknownMemoryRecoveryRetry(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                                                const std::shared_ptr<MemoryCardController>& controller);
  void takeRecoveryPage(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                        const std::shared_ptr<MemoryCardController>& controller, std::int64_t limit,
                        const std::optional<MemoryEffectUnknownRecoveryCursor>& requested,
                        const MemoryEffectUnknownRecoveryPage& page);
  void clearOnScreenIdentity(const MemoryProposalID& proposalID, bool& wasOnScreen);
  void showDeferred(const ActiveMemoryReviewBinding& binding, const MemoryCard& card, AppState state,
                    const std::string& detail);
  void scheduleMemoryProposalMaintenancePage(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                                             const std::shared_ptr<MemoryCardController>& controller);
  void scheduleMemoryProposalMaintenanceRetry(const std::shared_ptr<MemoryWriteCoordinator>& writer,
                                              const std::shared_ptr<MemoryCardController>& controller);
  // Runs `work` on the background executor and hands its value or error to `done` on main, unless the task was
  // cancelled or this object is gone by then.
  template <class T>
  void offMain(const std::shared_ptr<bool>& cancelled, std::function<T()> work,
               std::function<void(MemoryReviewSurfaces&, std::variant<T, std::exception_ptr>)> done);
  // Runs `job` on main after `delay`, unless cancelled through `slot`.
  void after(TaskSlot& slot, std::chrono::nanoseconds delay, std::function<void(MemoryReviewSurfaces&)> job);

  Dependencies d_;
  std::shared_ptr<MemoryWriteCoordinator> writer_;
  std::shared_ptr<MemoryCardController> controller_;
  std::optional<ActiveMemoryReviewBinding> binding_;
  std::optional<ActiveMemoryDestinationSelection> selection_;
  std::optional<MemoryDestinationSelectionPresentationBinding> selectionPresentation_;
  std::set<std::string> leases_;
  std::optional<MemoryProposalID> terminal_;
  std::optional<MemoryProposalID> concealed_;
  std::vector<ActiveMemoryReviewBinding> deferred_;
  bool autoPresentationSuppressed_ = false;

  std::deque<MemoryReconciliationTicket> queue_;
  std::set<std::string> recovered_;
  std::set<std::string> quarantined_;
  std::optional<MemoryEffectUnknownRecoveryCursor> recoveryCursor_;
  TaskSlot scanTask_;
  TaskSlot recoveryRetryTask_;
  int recoveryRetryAttempt_ = 0;
  bool scanFinished_ = false;
  TaskSlot readbackRetryTask_;
  int readbackRetryAttempt_ = 0;

  std::optional<MemoryProposalMaintenanceCursor> maintenanceCursor_;
  TaskSlot maintenanceTask_;
  TaskSlot maintenanceRetryTask_;
  int maintenanceRetryAttempt_ = 0;
  TaskSlot wakeTask_;
  std::optional<Date> wakeDeadline_;

  HealthNotes notes_;
  WeakPtrFactory<MemoryReviewSurfaces> weakFactory_{this};
};

}  // namespace roridud
