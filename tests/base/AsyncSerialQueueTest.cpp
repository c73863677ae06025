#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

TEST(AsyncManualExecutor, RunsJobsInOrderOnlyWhenAsked) {
  ManualExecutor executor;
  std::vector<int> ran;
  executor.post([&] { ran.push_back(1); });
  executor.post([&] {
    ran.push_back(2);
    EXPECT_TRUE(executor.isCurrent());
    executor.post([&] { ran.push_back(3); });  // posted while running: queued, not run inline
    EXPECT_EQ(ran.back(), 2);
  });
  EXPECT_FALSE(executor.isCurrent());
  EXPECT_EQ(executor.pendingCount(), 2u);
  EXPECT_TRUE(executor.runOne());
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_EQ(executor.runUntilIdle(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(executor.runOne());
  EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST(AsyncManualExecutor, DropsPendingJobsWhenDestroyed) {
  auto witness = std::make_shared<int>(0);
  {
    ManualExecutor executor;
    executor.post([witness] { ++*witness; });
  }
  EXPECT_EQ(*witness, 0);
  EXPECT_EQ(witness.use_count(), 1) << "the dropped job's captures were released";
}

TEST(AsyncSerialQueue, RunsJobsOneAtATimeInPostingOrderOnItsOwnThread) {
  SerialQueue queue("test.serial");
  EXPECT_EQ(queue.name(), "test.serial");
  EXPECT_FALSE(queue.isCurrent());
  std::vector<int> order;  // touched only on the queue
  std::atomic<int> concurrent{0};
  bool overlapped = false;
  std::thread::id runner;
  for (int i = 0; i < 200; ++i) {
    queue.post([&, i] {
      if (concurrent.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      runner = std::this_thread::get_id();
      if (!queue.isCurrent()) overlapped = true;
      concurrent.fetch_sub(1);
    });
  }
  const auto snapshot = queue.sync([&] { return order; });
  ASSERT_EQ(snapshot.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(snapshot[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(overlapped);
  EXPECT_NE(queue.sync([&] { return runner; }), std::this_thread::get_id());
  std::promise<std::string> threadName;
  queue.post([&threadName] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    threadName.set_value(name);
  });
  EXPECT_EQ(threadName.get_future().get(), "test.serial");
}

// The body runs here, on the caller's thread, yet in the queue's order: after every job posted before the sync,
// before every job posted while it runs (from the body itself or from another thread), and with the queue held.
TEST(AsyncSerialQueue, SyncRunsItsBodyOnTheCallersThreadInTheQueuesOrder) {
  SerialQueue queue("test.inline");
  std::vector<std::string> order;  // touched only while holding the queue
  std::promise<void> gate;
  queue.post([opened = gate.get_future().share()] { opened.wait(); });
  for (const char* name : {"before 1", "before 2", "before 3"}) queue.post([&order, name] { order.emplace_back(name); });
  std::thread opener([&gate] { gate.set_value(); });  // lets the pending jobs go, whether or not the sync waits yet

  const auto seen = queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    order.emplace_back("body");
    queue.post([&order] { order.emplace_back("posted by the body"); });
    std::promise<void> posted;
    std::thread other([&] {
      queue.post([&order] { order.emplace_back("posted by another thread"); });
      posted.set_value();
    });
    EXPECT_EQ(posted.get_future().wait_for(testing::processBudget), std::future_status::ready);
    other.join();
    auto snapshot = order;  // neither job may have run: the body still holds the queue
    return std::make_pair(std::this_thread::get_id(), snapshot);
  });
  opener.join();
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_EQ(seen.first, std::this_thread::get_id());
  EXPECT_EQ(seen.second, (std::vector<std::string>{"before 1", "before 2", "before 3", "body"}));
  EXPECT_EQ(queue.sync([&] { return order; }),
            (std::vector<std::string>{"before 1", "before 2", "before 3", "body", "posted by the body",
                                      "posted by another thread"}));
}

TEST(AsyncSerialQueue, SyncReturnsTheResultAndRethrowsTheError) {
  SerialQueue queue("test.sync");
  EXPECT_EQ(queue.sync([] { return std::string("value"); }), "value");
  EXPECT_THROW(queue.sync([]() -> int { throw std::out_of_range("inside"); }), std::out_of_range);
  bool ran = false;
  queue.sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(AsyncSerialQueue, SyncFromItsOwnThreadIsRefusedInsteadOfDeadlocking) {
  SerialQueue queue("test.reentry");
  const auto code = queue.sync([&]() -> std::optional<AsyncError> {
    try {
      queue.sync([] { return 1; });
    } catch (const Error<AsyncError>& e) {
      return e.code();
    }
    return std::nullopt;
  });
  EXPECT_EQ(code, AsyncError::syncReentry);
}

// Whatever path leads back to a queue the thread already holds (its own job, its own sync body, or through another
// queue's body) ends in a refusal, and each queue is current exactly while its own code runs.
TEST(AsyncSerialQueue, SyncBackIntoAHeldQueueIsRefusedAtAnyDepth) {
  SerialQueue outer("test.outer");
  SerialQueue inner("test.inner");
  const auto reentry = [](SerialQueue& queue) -> std::optional<AsyncError> {
    try {
      queue.sync([] {});
    } catch (const Error<AsyncError>& e) {
      return e.code();
    }
    return std::nullopt;
  };

  std::promise<std::optional<AsyncError>> fromJob;
  outer.post([&] { fromJob.set_value(reentry(outer)); });
  EXPECT_EQ(fromJob.get_future().get(), AsyncError::syncReentry);

  std::promise<std::optional<AsyncError>> fromJobThroughInner;
  outer.post([&] { fromJobThroughInner.set_value(inner.sync([&] { return reentry(outer); })); });
  EXPECT_EQ(fromJobThroughInner.get_future().get(), AsyncError::syncReentry);

  outer.sync([&] {
    EXPECT_TRUE(outer.isCurrent());
    inner.sync([&] {
      EXPECT_TRUE(inner.isCurrent());
      EXPECT_FALSE(outer.isCurrent());
      EXPECT_EQ(reentry(outer), AsyncError::syncReentry);
      EXPECT_EQ(reentry(inner), AsyncError::syncReentry);
    });
    EXPECT_TRUE(outer.isCurrent());
    EXPECT_FALSE(inner.isCurrent());
  });
  EXPECT_FALSE(outer.isCurrent());
  EXPECT_EQ(reentry(outer), std::nullopt) << "the refusals left both queues usable";
  EXPECT_EQ(reentry(inner), std::nullopt);
}

// Several threads post and sync at once, some syncs posting from their body; run under ThreadSanitizer, which
// reports any body or job that touched `log` outside the queue's turn.
TEST(AsyncSerialQueue, ConcurrentPostsAndSyncsStaySerializedAndOrderedPerThread) {
  constexpr int threads = 4;
  constexpr int rounds = 300;
  SerialQueue queue("test.mixed");
  std::vector<std::pair<int, int>> log;  // (thread, step), touched only while holding the queue
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  const auto enter = [&](int thread, int step) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    log.emplace_back(thread, step);
    inside.fetch_sub(1);
  };

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      int step = 0;
      for (int i = 0; i < rounds; ++i) {
        switch (i % 3) {
          case 0:
            queue.post([&enter, t, s = step++] { enter(t, s); });
            break;
          case 1:
            queue.sync([&, s = step++] {
              if (!queue.isCurrent()) overlapped = true;
              enter(t, s);
            });
            break;
          default:
            queue.sync([&, s = step] {
              enter(t, s);
              queue.post([&enter, t, s] { enter(t, s + 1); });  // runs after this body, before the next step
            });
            step += 2;
            break;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const auto final = queue.sync([&] { return log; });

  EXPECT_FALSE(overlapped);
  std::vector<int> next(threads, 0);
  for (const auto& [thread, step] : final) {
    ASSERT_EQ(step, next[static_cast<std::size_t>(thread)]) << "thread " << thread << " out of order";
    ++next[static_cast<std::size_t>(thread)];
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], rounds + rounds / 3);
}

TEST(AsyncSerialQueue, DestructionDrainsPostedJobsAndDropsDelayedOnes) {
  ManualClock clock;
  std::vector<std::string> ran;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto delayedWitness = std::make_shared<int>(0);
  {
    SerialQueue queue("test.drain", clock);
    queue.post([opened] { opened.wait(); });  // holds the queue so the rest is still pending at destruction
    queue.post([&] {
      ran.push_back("posted");
      queue.post([&] { ran.push_back("posted while draining"); });
    });
    (void)queue.postAfter(10s, [&ran, delayedWitness] { ran.push_back("delayed"); });
    EXPECT_EQ(clock.pendingTimerCount(), 1u);
    std::thread opener([&gate] { gate.set_value(); });
    opener.join();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "posted while draining"}));
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
  EXPECT_EQ(delayedWitness.use_count(), 1) << "the dropped delayed job was released";
  clock.advance(20s);  // the queue is gone: nothing may be posted to it
}

TEST(AsyncSerialQueue, PostAfterRunsWhenTheClockReachesTheDelayUnlessCancelled) {
  ManualClock clock;
  SerialQueue queue("test.after", clock);
  std::promise<std::string> fired;
  auto result = fired.get_future();
  auto kept = queue.postAfter(5s, [&fired] { fired.set_value("kept"); });
  auto cancelled = queue.postAfter(5s, [&fired] { fired.set_value("cancelled"); });
  cancelled.cancel();
  cancelled.cancel();  // idempotent
  EXPECT_FALSE(cancelled.isActive());
  clock.advance(4s);
  EXPECT_TRUE(kept.isActive());
  clock.advance(1s);
  ASSERT_EQ(result.wait_for(testing::processBudget), std::future_status::ready);
  EXPECT_EQ(result.get(), "kept");
  queue.sync([] {});  // any wrongly posted job would have run by now (and set the promise twice)
}

}  // namespace
}  // namespace roridud
