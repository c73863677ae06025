/*
 * Supplies the fixtures and doubles on which the controller tests run: sample cards and receipts,
 * a coordinator that answers from scripts, a surface that records what it is told, and a harness
 * that joins them to one controller. Time is fixed at kNow, and queued work waits until a test
 * calls run(). A test usually scripts the coordinator, presents a card or a choice, acts on it,
 * runs the executor and then reads the counters, the surface and the events.
 */
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/Task.hpp"
#include "context/ContextSourceError.hpp"
#include "memory/MemoryCardCoordinating.hpp"
#include "memoryreview/MemoryCardController.hpp"

namespace roridud::memoryreview_test {

// The one instant shared by the clock, the cards' expiry and the receipts, so results do not
// depend on the real time.
inline constexpr Date kNow = Date::fromSinceReference(800'000'000.0);

// A complete card that expires 300 after kNow. Only a forget carries a record ID, since a write
// has no record yet.
inline MemoryCard card(std::string id = "proposal-1", MemoryCardState state = MemoryCardState::pendingReview,
                       MemoryCardMutation mutation = MemoryCardMutation::write) {
  MemoryCard card;
  card.proposalID = MemoryProposalID(std::move(id));
  card.mutation = mutation;
  card.exactContent = "I take my coffee black";
  if (mutation == MemoryCardMutation::forget) card.exactRecordID = "record-12345678";
  card.destination = MemoryDestination{"local-memory", "Local memory", "preferences"};
  card.retention = MemoryRetentionDisclosure{"Until I delete it"};
  card.originTurn = MemoryOriginTurn{"turn-1", 3, "conversation-1"};
  card.expiresAt = kNow.adding(300);
  card.state = state;
  return card;
}

// Takes the card by value, so the caller's own card keeps its state.
inline MemoryCard inState(MemoryCard card, MemoryCardState state) {
  card.state = state;
  return card;
}

// The receipt the store would hold for `card`: grounded, with citation and revision.
inline MemoryCommitReceipt receipt(const MemoryCard& card) {
  // For a forget the receipt repeats the card's record, record-12345678; for a write it falls back
  // to record-new-1.
  ContextMutationReceipt source{card.destination.sourceID, card.proposalID.rawValue(),
                                card.exactRecordID.value_or("record-new-1"), "cite-1", "rev-1", kNow};
  return MemoryCommitReceipt{card.proposalID, source, MemoryReceiptGrounding::grounded};
}

// Answers as a test scripts it; every call is counted. An unscripted call fails with an invalid response.
class ScriptedCoordinator final : public MemoryCardCoordinating {
 public:
  // Scripts start empty; a test sets those it expects to be called.
  std::function<MemoryCard()> onCard;
  std::function<std::optional<MemoryCommitReceipt>()> onReadback;
  std::function<MemoryCard()> onCancel;
  std::function<MemorySaveOutcome()> onSave;
  std::function<MemorySaveOutcome()> onReconcile;
  // Counted before the script runs, so a call that fails counts too.
  int cards = 0;
  int readbacks = 0;
  int cancels = 0;
  int saves = 0;
  int reconciles = 0;

  MemoryCard card(const MemoryProposalID&) override {
    ++cards;
    return answer(onCard);
  }
  std::optional<MemoryCommitReceipt> committedReceiptReadback(const MemoryProposalID&) override {
    ++readbacks;
    return answer(onReadback);
  }
  MemoryCard cancel(const MemoryProposalID&) override {
    ++cancels;
    return answer(onCancel);
  }
  Task<MemorySaveOutcome> save(MemoryProposalID, CancellationToken) override {
    ++saves;
    // This is a coroutine, so an exception from the script goes to the promise's
    // unhandled_exception.
    co_return answer(onSave);
  }
  Task<MemorySaveOutcome> reconcile(MemoryProposalID, CancellationToken) override {
    ++reconciles;
    co_return answer(onReconcile);
  }

