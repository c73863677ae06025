#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SleepFor.hpp"
#include "base/async/Task.hpp"
#include "base/async/WhenAll.hpp"
#include "base/async/WithDeadline.hpp"
#include "support/AsyncTestSupport.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using testing::runAndWait;
using testing::runToIdle;

Task<int> answer(int value) { co_return value; }

Task<int> failing(std::string message) {
  throw std::runtime_error(message);
  co_return 0;
}

Task<int> sum(int a, int b) {
  const int x = co_await answer(a);
  const int y = co_await answer(b);
  co_return x + y;
}

TEST(AsyncTask, ReturnsValuesAndPropagatesErrorsToTheAwaiter) {
  ManualExecutor executor;
  auto value = runToIdle(executor, sum(20, 22));
  ASSERT_TRUE(value && value->hasValue());
  EXPECT_EQ(std::move(*value).value(), 42);

  auto caught = runToIdle(executor, []() -> Task<std::string> {
    try {
      co_await failing("boom");
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return std::string("not thrown");
  }());
  ASSERT_TRUE(caught);
  EXPECT_EQ(std::move(*caught).value(), "caught boom");

  auto escaped = runToIdle(executor, failing("escapes"));
  ASSERT_TRUE(escaped && escaped->hasError());
  EXPECT_THROW(std::move(*escaped).value(), std::runtime_error);
}

TEST(AsyncTask, IsLazyAndSpawnStartsItAtTheExecutorsNextTurn) {
  ManualExecutor executor;
  bool started = false;
  auto body = [](bool* flag) -> Task<void> {
    *flag = true;
    co_return;
  };
  {
    Task<void> dropped = body(&started);
  }
  EXPECT_FALSE(started) << "a task that is never awaited never runs";
  spawn(executor, body(&started));
  EXPECT_FALSE(started) << "spawn never runs the task inline";
  executor.runUntilIdle();
  EXPECT_TRUE(started);
}

Task<bool> onQueue(const Executor* queue) { co_return queue->isCurrent(); }

Task<std::vector<bool>> hopAndReturn(Executor* here, Executor* queue) {
  std::vector<bool> seen;
  seen.push_back(here->isCurrent());
  seen.push_back(co_await onQueue(queue).on(*queue));  // runs on the queue's thread
  seen.push_back(here->isCurrent());                    // and comes back here
  seen.push_back(co_await onQueue(queue));             // unbound: runs where it is awaited
  co_return seen;
}

TEST(AsyncTask, EveryAwaitResumesOnTheTasksOwnExecutor) {
  SerialQueue home("test.home");
  SerialQueue other("test.other");
  auto seen = runAndWait(home, hopAndReturn(&home, &other));
  ASSERT_TRUE(seen);
  EXPECT_EQ(std::move(*seen).value(), (std::vector<bool>{true, true, true, false}));
}

// Runs every job on a thread of its own and returns from post() only once the job has run: the poster is
// preempted right after handing the job over, for as long as the job takes. A coroutine that touched its own
// frame after handing its resumption to another executor would meet a frame the other side already freed.
class PreemptingExecutor final : public Executor {
 public:
  void post(Job job) override {
    std::thread([this, &job] {
      RunScope scope(*this);
      job();
    }).join();
  }
};

Task<int> doubled(int value) { co_return 2 * value; }

Task<int> awaitsAcross(Executor* other, int value) { co_return co_await doubled(value).on(*other) + 1; }

TEST(AsyncTask, AnAwaitAcrossExecutorsNeverTouchesAFrameAfterHandingItOver) {
  PreemptingExecutor here;
  PreemptingExecutor other;
  SerialQueue queue("test.across");
  // Both hops preempt (the child's start and its return); then only the return does, the start going to a queue.
  EXPECT_EQ(std::move(*runAndWait(here, awaitsAcross(&other, 20))).value(), 41);
  EXPECT_EQ(std::move(*runAndWait(here, awaitsAcross(&queue, 20))).value(), 41);
  EXPECT_EQ(std::move(*runAndWait(queue, awaitsAcross(&here, 20))).value(), 41);
}

TEST(AsyncTask, SpawnSettlesAPromiseWithTheOutcome) {
  ManualExecutor executor;
  Promise<int> good;
  Promise<int> bad;
  spawn(executor, answer(7), good);
  spawn(executor, failing("no"), bad);
  auto both = runToIdle(executor, [](Future<int> a, Future<int> b) -> Task<std::string> {
    const int value = co_await std::move(a);
    try {
      co_await std::move(b);
    } catch (const std::runtime_error& e) {
      co_return std::to_string(value) + e.what();
    }
    co_return std::string();
  }(good.future(), bad.future()));
  ASSERT_TRUE(both);
  EXPECT_EQ(std::move(*both).value(), "7no");
}

TEST(AsyncPromise, SettlesExactlyOnceAndRefusesTheSecondSettlement) {
  Promise<int> promise;
  EXPECT_FALSE(promise.isSettled());
  promise.resolve(1);
  EXPECT_TRUE(promise.isSettled());
  try {
    promise.resolve(2);
    FAIL() << "second resolve accepted";
  } catch (const Error<AsyncError>& e) {
    EXPECT_EQ(e.code(), AsyncError::promiseAlreadySettled);
  }
  EXPECT_THROW(promise.reject(std::runtime_error("late")), Error<AsyncError>);
  EXPECT_FALSE(promise.trySettle(Outcome<int>::success(3)));

  ManualExecutor executor;
  auto first = runToIdle(executor, [](Future<int> f) -> Task<int> { co_return co_await std::move(f); }(promise.future()));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::move(*first).value(), 1) << "the first settlement is the one kept";
  try {
    (void)promise.future();
    FAIL() << "second future handed out";
  } catch (const Error<AsyncError>& e) {
    EXPECT_EQ(e.code(), AsyncError::futureAlreadyUsed);
  }
}

