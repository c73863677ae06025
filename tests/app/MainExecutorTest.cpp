/*
 * Exercises MainExecutor on a real Qt event loop: jobs and timers handed over from this or other
 * threads must run on the loop's thread. Each test queues work first and then pumps the loop
 * through runLoopUntil, so callbacks run only while the test thread waits there. That is why most
 * counters they change are plain variables.
 */
#include "app/MainExecutor.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

QCoreApplication& testApplication() {
  // QCoreApplication keeps a reference to argc and the argv pointer, so both must live as long as
  // the application; hence static storage.
  static int argc = 1;
  static char name[] = "tests_app";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

// Runs the loop until `done` holds or the bound passes; true when it holds.
template <class Predicate>
bool runLoopUntil(Predicate done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  QTimer wake;  // a blocking wait never outlasts the bound
  // WaitForMoreEvents can block with nothing pending; this timer's event wakes it so that the
  // deadline check below is reached.
  wake.start(static_cast<int>(bound.count()));
  // The predicate is tested before the deadline, so a condition met during the last turn still
  // counts as success.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

class MainExecutorTest : public ::testing::Test {
 protected:
  // The first call creates the process's single application; later tests reuse it.
  void SetUp() override { testApplication(); }
};

TEST_F(MainExecutorTest, JobsFromManyThreadsRunOnTheLoopInEachThreadsOrder) {
  MainExecutor main;
  EXPECT_TRUE(main.isCurrent());
  constexpr int kThreads = 4;
  constexpr int kJobs = 500;
  // Sized before the threads start, and its inner vectors are filled only by jobs on the loop, so
  // they need no lock.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offLoop{0};
  int ran = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Counts a worker that is wrongly told it is on the loop's thread; the job below counts the
      // opposite error.
      if (main.isCurrent()) ++offLoop;
      for (int i = 0; i < kJobs; ++i) {
        main.post([&, t, i] {
          if (!main.isCurrent()) ++offLoop;
          seen[t].push_back(i);
          ++ran;
        });
      }
    });
  }
  // Joining before the loop is pumped means all 4 * 500 = 2000 jobs are queued while none may have
  // run.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ran, 0) << "post never runs a job inline";
  ASSERT_TRUE(runLoopUntil([&] { return ran == kThreads * kJobs; }));
  EXPECT_EQ(offLoop.load(), 0);
  for (const auto& order : seen) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kJobs));
    // Only the order within one thread is checked; jobs of different threads may interleave.
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
  }
}

TEST_F(MainExecutorTest, JobPostedFromAJobRunsOnALaterTurn) {
  MainExecutor main;
  std::vector<std::string> order;
  main.post([&] {
    order.push_back("first");
    // Queued while "first" runs, when "second" is already waiting, so it comes third. Run inline,
    // it would come before "second".
    main.post([&] { order.push_back("posted by first"); });
  });
  main.post([&] { order.push_back("second"); });
  ASSERT_TRUE(runLoopUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted by first"}));
}

TEST_F(MainExecutorTest, TimersFireOnTheLoopAndCancelStopsThem) {
  MainExecutor main;
  int oneShot = 0;
  int cancelled = 0;
  int repeating = 0;
  std::atomic<int> fromThread{0};
  bool fromThreadOnLoop = false;

  // Taken before scheduling, so the measured delay cannot come out shorter than the timer's own
  // wait.
  const auto scheduledAt = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firedAfter{};
  const TimerHandle once = main.scheduleAfter(5ms, [&] {
    firedAfter = std::chrono::steady_clock::now() - scheduledAt;
    ++oneShot;
  });
  const TimerHandle never = main.scheduleAfter(20ms, [&] { ++cancelled; });
  never.cancel();
  TimerHandle ticking = main.scheduleRepeating(2ms, [&] { ++repeating; });
  TimerHandle threadTimer;
  // Joined at once, so threadTimer is assigned before this thread goes on.
  std::thread([&] {
    threadTimer = main.scheduleAfter(1ms, [&] {
      fromThreadOnLoop = main.isCurrent();
      ++fromThread;
    });
  }).join();

  ASSERT_TRUE(runLoopUntil([&] { return repeating >= 3 && oneShot == 1 && fromThread == 1; }));
  ticking.cancel();
  const int ticksAtCancel = repeating;
  EXPECT_FALSE(ticking.isActive());
  EXPECT_FALSE(once.isActive()) << "a one-shot timer is spent once it fired";

  // Past every deadline above: the cancelled timers must have stayed silent meanwhile.
  bool later = false;
  // 40 ms outlasts the cancelled 20 ms timer and leaves room for about twenty 2 ms ticks, so a
  // timer that survived its cancel would show up in the counts.
  const TimerHandle marker = main.scheduleAfter(40ms, [&] { later = true; });
  ASSERT_TRUE(runLoopUntil([&] { return later; }));
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(repeating, ticksAtCancel);
  EXPECT_EQ(oneShot, 1);
  EXPECT_GE(firedAfter, 5ms) << "never before its deadline";
  EXPECT_TRUE(fromThreadOnLoop);
  // A zero interval is refused for a repeating timer, whereas scheduleAfter takes a zero delay.
  EXPECT_THROW((void)main.scheduleRepeating(0ns, [] {}), Error<AsyncError>);
}

TEST_F(MainExecutorTest, PendingJobsAreDroppedWithTheExecutor) {
  int ran = 0;
  {
    // Destroyed at the end of this block before the loop has turned, with a job and a due timer
    // still waiting.
    MainExecutor main;
    main.post([&] { ++ran; });
    (void)main.scheduleAfter(0ms, [&] { ++ran; });
  }
  MainExecutor next;
  bool flushed = false;
  // Pumping until this job runs gives anything left over from the first executor a chance to run
  // and be counted.
  next.post([&] { flushed = true; });
  ASSERT_TRUE(runLoopUntil([&] { return flushed; }));
  EXPECT_EQ(ran, 0);
}

// The step observer sees every job and every timer run, each with at least the time it held the loop.
TEST_F(MainExecutorTest, TheStepObserverTimesEachJobAndTimerRun) {
  MainExecutor main;
  std::vector<std::chrono::nanoseconds> steps;
  main.setStepObserver([&](std::chrono::nanoseconds step) { steps.push_back(step); });
  bool fired = false;
  main.post([] { std::this_thread::sleep_for(20ms); });
  main.post([] {});
  const TimerHandle timer = main.scheduleAfter(1ms, [&] {
    std::this_thread::sleep_for(20ms);
    fired = true;
  });
  // fired is set inside the callback, before its step can be reported, but the predicate is read
  // again only after processEvents returns.
  ASSERT_TRUE(runLoopUntil([&] { return fired; }));
  ASSERT_GE(steps.size(), 3u);
  // The two 20 ms sleeps, one in a job and one in the timer, are the long steps; the empty job
  // must be reported as shorter.
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](auto step) { return step >= 20ms; }), 2);
  // A null observer ends the reports, so the next job must leave the count unchanged.
  main.setStepObserver(nullptr);
  const std::size_t seen = steps.size();
  bool ran = false;
  main.post([&] { ran = true; });
  ASSERT_TRUE(runLoopUntil([&] { return ran; }));
  EXPECT_EQ(steps.size(), seen);
}

}  // namespace
}  // namespace roridud