 private:
  template <class T>
  static T answer(const std::function<T()>& script) {
    // Checked first because calling an empty std::function would throw std::bad_function_call, not
    // the error a coordinator would report.
    if (!script) throw context_source_error::invalidResponse("unscripted");
    return script();
  }
};

// Records what the controller asked of the window.
class RecordingSurface final : public MemoryCardSurface {
 public:
  std::optional<MemoryCardRect> screen = MemoryCardRect{0, 0, 1440, 875};
  bool visible = false;
  // At most one of `shown` and `shownChoice` is set: showing one resets the other and conceal()
  // resets both.
  std::optional<MemoryCardReviewLayout> shown;
  std::optional<MemoryDestinationSelectionLayout> shownChoice;
  bool choiceDisabled = false;
  // The last frame that was given. A show without a frame leaves it as it was, and so does
  // conceal().
  std::optional<MemoryCardRect> frame;
  int conceals = 0;

  std::optional<MemoryCardRect> targetVisibleFrame() override { return screen; }
  void show(const MemoryCardReviewLayout& content, std::optional<MemoryCardRect> placed) override {
    shown = content;
    shownChoice.reset();
    if (placed) frame = placed;
    visible = true;
  }
  void showDestinationSelection(const MemoryDestinationSelectionLayout& content,
                                std::optional<MemoryCardRect> placed) override {
    shown.reset();
    shownChoice = content;
    // A new choice starts enabled; conceal() leaves the flag alone so that tests can read it
    // afterwards.
    choiceDisabled = false;
    if (placed) frame = placed;
    visible = true;
  }
  void disableDestinationSelection() override { choiceDisabled = true; }
  void conceal() override {
    shown.reset();
    shownChoice.reset();
    visible = false;
    // Counts calls, also those made when nothing was visible.
    ++conceals;
  }
  [[nodiscard]] bool isVisible() const override { return visible; }
};

// A controller over a scripted coordinator, a recording surface and one manual executor for both the main
// thread and the background, driven by a manual clock.
struct ControllerHarness {
  ManualClock clock{kNow};
  ManualExecutor executor;
  std::shared_ptr<ScriptedCoordinator> coordinator = std::make_shared<ScriptedCoordinator>();
  RecordingSurface surface;
  // Has to stay below the four members it is built from, because members are initialized in the
  // order of declaration.
  MemoryCardController controller{coordinator, surface, executor, executor, clock};
  std::vector<MemoryCardControllerEvent> events;

  ControllerHarness() {
    // The handler holds `this`, so a copied or moved harness would still record into the old one.
    controller.onEvent = [this](const MemoryCardControllerEvent& event) { events.push_back(event); };
  }
  // One executor plays both queues, so this finishes the background work and the results it posts
  // back to the main queue.
  void run() { executor.runUntilIdle(); }
  // Throws if the controller has no phase, which fails the test.
  [[nodiscard]] MemoryCardPhase phase() const { return controller.phase().value().phase; }
};

// A destination choice among `count` local candidates, its binding digest computed.
inline MemoryDestinationSelectionCard selectionCard(std::size_t count = 2) {
  MemoryDestinationSelectionCard card;
  // Random for each call, so two cards with the same content are still different choices.
  card.selectionID = Uuid::random();
  card.exactContent = "I take my coffee black";
  card.namespaceName = "preferences";
  card.retention = MemoryRetentionDisclosure{"Until I delete it"};
  card.originTurn = MemoryOriginTurn{"turn-1", 3, "conversation-1"};
  card.privacyEpoch = 9;
  card.voiceReviewReceiptDigest = std::string(64, 'a');
  for (std::size_t index = 0; index < count; ++index) {
    card.candidates.push_back(MemoryDestinationCandidate{
        MemoryDestination{"source-" + std::to_string(index), "Memory " + std::to_string(index), "preferences"},
        MemoryScope::personal, MemoryRemoteEgress::none, "grant-" + std::to_string(index), 1});
  }
  // Must come last: the digest covers the fields above, and a later change to a covered field
  // makes it stale.
  card.bindingDigest = card.computedBindingDigest();
  return card;
}

}  // namespace roridud::memoryreview_test