TEST(AsyncPromise, AnAbandonedPromiseFailsItsFutureInsteadOfHanging) {
  ManualExecutor executor;
  std::optional<Future<void>> future;
  {
    Promise<void> promise;
    future.emplace(promise.future());
    Promise<void> copy = promise;
    (void)copy;
  }
  auto outcome = runToIdle(executor, [](Future<void> f) -> Task<void> { co_await std::move(f); }(std::move(*future)));
  ASSERT_TRUE(outcome && outcome->hasError());
  try {
    std::move(*outcome).value();
  } catch (const Error<AsyncError>& e) {
    EXPECT_EQ(e.code(), AsyncError::promiseAbandoned);
  }
}

TEST(AsyncPromise, BridgesACallbackFromAnotherThreadBackToTheTasksExecutor) {
  SerialQueue home("test.home");
  SerialQueue worker("test.worker");
  auto bridged = [](Executor* homeQueue, SerialQueue* workerQueue) -> Task<std::string> {
    Promise<std::string> reply;
    Future<std::string> future = reply.future();
    workerQueue->post([reply]() mutable { reply.resolve("pong"); });
    std::string value = co_await std::move(future);
    co_return value + (homeQueue->isCurrent() ? " at home" : " elsewhere");
  };
  auto outcome = runAndWait(home, bridged(&home, &worker));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::move(*outcome).value(), "pong at home");
}

