#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ScreenOutcome.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "platform/TextRecognitionEngine.hpp"
#include "platform/WindowPixelCapture.hpp"
#include "screen/BoundedScreenOCRWorker.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// A recognition that runs until the test lets it go or it is told to stop, and says which ended it.
struct HeldRecognition {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  bool sawCancel = false;
  std::chrono::steady_clock::time_point finishBy;
  // Told to the worker as read before the recognition waits; nothing when empty.
  std::string readFirst;

  ScreenRecognizedText run(const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point until,
                           const BoundedScreenOCRWorker::TextSoFar& soFar) {
    if (!readFirst.empty()) soFar(readFirst);
    std::unique_lock lock(mutex);
    started = true;
    finishBy = until;
    changed.notify_all();
    while (!released && !cancelled.load()) changed.wait_for(lock, 5ms);
    sawCancel = cancelled.load();
    if (sawCancel) throw std::runtime_error("stopped");
    return {"recognized", false};
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool waitStarted() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::processBudget, [this] { return started; });
  }
};

struct WorkerRig {
  ManualExecutor main;
  ManualClock clock;
  HeldRecognition held;
  BoundedScreenOCRWorker worker{1.5, clock,
                                [this](const GrayImage&, const std::atomic<bool>& cancelled,
                                       std::chrono::steady_clock::time_point finishBy,
                                       const BoundedScreenOCRWorker::TextSoFar& soFar) {
                                  return held.run(cancelled, finishBy, soFar);
                                }};
  std::optional<Outcome<ScreenRecognizedText>> outcome;

  void start() {
    outcome.reset();
    spawn<ScreenRecognizedText>(main, worker.recognizeText(std::make_shared<const GrayImage>()),
                                [this](Outcome<ScreenRecognizedText> done) { outcome.emplace(std::move(done)); });
    main.runUntilIdle();
  }
  // Runs the main executor until the outcome arrives, within the budget.
  bool awaitOutcome() { return testing::awaitOutcomeOn(main, outcome); }
  std::optional<ScreenContextError> failure() const { return testing::screenFailureOf(outcome); }
};

