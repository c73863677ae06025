#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "support/ProcessBudget.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator, which replaces glibc's there (declared here: not every compiler ships its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace roridud {
namespace {

using namespace std::chrono_literals;

// Bytes the program holds on its heap now, as its allocator counts them.
long long heapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<long long>(mallinfo2().uordblks);
#endif
}

// Notes the clock's uptime when a job is posted, to see the order and time at which timers fire.
class RecordingExecutor final : public Executor {
 public:
  explicit RecordingExecutor(const Clock& clock) : clock_(clock) {}
  void post(Job job) override {
    postedAt.push_back(clock_.uptime());
    inner.post(std::move(job));
  }
  std::vector<std::chrono::nanoseconds> postedAt;
  ManualExecutor inner;

 private:
  const Clock& clock_;
};

TEST(AsyncManualClock, AdvanceMovesEveryReadingAndSleepStopsOnlyUptime) {
  ManualClock clock(Date{100.0}, 10s, 20s);
  clock.advance(5s);
  EXPECT_EQ(clock.uptime(), 15s);
  EXPECT_EQ(clock.continuous(), 25s);
  EXPECT_DOUBLE_EQ(clock.wallNow().sinceReference, 105.0);
  clock.advanceContinuousOnly(60s);
  EXPECT_EQ(clock.uptime(), 15s);
  EXPECT_EQ(clock.continuous(), 85s);
  EXPECT_DOUBLE_EQ(clock.wallNow().sinceReference, 165.0);
  clock.setWall(Date{-3.5});
  EXPECT_DOUBLE_EQ(clock.wallNow().sinceReference, -3.5);
  EXPECT_EQ(clock.uptime(), 15s);
}

TEST(AsyncManualClock, FiresDueTimersInDeadlineOrderEachAtItsDeadline) {
  ManualClock clock(Date{}, 0s, 0s);
  RecordingExecutor executor(clock);
  std::vector<std::string> ran;
  struct Case {
    std::chrono::nanoseconds delay;
    const char* name;
  };
  std::vector<TimerHandle> timers;
  for (const Case c : {Case{3s, "c"}, Case{1s, "a"}, Case{2s, "b1"}, Case{2s, "b2"}, Case{9s, "late"}}) {
    timers.push_back(clock.scheduleAfter(c.delay, executor, [&ran, name = c.name] { ran.emplace_back(name); }));
  }
  clock.advanceContinuousOnly(100s);
  EXPECT_EQ(executor.inner.runUntilIdle(), 0u) << "timers run on uptime, which stops in sleep";
  clock.advance(5s);
  executor.inner.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b1", "b2", "c"}));
  EXPECT_EQ(executor.postedAt, (std::vector<std::chrono::nanoseconds>{1s, 2s, 2s, 3s}));
  EXPECT_EQ(clock.uptime(), 5s);
  EXPECT_TRUE(timers.back().isActive());
  EXPECT_FALSE(timers.front().isActive());
  EXPECT_EQ(clock.pendingTimerCount(), 1u);
}

TEST(AsyncManualClock, RepeatingTimersFireOncePerIntervalUntilCancelled) {
  ManualClock clock(Date{}, 0s, 0s);
  RecordingExecutor executor(clock);
  int ticks = 0;
  TimerHandle timer;
  timer = clock.scheduleRepeating(3s, executor, [&] {
    ++ticks;
    if (ticks == 4) timer.cancel();  // cancelling from inside its own run
  });
  clock.advance(10s);
  EXPECT_EQ(executor.postedAt, (std::vector<std::chrono::nanoseconds>{3s, 6s, 9s}));
  executor.inner.runUntilIdle();
  EXPECT_EQ(ticks, 3);
  clock.advance(30s);
  executor.inner.runUntilIdle();
  EXPECT_EQ(ticks, 4);
  EXPECT_FALSE(timer.isActive());
  EXPECT_EQ(clock.pendingTimerCount(), 0u);

  try {
    (void)clock.scheduleRepeating(0s, executor, [] {});
    FAIL() << "zero interval accepted";
  } catch (const Error<AsyncError>& e) {
    EXPECT_EQ(e.code(), AsyncError::invalidInterval);
  }
}

TEST(AsyncManualClock, ATimerCancelledAfterFiringButBeforeRunningNeverRuns) {
  ManualClock clock;
  ManualExecutor executor;
  auto witness = std::make_shared<int>(0);
  TimerHandle timer = clock.scheduleAfter(1s, executor, [witness] { ++*witness; });
  clock.advance(1s);
  EXPECT_EQ(executor.pendingCount(), 1u);
  timer.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(*witness, 0);
  EXPECT_EQ(witness.use_count(), 1) << "cancel released the job";
}

TEST(AsyncSystemClock, ReadsTheSystemClocksAndFiresRealTimers) {
  SystemClock& clock = SystemClock::shared();
  const auto uptime = clock.uptime();
  const auto continuous = clock.continuous();
  EXPECT_GT(uptime, 0ns);
  EXPECT_GE(continuous, uptime) << "boot time includes every second of uptime";
  EXPECT_LE(uptime, clock.uptime());
  EXPECT_NEAR(clock.wallNow().unixSeconds(), static_cast<double>(std::time(nullptr)), 5.0);

  SerialQueue queue("test.timers", clock);
  std::promise<std::chrono::nanoseconds> fired;
  auto firedAt = fired.get_future();
  // The queue is held busy until the cancel, so however late this thread gets back to it, the timer has at most
  // fired into the queue and not run.
  std::promise<void> released;
  queue.post([gate = released.get_future().share()] { gate.wait(); });
  TimerHandle dropped = clock.scheduleAfter(1ms, queue, [] { ADD_FAILURE() << "cancelled timer ran"; });
  dropped.cancel();
  released.set_value();
  const auto start = clock.uptime();
  TimerHandle timer = clock.scheduleAfter(2ms, queue, [&] { fired.set_value(clock.uptime()); });
  ASSERT_EQ(firedAt.wait_for(testing::processBudget), std::future_status::ready);
  EXPECT_GE(firedAt.get() - start, 2ms) << "never early";
}

// A cancelled timer holds nothing in the clock past its cancellation, however far off its deadline: a request
// bounded by a long deadline and answered at once would otherwise keep its timer queued for the bound's length.
TEST(AsyncSystemClock, ACancelledTimerLeavesTheClockAtOnce) {
  SystemClock clock;
  ManualExecutor executor;
  constexpr int timers = 1'000;
  for (const bool repeating : {false, true}) {
    SCOPED_TRACE(repeating ? "repeating" : "one-shot");
    const long long before = heapBytesInUse();
    for (int index = 0; index < timers; ++index) {
      (repeating ? clock.scheduleRepeating(1h, executor, [] {}) : clock.scheduleAfter(1h, executor, [] {})).cancel();
    }
    // Held before the mend: every timer and its place in the queue, some 200 bytes each.
    EXPECT_LT(heapBytesInUse() - before, timers * 16) << "bytes still held after " << timers << " cancelled timers";
  }
  EXPECT_EQ(executor.pendingCount(), 0u);
}

}  // namespace
}  // namespace roridud
