#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <vector>

#include "MemoryReviewTestSupport.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"

namespace roridud::memoryreview_test {
namespace {

// Runs `f` on `queue` and waits for it.
template <class F>
void onQueue(SerialQueue& queue, F f) {
  std::promise<void> done;
  queue.post([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// The controller on a main queue and the coordinator calls on a background queue, as the program runs them: a
// save's result crosses back to the main queue, and a save whose card was replaced meanwhile is dropped there.
TEST(MemoryCardThreads, ResultsCrossBackToTheMainQueueOnlyForTheirPresentation) {
  SerialQueue main("memory-card-main");
  SerialQueue background("memory-card-background");
  ManualClock clock{kNow};
  RecordingSurface surface;
  auto coordinator = std::make_shared<ScriptedCoordinator>();
  const MemoryCard pending = card();
  const MemoryCard stored = inState(pending, MemoryCardState::committed);
  std::latch releaseFirstSave(1);
  std::atomic<int> saves = 0;
  coordinator->onSave = [&] {
    if (saves.fetch_add(1) == 0) releaseFirstSave.wait();
    return MemorySaveOutcome(receipt(stored));
  };
  coordinator->onCard = [&] { return stored; };
  coordinator->onReadback = [&] { return std::optional(receipt(stored)); };

  std::unique_ptr<MemoryCardController> controller;
  std::vector<MemoryCardControllerEvent::Kind> events;
  std::promise<void> committed;
  onQueue(main, [&] {
    controller = std::make_unique<MemoryCardController>(coordinator, surface, main, background, clock);
    controller->onEvent = [&](const MemoryCardControllerEvent& event) {
      events.push_back(event.kind);
      if (event.kind == MemoryCardControllerEvent::Kind::committed) committed.set_value();
    };
    controller->present(pending);
    controller->performShortcut(MemoryCardUIAction::save);  // held in the coordinator until released
    controller->present(pending);                           // a new presentation: the held save's result is stale
    controller->performShortcut(MemoryCardUIAction::save);
  });
  releaseFirstSave.count_down();
  committed.get_future().wait();
  onQueue(background, [] {});  // the first save's completion was posted to main before this
  onQueue(main, [] {});        // ... and has run there by now
  onQueue(main, [&] {
    EXPECT_EQ(controller->phase()->phase, MemoryCardPhase::committed);
    controller.reset();
  });
  using Kind = MemoryCardControllerEvent::Kind;
  EXPECT_EQ(saves.load(), 2);
  EXPECT_EQ(events, (std::vector{Kind::reviewVisible, Kind::actionIssued, Kind::reviewVisible, Kind::actionIssued,
                                 Kind::committed}));
}

}  // namespace
}  // namespace roridud::memoryreview_test