TEST(AsyncCancellation, HandlersRunExactlyOnceAndDeregistrationHolds) {
  CancellationSource source;
  CancellationToken token = source.token();
  std::vector<std::string> ran;
  auto first = token.onCancel([&] { ran.push_back("first"); });
  auto removed = token.onCancel([&] { ran.push_back("removed"); });
  auto second = token.onCancel([&] { ran.push_back("second"); });
  removed.reset();
  EXPECT_FALSE(token.isCancelled());
  source.cancel();
  source.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

  auto late = token.onCancel([&] { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late") << "a handler registered after cancellation runs at once";
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_THROW(token.throwIfCancelled(), Error<AsyncError>);

  CancellationToken never;
  EXPECT_FALSE(never.isCancelled());
  auto inert = never.onCancel([&] { ran.push_back("never"); });
  EXPECT_EQ(ran.size(), 3u);
}

TEST(AsyncCancellation, DeregisteringWhileTheHandlerRunsElsewhereWaitsForIt) {
  CancellationSource source;
  std::promise<void> started;
  std::latch release(1);
  std::atomic<bool> finished{false};
  auto registration = source.token().onCancel([&] {
    started.set_value();
    release.wait();  // held running until the test lets it go
    finished = true;
  });
  std::thread canceller([&] { source.cancel(); });
  started.get_future().wait();
  std::promise<bool> resetReturned;
  std::thread deregistering([&] {
    registration.reset();
    resetReturned.set_value(finished.load());
  });
  auto returned = resetReturned.get_future();
  // reset() must still be waiting: the handler cannot finish before the latch opens.
  EXPECT_EQ(returned.wait_for(100ms), std::future_status::timeout) << "reset() returned while the handler ran";
  release.count_down();
  EXPECT_TRUE(returned.get()) << "reset() returned before the handler had";
  deregistering.join();
  canceller.join();
}

// A handler that breaks the no-throw rule: the others still run, a thread deregistering the thrower is released,
// and the canceller gets the exception.
TEST(AsyncCancellation, AThrowingHandlerLeavesNoWaiterHangingAndReachesTheCanceller) {
  CancellationSource source;
  std::vector<std::string> ran;
  std::promise<void> throwerStarted;
  std::latch release(1);
  auto thrower = source.token().onCancel([&] {
    ran.push_back("thrower");
    throwerStarted.set_value();
    release.wait();
    throw std::runtime_error("handler failed");
  });
  auto after = source.token().onCancel([&] { ran.push_back("after"); });
  std::promise<std::string> cancelled;
  std::thread canceller([&] {
    try {
      source.cancel();
      cancelled.set_value("no exception");
    } catch (const std::runtime_error& error) {
      cancelled.set_value(error.what());
    }
  });
  throwerStarted.get_future().wait();
  std::promise<void> deregistered;
  std::thread deregistering([&] {
    thrower.reset();  // waits for the running handler, which will throw
    deregistered.set_value();
  });
  release.count_down();
  auto done = deregistered.get_future();
  const bool released = done.wait_for(testing::processBudget) == std::future_status::ready;
  EXPECT_TRUE(released) << "the deregistration still waits for a handler that threw";
  canceller.join();
  if (!released) {
    deregistering.detach();
    return;
  }
  deregistering.join();
  EXPECT_EQ(cancelled.get_future().get(), "handler failed");
  EXPECT_EQ(ran, (std::vector<std::string>{"thrower", "after"}));
  EXPECT_TRUE(source.isCancelled());
}

TEST(AsyncCancellation, AHandlerMayDeregisterItselfWhileRunning) {
  CancellationSource source;
  CancellationRegistration self;
  int runs = 0;
  self = source.token().onCancel([&] {
    ++runs;
    self.reset();  // must not wait for itself
  });
  source.cancel();
  EXPECT_EQ(runs, 1);
}

// A 300 s limit covered in microseconds of test time.
TEST(AsyncSleep, CompletesAfterTheDurationOfUptimeOnly) {
  ManualExecutor executor;
  ManualClock clock;
  bool woke = false;
  spawn(executor, [](Clock* c, bool* flag) -> Task<void> {
    co_await sleepFor(*c, 300s);
    *flag = true;
  }(&clock, &woke));
  executor.runUntilIdle();
  clock.advanceContinuousOnly(1000s);  // asleep: uptime does not move
  executor.runUntilIdle();
  EXPECT_FALSE(woke);
  clock.advance(300s - 1us);
  executor.runUntilIdle();
  EXPECT_FALSE(woke);
  clock.advance(1us);
  executor.runUntilIdle();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST(AsyncSleep, CancellationEndsTheSleepWithATypedErrorAndReleasesTheTimer) {
  ManualExecutor executor;
  ManualClock clock;
  for (const bool cancelFirst : {false, true}) {
    SCOPED_TRACE(cancelFirst ? "token cancelled before the sleep" : "token cancelled during the sleep");
    CancellationSource source;
    if (cancelFirst) source.cancel();
    auto result = std::make_shared<std::optional<Outcome<void>>>();
    spawn<void>(executor, sleepFor(clock, 300s, source.token()), [result](Outcome<void> o) { result->emplace(std::move(o)); });
    executor.runUntilIdle();
    if (!cancelFirst) {
      EXPECT_FALSE(*result);
      EXPECT_EQ(clock.pendingTimerCount(), 1u);
      source.cancel();
      executor.runUntilIdle();
    }
    ASSERT_TRUE(*result && (*result)->hasError());
    try {
      std::move(**result).value();
    } catch (const Error<AsyncError>& e) {
      EXPECT_EQ(e.code(), AsyncError::cancelled);
    }
    EXPECT_EQ(clock.pendingTimerCount(), 0u);
  }
}

Task<int> slowAnswer(Clock* clock, std::chrono::nanoseconds delay, int value, CancellationToken token) {
  co_await sleepFor(*clock, delay, token);
  co_return value;
}

TEST(AsyncDeadline, YieldsTheValueInTimeOrATypedErrorAndCancelsTheInnerWork) {
  ManualExecutor executor;
  ManualClock clock;
  struct Case {
    std::chrono::nanoseconds work;
    bool expectValue;
  };
  for (const Case c : {Case{299s, true}, Case{301s, false}}) {
    SCOPED_TRACE(c.work.count());
    CancellationToken innerToken;
    auto result = std::make_shared<std::optional<Outcome<int>>>();
    spawn<int>(executor,
               withDeadline(clock, 300s,
                            [&](CancellationToken token) {
                              innerToken = token;
                              return slowAnswer(&clock, c.work, 5, token);
                            }),
               [result](Outcome<int> o) { result->emplace(std::move(o)); });
    executor.runUntilIdle();
    clock.advance(c.work < 300s ? c.work : 300s);
    executor.runUntilIdle();
    ASSERT_TRUE(*result);
    if (c.expectValue) {
      EXPECT_EQ(std::move(**result).value(), 5);
      EXPECT_FALSE(innerToken.isCancelled());
    } else {
      try {
        std::move(**result).value();
        FAIL() << "no deadline error";
      } catch (const Error<AsyncError>& e) {
        EXPECT_EQ(e.code(), AsyncError::deadlineExceeded);
      }
      EXPECT_TRUE(innerToken.isCancelled()) << "the inner work is told to stop";
    }
    EXPECT_EQ(clock.pendingTimerCount(), 0u) << "neither the deadline nor the inner sleep lingers";
  }
}

TEST(AsyncDeadline, PassesTheInnerErrorThroughAndCancelsVoidWork) {
  ManualExecutor executor;
  ManualClock clock;
  auto outcome = runToIdle(executor, withDeadline(clock, 1s, [](CancellationToken) { return failing("inner"); }));
  ASSERT_TRUE(outcome && outcome->hasError());
  EXPECT_THROW(std::move(*outcome).value(), std::runtime_error);

  auto result = std::make_shared<std::optional<Outcome<void>>>();
  spawn<void>(executor, withDeadline(clock, 1s, [&clock](CancellationToken token) { return sleepFor(clock, 1h, token); }),
              [result](Outcome<void> o) { result->emplace(std::move(o)); });
  executor.runUntilIdle();
  clock.advance(1s);
  executor.runUntilIdle();
  ASSERT_TRUE(*result && (*result)->hasError());
  EXPECT_EQ(clock.pendingTimerCount(), 0u) << "the hour-long inner sleep was cancelled";
}

TEST(AsyncWhenAll, KeepsTheOrderOfTheTasksAndWaitsForAllBeforeFailing) {
  ManualExecutor executor;
  ManualClock clock;
  std::vector<Task<int>> tasks;
  tasks.push_back(slowAnswer(&clock, 3s, 1, {}));
  tasks.push_back(slowAnswer(&clock, 1s, 2, {}));
  tasks.push_back(answer(3));
  auto result = std::make_shared<std::optional<Outcome<std::vector<int>>>>();
  spawn<std::vector<int>>(executor, whenAll(std::move(tasks)), [result](auto o) { result->emplace(std::move(o)); });
  executor.runUntilIdle();
  clock.advance(2s);
  executor.runUntilIdle();
  EXPECT_FALSE(*result) << "finishes only when every task has";
  clock.advance(1s);
  executor.runUntilIdle();
  ASSERT_TRUE(*result);
  EXPECT_EQ(std::move(**result).value(), (std::vector<int>{1, 2, 3}));

  bool lateTaskFinished = false;
  std::vector<Task<void>> mixed;
  mixed.push_back([](Clock* c, bool* flag) -> Task<void> {
    co_await sleepFor(*c, 5s);
    *flag = true;
  }(&clock, &lateTaskFinished));
  mixed.push_back([]() -> Task<void> {
    throw std::runtime_error("first failure");
    co_return;
  }());
  auto failed = std::make_shared<std::optional<Outcome<void>>>();
  spawn<void>(executor, whenAll(std::move(mixed)), [failed](Outcome<void> o) { failed->emplace(std::move(o)); });
  executor.runUntilIdle();
  EXPECT_FALSE(*failed);
  clock.advance(5s);
  executor.runUntilIdle();
  ASSERT_TRUE(*failed && (*failed)->hasError());
  EXPECT_TRUE(lateTaskFinished);
  EXPECT_THROW(std::move(**failed).value(), std::runtime_error);

  auto none = runToIdle(executor, whenAll(std::vector<Task<int>>{}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::move(*none).value().empty());
}

}  // namespace
}  // namespace roridud
