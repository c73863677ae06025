#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/Promise.hpp"
#include "base/async/SequencedExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SleepFor.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/TaskScope.hpp"
#include "base/async/ThreadPool.hpp"
#include "base/async/Timer.hpp"
#include "base/async/WeakPtr.hpp"

// Owned lifetimes: what an owner starts (callbacks, timers, tasks) cannot reach it once it is gone, or once it
// moved on to a new generation.
namespace roridud {
namespace {

using namespace std::chrono_literals;

struct Receiver {
  std::vector<std::string> got;
  WeakPtrFactory<Receiver> generation{this};
  WeakPtrFactory<Receiver> lifetime{this};
};

TEST(AsyncWeakPtr, GoesNullWithItsGenerationOrItsOwner) {
  auto owner = std::make_unique<Receiver>();
  WeakPtr<Receiver> first = owner->generation.weakPtr();
  auto deliver = first.bind([](Receiver& r, std::string text) { r.got.push_back(text); });
  deliver("one");
  EXPECT_TRUE(owner->generation.hasWeakPtrs());
  owner->generation.invalidateWeakPtrs();
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_FALSE(owner->generation.hasWeakPtrs());
  deliver("late, from the old generation");
  WeakPtr<Receiver> second = owner->generation.weakPtr();
  ASSERT_EQ(second.get(), owner.get());
  second->got.push_back("two");

  WeakPtr<Receiver> life = owner->lifetime.weakPtr();
  EXPECT_TRUE(life) << "invalidating one factory leaves the other's pointers alone";
  EXPECT_EQ(owner->got, (std::vector<std::string>{"one", "two"}));
  owner.reset();
  EXPECT_FALSE(life);
  EXPECT_FALSE(second);
  EXPECT_FALSE(WeakPtr<Receiver>());
}

// A transport thread keeps posting callbacks while the owner, on its queue, moves to a new generation and is then
// destroyed: callbacks bound to the old generation stop at the switch, and none reaches the owner once it is gone
// (run it under AddressSanitizer and ThreadSanitizer).
TEST(AsyncWeakPtr, CallbacksPostedFromAnotherThreadNeverReachAGoneOwner) {
  SerialQueue queue("test.weak");
  auto owner = std::make_unique<Receiver>();
  const WeakPtr<Receiver> firstGeneration = owner->generation.weakPtr();
  const WeakPtr<Receiver> life = owner->lifetime.weakPtr();
  int generationCalls = 0;  // touched on the queue only
  int lifetimeCalls = 0;
  bool ownerGone = false;
  std::thread transport([&] {
    for (int i = 0; i < 2000; ++i) {
      queue.post(firstGeneration.bind([&](Receiver& r) {
        r.got.push_back("generation");
        ++generationCalls;
      }));
      queue.post(life.bind([&](Receiver& r) {
        EXPECT_FALSE(ownerGone);
        r.got.push_back("life");
        ++lifetimeCalls;
      }));
      if (i == 500) queue.post([&] { owner->generation.invalidateWeakPtrs(); });
      if (i == 1000) {
        queue.post([&] {
          ownerGone = true;
          owner.reset();
        });
      }
    }
  });
  transport.join();
  queue.sync([&] {
    EXPECT_EQ(generationCalls, 501);
    EXPECT_EQ(lifetimeCalls, 1001);
  });
}

struct TimerFixture : ::testing::Test {
  ManualClock clock;
  ManualExecutor executor;
  std::vector<std::string> ran;
};

TEST_F(TimerFixture, OneShotRunsOnceAndARestartOrStopDropsARunAlreadyDue) {
  Timer timer(clock, executor);
  EXPECT_FALSE(timer.isRunning());
  timer.start(5s, [&] { ran.push_back("first"); });
  clock.advance(5s);
  EXPECT_TRUE(timer.isRunning()) << "due and posted, not run yet";
  timer.start(5s, [&] { ran.push_back("second"); });  // the posted run of "first" must not happen
  executor.runUntilIdle();
  EXPECT_TRUE(ran.empty());
  clock.advance(5s);
  executor.runUntilIdle();
  EXPECT_FALSE(timer.isRunning());
  EXPECT_EQ(ran, (std::vector<std::string>{"second"}));

  timer.start(1s, [&] { ran.push_back("stopped"); });
  clock.advance(1s);
  timer.stop();
  executor.runUntilIdle();
  clock.advance(10s);
  executor.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"second"}));
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(TimerFixture, RepeatingRunsEveryIntervalAndMayRestartOrDestroyItselfFromItsJob) {
  Timer timer(clock, executor);
  EXPECT_THROW(timer.startRepeating(0s, [] {}), Error<AsyncError>);
  int ticks = 0;
  timer.startRepeating(2s, [&] {
    if (++ticks == 3) timer.start(1s, [&] { ran.push_back("after three ticks"); });
  });
  for (int i = 0; i < 4; ++i) {
    clock.advance(2s);
    executor.runUntilIdle();
  }
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(ran, (std::vector<std::string>{"after three ticks"}));

  // An owner whose timer job destroys the owner (and so the timer) while that job runs.
  struct Owner {
    Owner(ManualClock& c, ManualExecutor& e) : timer(c, e) {}
    Timer timer;
    std::string payload = std::string(64, 'p');
  };
  auto owner = std::make_unique<Owner>(clock, executor);
  owner->timer.startRepeating(1s, [&] {
    ran.push_back(owner->payload.substr(0, 1));
    owner.reset();
  });
  clock.advance(3s);  // three ticks due; the first destroys the owner, the others must not run
  executor.runUntilIdle();
  EXPECT_EQ(ran.back(), "p");
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(TimerFixture, DestroyingTheOwnerCancelsEvenARunAlreadyPosted) {
  struct Owner {
    Owner(ManualClock& c, ManualExecutor& e, std::vector<std::string>& r) : ran(r), timer(c, e) {
      timer.start(1s, [this] { ran.push_back("ran on a gone owner"); });
    }
    std::vector<std::string>& ran;
    Timer timer;
  };
  auto owner = std::make_unique<Owner>(clock, executor, ran);
  clock.advance(1s);
  EXPECT_EQ(executor.pendingCount(), 1u);
  owner.reset();
  executor.runUntilIdle();
  EXPECT_TRUE(ran.empty());
}

// Restarts and stops on the owner's queue race the real clock's thread firing the previous start: a run that was
// replaced never happens and runs come in the order of their starts.
TEST(AsyncTimer, RestartsRacingTheClocksThreadNeverRunAReplacedJob) {
  std::vector<int> ran;  // touched on the queue only
  int current = -1;      // the start whose job may still run; touched on the queue only
  int stale = 0;
  SerialQueue queue("test.timer");
  std::optional<Timer> timer;
  queue.sync([&] { timer.emplace(SystemClock::shared(), queue); });
  for (int i = 0; i < 400; ++i) {
    queue.post([&, i] {
      current = i;
      timer->start(std::chrono::microseconds(i % 20), [&, i] {
        if (i != current) ++stale;
        ran.push_back(i);
      });
    });
  }
  queue.sync([&] {
    timer.reset();
    current = -1;
  });
  queue.sync([&] {
    EXPECT_EQ(stale, 0);
    EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
    EXPECT_EQ(std::adjacent_find(ran.begin(), ran.end()), ran.end()) << "a one-shot start ran twice";
  });
}

Task<std::string> waitFor(Future<std::string> reply, CancellationToken token) {
  token.throwIfCancelled();
  std::string text = co_await std::move(reply);
  token.throwIfCancelled();
  co_return text;
}

Task<void> sleepUntilCancelled(Clock& clock, CancellationToken token) { co_await sleepFor(clock, 1h, token); }

TEST(AsyncTaskScope, DeliversCompletionsWhileTheOwnerLivesAndDropsThemAfter) {
  ManualExecutor executor;
  std::vector<std::string> done;
  Promise<std::string> early;
  Promise<std::string> late;
  CancellationToken scopeToken;
  {
    TaskScope scope(executor);
    scopeToken = scope.token();
    scope.spawn(waitFor(early.future(), scope.token()),
                [&](Outcome<std::string> outcome) { done.push_back(std::move(outcome).value()); });
    scope.spawn(waitFor(late.future(), scope.token()),
                [&](Outcome<std::string> outcome) { done.push_back("late " + std::move(outcome).value()); });
    executor.runUntilIdle();
    EXPECT_EQ(scope.runningCount(), 2u);
    early.resolve("early");
    executor.runUntilIdle();
    EXPECT_EQ(scope.runningCount(), 1u);
    EXPECT_FALSE(scopeToken.isCancelled());
  }
  EXPECT_TRUE(scopeToken.isCancelled()) << "the scope cancels its tasks when destroyed";
  late.resolve("reply");
  executor.runUntilIdle();
  EXPECT_EQ(done, (std::vector<std::string>{"early"})) << "the completion after the owner went was dropped";
}

TEST(AsyncTaskScope, CancelEndsTheTasksSoFarAndLaterSpawnsGetAFreshToken) {
  ManualClock clock;
  ManualExecutor executor;
  TaskScope scope(executor);
  std::vector<std::string> done;
  auto record = [&](std::string name) {
    return [&done, name](Outcome<void> outcome) {
      done.push_back(name + (outcome.hasError() ? " failed" : " finished"));
    };
  };
  scope.spawn(sleepUntilCancelled(clock, scope.token()), record("first"));
  scope.spawn(sleepUntilCancelled(clock, scope.token()));  // no completion: cancellation is expected
  executor.runUntilIdle();
  scope.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(done, (std::vector<std::string>{"first failed"}));
  EXPECT_EQ(scope.runningCount(), 0u);

  EXPECT_FALSE(scope.token().isCancelled());
  Promise<std::string> reply;
  scope.spawn<std::string>(waitFor(reply.future(), scope.token()),
                           [&](Outcome<std::string> outcome) { done.push_back(std::move(outcome).value()); });
  executor.runUntilIdle();
  reply.resolve("second finished");
  executor.runUntilIdle();
  EXPECT_EQ(done.back(), "second finished");
}

Task<std::string> countedWait(Future<std::string> reply, std::atomic<int>* ended) {
  struct CountEnd {
    std::atomic<int>* ended;
    ~CountEnd() { ended->fetch_add(1); }
  } countEnd{ended};
  co_return co_await std::move(reply);
}

// Tasks on a pooled sequence wait for replies that another thread sends while the scope's owner, on the
// sequence, goes away halfway: no completion runs after that, and every task still ends (its frame is freed).
TEST(AsyncTaskScope, RepliesFromAnotherThreadNeverReachAGoneOwner) {
  constexpr int taskCount = 200;
  std::vector<Promise<std::string>> replies(taskCount);
  int completions = 0;  // touched on the sequence only
  bool ownerGone = false;
  std::atomic<int> ended{0};
  ThreadPool pool("test.scope", 2);
  std::optional<TaskScope> scope;  // outlives the sequence, so that it is only ever destroyed there
  {
    SequencedExecutor sequence(pool, "owner");
    std::promise<void> spawned;
    sequence.post([&] {
      scope.emplace(sequence);
      for (int i = 0; i < taskCount; ++i) {
        Task<std::string> task = countedWait(replies[static_cast<std::size_t>(i)].future(), &ended);
        scope->spawn<std::string>(std::move(task), [&](Outcome<std::string>) {
          EXPECT_FALSE(ownerGone);
          ++completions;
        });
      }
      // Behind every task's start: they all wait for their replies when the replier begins.
      sequence.post([&] { spawned.set_value(); });
    });
    spawned.get_future().wait();
    std::thread replier([&] {
      for (int i = 0; i < taskCount; ++i) {
        if (i == taskCount / 2) {
          sequence.post([&] {
            ownerGone = true;
            scope.reset();
          });
        }
        replies[static_cast<std::size_t>(i)].resolve("reply");
      }
    });
    replier.join();
  }  // the sequence drains: every resumed task runs to its end
  EXPECT_EQ(ended.load(), taskCount);
  // Replies before the owner's destruction was posted resume their tasks ahead of it; the others after it.
  EXPECT_EQ(completions, taskCount / 2);
}

}  // namespace
}  // namespace roridud
