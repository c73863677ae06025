#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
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

  std::string run(const std::atomic<bool>& cancelled) {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    while (!released && !cancelled.load()) changed.wait_for(lock, 5ms);
    sawCancel = cancelled.load();
    if (sawCancel) throw std::runtime_error("stopped");
    return "recognized";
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
                                [this](const GrayImage&, const std::atomic<bool>& cancelled) { return held.run(cancelled); }};
  std::optional<Outcome<std::string>> outcome;

  void start() {
    outcome.reset();
    spawn<std::string>(main, worker.recognizeText(std::make_shared<const GrayImage>()),
                       [this](Outcome<std::string> done) { outcome.emplace(std::move(done)); });
    main.runUntilIdle();
  }
  // Runs the main executor until the outcome arrives, within the budget.
  bool awaitOutcome() {
    const auto end = std::chrono::steady_clock::now() + testing::processBudget;
    while (!outcome && std::chrono::steady_clock::now() < end) {
      if (!main.runOne()) std::this_thread::sleep_for(1ms);
    }
    return outcome.has_value();
  }
  std::optional<ScreenContextError> failure() const {
    if (!outcome || !outcome->hasError()) return std::nullopt;
    try {
      std::rethrow_exception(outcome->error());
    } catch (const ScreenContextFailure& error) {
      return error.code();
    } catch (...) {
      return std::nullopt;
    }
  }
};

TEST(BoundedScreenOCRWorkerTest, TheDeadlineAnswersStopsTheRecognitionAndKeepsTheWorkerBusyUntilItEnds) {
  WorkerRig rig;
  rig.start();
  ASSERT_TRUE(rig.held.waitStarted());
  rig.start();
  EXPECT_EQ(rig.failure(), ScreenContextError::ocrWorkerBusy) << "a second request does not wait";

  rig.outcome.reset();
  // The first request's wait goes on; the clock reaches its deadline.
  rig.clock.advance(1500ms);
  // Nothing else settles it: the held recognition only stops once told to.
  ASSERT_TRUE(rig.awaitOutcome());
  EXPECT_EQ(rig.failure(), ScreenContextError::ocrTimedOut);
  const auto end = std::chrono::steady_clock::now() + testing::processBudget;
  while (rig.worker.isBusy() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(rig.worker.isBusy());
  EXPECT_TRUE(rig.held.sawCancel) << "the engine was told to stop";
}

TEST(BoundedScreenOCRWorkerTest, ARecognitionWithinTheDeadlineAnswersAndFreesTheWorker) {
  WorkerRig rig;
  rig.start();
  ASSERT_TRUE(rig.held.waitStarted());
  rig.held.release();
  ASSERT_TRUE(rig.awaitOutcome());
  ASSERT_FALSE(rig.outcome->hasError());
  EXPECT_EQ(std::move(*rig.outcome).value(), "recognized");
  EXPECT_FALSE(rig.worker.isBusy());
  EXPECT_EQ(BoundedScreenOCRWorker(10, rig.clock, {}).deadlineSeconds(), 5);
  EXPECT_EQ(BoundedScreenOCRWorker(0, rig.clock, {}).deadlineSeconds(), 0.05);
}

}  // namespace
}  // namespace roridud