TEST(BoundedScreenOCRWorkerTest, TheDeadlineAnswersStopsTheRecognitionAndKeepsTheWorkerBusyUntilItEnds) {
  // The deadline answers with what was read by then, as a part of the image; with nothing read, it fails.
  for (const std::string readFirst : {"", "Quarterly invoice summary"}) {
    SCOPED_TRACE(readFirst);
    WorkerRig rig;
    rig.held.readFirst = readFirst;
    rig.start();
    ASSERT_TRUE(rig.held.waitStarted());
    rig.start();
    EXPECT_EQ(rig.failure(), ScreenContextError::ocrWorkerBusy) << "a second request does not wait";

    rig.outcome.reset();
    // The first request's wait goes on; the clock reaches its deadline.
    rig.clock.advance(1500ms);
    // Nothing else settles it: the held recognition only stops once told to.
    ASSERT_TRUE(rig.awaitOutcome());
    if (readFirst.empty()) {
      EXPECT_EQ(rig.failure(), ScreenContextError::ocrTimedOut);
    } else {
      ASSERT_FALSE(rig.outcome->hasError());
      EXPECT_EQ(std::move(*rig.outcome).value(), (ScreenRecognizedText{readFirst, false}));
    }
    const auto end = std::chrono::steady_clock::now() + testing::processBudget;
    while (rig.worker.isBusy() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(rig.worker.isBusy());
    EXPECT_TRUE(rig.held.sawCancel) << "the engine was told to stop";
  }
}

TEST(BoundedScreenOCRWorkerTest, ARecognitionWithinTheDeadlineAnswersAndFreesTheWorker) {
  WorkerRig rig;
  const auto asked = std::chrono::steady_clock::now();
  rig.start();
  ASSERT_TRUE(rig.held.waitStarted());
  // Told to be done reading well before the deadline, so that a part read in time is answered, not timed out.
  EXPECT_GE(rig.held.finishBy, asked + 1350ms);
  EXPECT_LE(rig.held.finishBy, std::chrono::steady_clock::now() + 1350ms);
  rig.held.release();
  ASSERT_TRUE(rig.awaitOutcome());
  ASSERT_FALSE(rig.outcome->hasError());
  EXPECT_EQ(std::move(*rig.outcome).value(), (ScreenRecognizedText{"recognized", false}));
  EXPECT_FALSE(rig.worker.isBusy());
  EXPECT_EQ(BoundedScreenOCRWorker(10, rig.clock, {}).deadlineSeconds(), 5);
  EXPECT_EQ(BoundedScreenOCRWorker(0, rig.clock, {}).deadlineSeconds(), 0.05);
}

// The models load one part at a time: a recognition asked for while one part loads runs before the next part, with
// all of its deadline.
TEST(BoundedScreenOCRWorkerTest, AWarmUpInStepsLetsARecognitionGoAheadBetweenThem) {
  ManualExecutor main;
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  bool firstStepMayEnd = false;
  int steps = 0;
  const auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
    changed.notify_all();
  };
  BoundedScreenOCRWorker worker{1.5, clock,
                                [&](const GrayImage&, const std::atomic<bool>&, std::chrono::steady_clock::time_point,
                                    const BoundedScreenOCRWorker::TextSoFar&) {
                                  record("recognition");
                                  return ScreenRecognizedText{"recognized", true};
                                }};
  worker.warmUp([&] {
    record("step " + std::to_string(++steps));
    if (steps == 1) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, testing::processBudget, [&] { return firstStepMayEnd; });
    }
    return steps < 3;
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testing::processBudget, [&] { return !order.empty(); }));
  }
  std::optional<Outcome<ScreenRecognizedText>> outcome;
  spawn<ScreenRecognizedText>(main, worker.recognizeText(std::make_shared<const GrayImage>()),
                              [&](Outcome<ScreenRecognizedText> done) { outcome.emplace(std::move(done)); });
  main.runUntilIdle();
  // The time the recognition waits behind a step is not its own: a deadline's worth passes meanwhile.
  clock.advance(1500ms);
  main.runUntilIdle();
  EXPECT_FALSE(outcome.has_value());
  {
    std::lock_guard lock(mutex);
    firstStepMayEnd = true;
    changed.notify_all();
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testing::processBudget, [&] { return order.size() == 4; })) << order.size();
    EXPECT_EQ(order, (std::vector<std::string>{"step 1", "recognition", "step 2", "step 3"}));
  }
  // The answer comes back on the awaiting executor.
  const auto end = std::chrono::steady_clock::now() + testing::processBudget;
  while (!outcome && std::chrono::steady_clock::now() < end) {
    if (!main.runOne()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(outcome && !outcome->hasError());
  EXPECT_EQ(std::move(*outcome).value(), (ScreenRecognizedText{"recognized", true}));
}

// An engine that answers what the test sets, as if it had read that much of the image by the time it was given.
struct AnsweringEngine final : TextRecognitionEngine {
  void prepare() override {}
  bool prepareSome() override { return false; }
  RecognizedLines recognizeLines(const GrayImage&, const std::atomic<bool>&, std::chrono::steady_clock::time_point finishBy,
                                 const ReadSoFar& soFar) override {
    given = finishBy;
    if (soFar) soFar(answer.lines);
    return answer;
  }
  RecognizedLines answer;
  std::optional<std::chrono::steady_clock::time_point> given;
};

TEST(BoundedScreenOCRWorkerTest, TheEnginesLinesBecomeTheTextAndSayWhetherTheWholeImageWasRead) {
  struct Case {
    RecognizedLines read;
    std::optional<ScreenRecognizedText> text;
    std::optional<ScreenContextError> error;
  };
  const Case cases[] = {
      {{{"  Invoice  ", "", " \t", "Tuesday"}, true}, ScreenRecognizedText{"Invoice\nTuesday", true}, std::nullopt},
      {{{"Invoice"}, false}, ScreenRecognizedText{"Invoice", false}, std::nullopt},
      {{{" ", ""}, true}, std::nullopt, ScreenContextError::emptyRecognition},
      // Out of time before a line was read: that is the deadline's failure, not an empty window.
      {{{}, false}, std::nullopt, ScreenContextError::ocrTimedOut},
  };
  AnsweringEngine engine;
  const BoundedScreenOCRWorker::Operation operation = BoundedScreenOCRWorker::recognitionWith(engine);
  const std::atomic<bool> cancelled = false;
  const auto finishBy = std::chrono::steady_clock::now() + 1s;
  std::string told;
  const BoundedScreenOCRWorker::TextSoFar soFar = [&told](std::string text) { told = std::move(text); };
  for (const Case& c : cases) {
    engine.answer = c.read;
    if (c.text) {
      EXPECT_EQ(operation(GrayImage{}, cancelled, finishBy, soFar), *c.text);
      EXPECT_EQ(engine.given, finishBy);
      EXPECT_EQ(told, c.text->text) << "what was read so far is told as the same text";
      continue;
    }
    try {
      (void)operation(GrayImage{}, cancelled, finishBy, soFar);
      ADD_FAILURE() << "no failure for " << c.read.lines.size() << " lines";
    } catch (const ScreenContextFailure& failure) {
      EXPECT_EQ(failure.code(), *c.error);
    }
  }
}

}  // namespace
}  // namespace roridud
