/*
 * Checks that a step run under a deadline ends exactly once: with its operation's value, at the
 * deadline, at a milestone whose predicate says no, or by the caller's cancellation. The timing
 * tests use a fixture in which the operation waits on a gate while virtual time is moved by hand,
 * so a boundary can be hit to the millisecond. Nothing runs there until the fixture drains its
 * executor, which it does after starting a step, advancing the clock or opening the gate. The
 * remaining tests drive the shared outcome state directly, check the budget arithmetic, and race
 * the endings on real threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SequencedExecutor.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/ThreadPool.hpp"
#include "support/AsyncTestSupport.hpp"
#include "voiceturn/VoiceTurnAgentBudget.hpp"
#include "voiceturn/VoiceTurnBoundedOperation.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using Bounded = VoiceTurnBoundedOperationOutcome<int>;
using BoundedKind = Bounded::Kind;

// The gate is a by-value parameter, so it lives in the coroutine's own frame and stays valid after
// the lambda that made the task has returned.
Task<int> awaitGate(Future<int> gate) { co_return co_await std::move(gate); }
Task<int> immediately(int value) { co_return value; }

// One bounded step under virtual time: the caller, the operation and the timers all run on one manual executor.
class BoundedStep {
 public:
  // Allocated before any operation is made, because both operation factories copy this pointer
  // into their closures and write the token through it.
  BoundedStep() { started_ = std::make_shared<std::optional<CancellationToken>>(); }
  ~BoundedStep() {
    // Settle a gate still open so that the operation's frame ends rather than waiting in the executor.
    if (gate_ && !gate_->isSettled()) (void)gate_->trySettle(Outcome<int>::success(-1));
    executor.runUntilIdle();
  }

  // An operation that waits for `settle`; it records the token it ran under.
  UniqueFunction<Task<int>(CancellationToken)> gatedOperation() {
    // Each call replaces the gate, so settle() reaches only the operation made last.
    gate_.emplace();
    // The lambda is not mutable, so a future captured directly would be const and could not be
    // moved from. The pointer allows the move, which also means the operation can be run only
    // once.
    return [future = std::make_shared<Future<int>>(gate_->future()), started = started_](CancellationToken token) {
      started->emplace(token);
      return awaitGate(std::move(*future));
    };
  }
  UniqueFunction<Task<int>(CancellationToken)> immediateOperation(int value) {
    return [value, started = started_](CancellationToken token) {
      started->emplace(token);
      return immediately(value);
    };
  }

  // On return the executor is idle: the operation has run up to its gate and the timers are
  // registered, so a test may look at both straight away.
  void start(CancellationToken caller, int deadline, std::optional<int> milestone,
             std::function<bool()> milestoneSatisfied, UniqueFunction<Task<int>(CancellationToken)> operation) {
    spawn<Bounded>(executor,
                   runVoiceTurnBoundedOperation<int>({clock, executor}, std::move(caller), deadline, milestone,
                                                     std::move(milestoneSatisfied), std::move(operation)),
                   [this](Outcome<Bounded> outcome) {
                     // Counted apart from the result, because a second ending would overwrite the
                     // result and could otherwise pass unnoticed.
                     ++completions;
                     result.emplace(std::move(outcome).value());
                   });
    executor.runUntilIdle();
  }
  // Moving the clock is not enough: timer callbacks run on the executor, so it has to be drained
  // before the result is read.
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    executor.runUntilIdle();
  }
  // Needs an earlier gatedOperation(), since the gate is dereferenced unchecked. Settling after
  // the step has ended is allowed and plays the part of a late operation.
  void settle(int value) {
    (void)gate_->trySettle(Outcome<int>::success(value));
    executor.runUntilIdle();
  }
  [[nodiscard]] bool operationStarted() const { return started_->has_value(); }
  // False also when the operation never started, so a test that expects true proves both the start
  // and the cancellation.
  [[nodiscard]] bool operationCancelled() const { return started_->has_value() && (*started_)->isCancelled(); }

  ManualClock clock;
  ManualExecutor executor;
  std::optional<Bounded> result;
  int completions = 0;

 private:
  std::optional<Promise<int>> gate_;
  std::shared_ptr<std::optional<CancellationToken>> started_;
};

TEST(BoundedOperation, CancelledCallerNeverStartsTheOperation) {
  BoundedStep step;
  CancellationSource caller;
  caller.cancel();
  // A deadline and a milestone are both given, so the timer count of 0 below shows that neither
  // was left registered.
  step.start(caller.token(), 1000, 500, [] { return true; }, step.immediateOperation(7));
  EXPECT_EQ(step.result, Bounded::cancelled());
  EXPECT_FALSE(step.operationStarted());
  EXPECT_EQ(step.clock.pendingTimerCount(), 0u);
}

TEST(BoundedOperation, OperationFirstYieldsItsValueAndStopsTheTimers) {
  BoundedStep step;
  step.start({}, 1000, 500, [] { return false; }, step.gatedOperation());
  EXPECT_EQ(step.clock.pendingTimerCount(), 2u);
  // One millisecond short of the milestone, whose predicate would say no and end the step before
  // the gate opens.
  step.advance(499ms);
  EXPECT_FALSE(step.result);
  step.settle(42);
  EXPECT_EQ(step.result, Bounded::value(42));
  EXPECT_EQ(step.clock.pendingTimerCount(), 0u);
  // Goes past both the 500 ms milestone and the 1000 ms deadline, where a timer left behind would
  // end the step a second time.
  step.advance(10s);
  EXPECT_EQ(step.completions, 1);
  EXPECT_EQ(step.result, Bounded::value(42));
}

TEST(BoundedOperation, DeadlineFirstCancelsTheOperationAndDropsItsLateResult) {
  BoundedStep step;
  step.start({}, 250, std::nullopt, nullptr, step.gatedOperation());
  step.advance(249ms);
  EXPECT_FALSE(step.result);
  step.advance(1ms);
  EXPECT_EQ(step.result, Bounded::deadlineExceeded());
  EXPECT_TRUE(step.operationCancelled());
  // The operation finishes only now, after the outcome is fixed, so its 42 must change neither the
  // result nor the count.
  step.settle(42);
  EXPECT_EQ(step.completions, 1);
  EXPECT_EQ(step.result, Bounded::deadlineExceeded());
}

TEST(BoundedOperation, MilestoneNeedsBothItsTimeAndItsPredicate) {
  struct Case {
    std::optional<int> milestone;
    bool withPredicate;
  };
  // Each case leaves out one half of the milestone. Only the deadline timer is then set, and the
  // step runs past 100 ms up to 1000 ms without the predicate being asked.
  for (const Case& c : {Case{100, false}, Case{std::nullopt, true}}) {
    BoundedStep step;
    bool asked = false;
    std::function<bool()> predicate;
    if (c.withPredicate) {
      predicate = [&asked] {
        asked = true;
        return false;
      };
    }
    step.start({}, 1000, c.milestone, predicate, step.gatedOperation());
    EXPECT_EQ(step.clock.pendingTimerCount(), 1u);
    step.advance(999ms);
    EXPECT_FALSE(step.result);
    EXPECT_FALSE(asked);
    step.advance(1ms);
    EXPECT_EQ(step.result, Bounded::deadlineExceeded());
  }
}

TEST(BoundedOperation, MilestonePredicateDecidesAtTheMilestone) {
  {
    // False at the milestone: the step ends there, long before its deadline.
    BoundedStep step;
    int calls = 0;
    step.start({}, 30'000, 6000, [&calls] {
      ++calls;
      return false;
    }, step.gatedOperation());
    step.advance(5999ms);
    EXPECT_FALSE(step.result);
    step.advance(1ms);
    EXPECT_EQ(step.result, Bounded::deadlineExceeded());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(step.operationCancelled());
  }
  {
    // True at the milestone: the operation runs on under the deadline.
    BoundedStep step;
    int calls = 0;
    step.start({}, 30'000, 6000, [&calls] {
      ++calls;
      return true;
    }, step.gatedOperation());
    // One jump over the 6000 ms milestone that stays below the 30,000 ms deadline. The predicate
    // is asked once, not polled, and the operation keeps running.
    step.advance(20s);
    EXPECT_FALSE(step.result);
    EXPECT_EQ(calls, 1);
    step.settle(3);
    EXPECT_EQ(step.result, Bounded::value(3));
  }
  {
    // A milestone later than the deadline fires with it.
    BoundedStep step;
    step.start({}, 500, 9000, [] { return true; }, step.gatedOperation());
    step.advance(499ms);
    EXPECT_FALSE(step.result);
    step.advance(1ms);
    EXPECT_EQ(step.result, Bounded::deadlineExceeded());
    // Passes 9000 ms as well, so a milestone timer that outlived the deadline would show up as a
    // second completion.
    step.advance(10s);
    EXPECT_EQ(step.completions, 1);
  }
}

TEST(BoundedOperation, CancellingTheCallerReleasesItAtOnceAndStopsEverything) {
  BoundedStep step;
  CancellationSource caller;
  step.start(caller.token(), 1000, 600, [] { return true; }, step.gatedOperation());
  ASSERT_TRUE(step.operationStarted());
  caller.cancel();
  // The gate is still closed here, so the caller is released without waiting for the operation to
  // finish.
  step.executor.runUntilIdle();
  EXPECT_EQ(step.result, Bounded::cancelled());
  EXPECT_TRUE(step.operationCancelled());
  EXPECT_EQ(step.clock.pendingTimerCount(), 0u);
  step.settle(1);
  step.advance(2s);
  EXPECT_EQ(step.completions, 1);
}

TEST(BoundedOperation, StateFirstOutcomeWinsWhicheverSideArrivesFirst) {
  // Resolved before the caller installed its continuation: the parked outcome is delivered at installation, and
  // tasks installed afterwards are cancelled at once.
  ManualExecutor executor;
  ManualClock clock;
  VoiceTurnBoundedOperationState<int> state;
  state.resolve(Bounded::value(1));
  // Loses to the value already parked; the continuation below must receive 1.
  state.resolve(Bounded::deadlineExceeded());
  Promise<Bounded> continuation;
  Future<Bounded> released = continuation.future();
  state.installContinuation(continuation);
  // The future is passed as a parameter, not captured: the closure is a temporary, and a
  // coroutine's captures die with its closure while its parameters live in the frame.
  auto outcome = testing::runToIdle(executor, [](Future<Bounded> f) -> Task<Bounded> {
    co_return co_await std::move(f);
  }(std::move(released)));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::move(*outcome).value(), Bounded::value(1));

  CancellationSource lateOperation;
  bool timerRan = false;
  TimerHandle lateTimer = clock.scheduleAfter(1ms, executor, [&timerRan] { timerRan = true; });
  state.installTasks(lateOperation, lateTimer, std::nullopt);
  EXPECT_TRUE(lateOperation.isCancelled());
  // Well past the 1 ms timer, which would have run by now had installTasks not cancelled it.
  clock.advance(1s);
  executor.runUntilIdle();
  EXPECT_FALSE(timerRan);
}

TEST(BoundedOperation, AgentBudgetDecisions) {
  using Decision = VoiceTurnAgentBudgetDecision;
  // Well above zero, so that start - 1 is an earlier time and not an unsigned wrap to a huge one.
  constexpr std::uint64_t start = 5'000'000'000;
  struct Case {
    int total;
    int cap;
    std::uint64_t now;
    Decision expected;
  };
  // What is left is rounded up to whole milliseconds, limited by the cap, and counts as exhausted
  // below 100. After 29,899.5 ms of 30,000 there are 100.5 left, giving 101; after 29,901 ms there
  // are 99, giving exhausted. A cap of 50 is therefore exhausted even at the start.
  const Case cases[] = {
      {30'000, 30'000, start - 1, Decision::clockRegression()},
      {30'000, 30'000, start, Decision::remaining(30'000)},
      {30'000, 30'000, start + 30'000'000'000, Decision::exhausted()},
      {30'000, 30'000, start + 29'900'000'000, Decision::remaining(100)},
      {30'000, 30'000, start + 29'901'000'000, Decision::exhausted()},
      {30'000, 30'000, start + 29'899'500'000, Decision::remaining(101)},
      {30'000, 30'000, start + 29'900'000'001, Decision::remaining(100)},
      {30'000, 8000, start + 1, Decision::remaining(8000)},
      {30'000, 50, start, Decision::exhausted()},
      {0, 30'000, start, Decision::exhausted()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((VoiceTurnAgentBudgetPolicy{c.cap}.decision(c.total, start, c.now)), c.expected)
        << c.total << " " << c.cap << " +" << (static_cast<std::int64_t>(c.now) - static_cast<std::int64_t>(start));
  }
}

// Real threads: the operation, the deadline and the caller's cancellation race; every run ends exactly once.
TEST(BoundedOperation, RacingOutcomesEndEachStepOnce) {
  ThreadPool pool("bounded-race", 3);
  SequencedExecutor callers(pool, "callers");
  SequencedExecutor work(pool, "work");
  SystemClock clock;
  for (int i = 0; i < 200; ++i) {
    CancellationSource caller;
    auto completions = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::promise<Bounded>>();
    std::future<Bounded> ended = done->get_future();
    // Even runs have a deadline of 0 ms and odd ones 1 ms, and every third run is also cancelled,
    // so the mix of competing endings repeats every six runs.
    spawn<Bounded>(callers,
                   runVoiceTurnBoundedOperation<int>({clock, work}, caller.token(), i % 2, std::nullopt, nullptr,
                                                     [i](CancellationToken) { return immediately(i); }),
                   [completions, done](Outcome<Bounded> outcome) {
                     // Only the first completion sets the promise, as a second set_value would
                     // throw; further ones still raise the count checked below.
                     if (completions->fetch_add(1) == 0) done->set_value(std::move(outcome).value());
                   });
    if (i % 3 == 0) caller.cancel();
    // A bounded wait turns a step that never ends into a failure instead of a hang.
    ASSERT_EQ(ended.wait_for(testing::processBudget), std::future_status::ready);
    const Bounded outcome = ended.get();
    // Which side wins depends on scheduling, so any kind is accepted, but a value must be this
    // run's own.
    if (outcome.kind() == BoundedKind::value) {
      EXPECT_EQ(outcome.result(), i);
    }
    EXPECT_EQ(completions->load(), 1);
  }
}

}  // namespace
}  // namespace roridud
