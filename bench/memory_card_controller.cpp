// The Memory Card controller on the main thread: a pending proposal put up as a card (phase, authority, expiry
// timer, the whole content as values handed to the window), and an Alt+Super+Return chord taking the card to
// its save in flight. The window is a stand-in that keeps the content, so only the controller's work is timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/Task.hpp"
#include "memory/MemoryCardCoordinating.hpp"
#include "memoryreview/MemoryCardController.hpp"

namespace roridud {
namespace {

constexpr Date kNow = Date::fromSinceReference(800'000'000.0);

MemoryCard pendingCard() {
  MemoryCard card;
  card.proposalID = MemoryProposalID("proposal-1");
  card.exactContent = "I take my coffee black, and tea after three in the afternoon.";
  card.destination = MemoryDestination{"local-memory", "Local memory", "preferences"};
  card.retention = MemoryRetentionDisclosure{"Until I delete it"};
  card.originTurn = MemoryOriginTurn{"turn-1", 3, "conversation-1"};
  card.expiresAt = kNow.adding(300);
  return card;
}

class CommittingCoordinator final : public MemoryCardCoordinating {
 public:
  MemoryCard card(const MemoryProposalID&) override {
    MemoryCard committed = pendingCard();
    committed.state = MemoryCardState::committed;
    return committed;
  }
  std::optional<MemoryCommitReceipt> committedReceiptReadback(const MemoryProposalID&) override { return receipt(); }
  MemoryCard cancel(const MemoryProposalID&) override { return card(MemoryProposalID("proposal-1")); }
  Task<MemorySaveOutcome> save(MemoryProposalID, CancellationToken) override { co_return receipt(); }
  Task<MemorySaveOutcome> reconcile(MemoryProposalID, CancellationToken) override { co_return receipt(); }

 private:
  static MemoryCommitReceipt receipt() {
    return MemoryCommitReceipt{MemoryProposalID("proposal-1"),
                               ContextMutationReceipt{"local-memory", "proposal-1", "record-1", "c", "r", kNow},
                               MemoryReceiptGrounding::grounded};
  }
};

class KeepingSurface final : public MemoryCardSurface {
 public:
  std::optional<MemoryCardRect> targetVisibleFrame() override { return MemoryCardRect{0, 0, 1920, 1053}; }
  void show(const MemoryCardReviewLayout& content, std::optional<MemoryCardRect>) override {
    shown = content;
    visible = true;
  }
  void showDestinationSelection(const MemoryDestinationSelectionLayout&, std::optional<MemoryCardRect>) override {
    visible = true;
  }
  void disableDestinationSelection() override {}
  void conceal() override { visible = false; }
  [[nodiscard]] bool isVisible() const override { return visible; }
  std::optional<MemoryCardReviewLayout> shown;
  bool visible = false;
};

struct Fixture {
  ManualClock clock{kNow};
  ManualExecutor main;
  ManualExecutor background;
  KeepingSurface surface;
  MemoryCardController controller{std::make_shared<CommittingCoordinator>(), surface, main, background, clock};
  int visibleEvents = 0;
  Fixture() {
    controller.onEvent = [this](const MemoryCardControllerEvent& event) {
      if (event.kind == MemoryCardControllerEvent::Kind::reviewVisible) ++visibleEvents;
    };
  }
  ~Fixture() {
    controller.dismiss();
    background.runUntilIdle();
    main.runUntilIdle();
  }
};

void BM_MemoryReviewCardVisible(benchmark::State& state) {
  Fixture fixture;
  const MemoryCard card = pendingCard();
  for (auto _ : state) {
    fixture.controller.present(card);
    benchmark::DoNotOptimize(fixture.surface.shown);
  }
  if (fixture.visibleEvents != static_cast<int>(state.iterations())) state.SkipWithError("the card was not shown");
}
BENCHMARK(BM_MemoryReviewCardVisible);

// The chord's key event mapped and the save applied (in flight, its content rebuilt, the call handed to the
// background); the card is put up again and the background drained outside the timing.
void BM_MemoryCardChordAppliesSave(benchmark::State& state) {
  Fixture fixture;
  const MemoryCard card = pendingCard();
  MemoryCardKeyEvent chord;
  chord.alt = true;
  chord.super = true;
  chord.charactersIgnoringModifiers = "\r";
  for (auto _ : state) {
    state.PauseTiming();
    fixture.background.runUntilIdle();
    fixture.main.runUntilIdle();
    fixture.controller.present(card);
    state.ResumeTiming();
    if (const auto action = keyboardAction(chord)) fixture.controller.performShortcut(*action);
    benchmark::DoNotOptimize(fixture.surface.shown);
  }
  if (fixture.controller.phase()->phase != MemoryCardPhase::inFlight) state.SkipWithError("the save was not applied");
}
BENCHMARK(BM_MemoryCardChordAppliesSave);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
