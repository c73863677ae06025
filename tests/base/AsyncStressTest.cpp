#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/async/AsyncStream.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/Promise.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SleepFor.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/Task.hpp"
#include "support/AsyncTestSupport.hpp"

// Several threads post, schedule and cancel timers, resolve promises and cancel tokens at once; built to be run
// under ThreadSanitizer, which reports any unsynchronized access the counts below cannot see.
namespace roridud {
namespace {

using namespace std::chrono_literals;

constexpr int threads = 4;
constexpr int rounds = 200;

// Waits on the queue for a promise that some other thread resolves, then counts on the queue's own state.
Task<void> awaitReply(Future<int> reply, int* total) {
  *total += co_await std::move(reply);
}

TEST(AsyncStress, ThreadsPostCancelAndResolveConcurrently) {
  SystemClock& clock = SystemClock::shared();
  SerialQueue queue("test.stress", clock);
  int posted = 0;   // touched only on the queue
  int replies = 0;  // touched only on the queue
  std::atomic<int> timersRan{0};
  std::atomic<int> cancelledTimersRan{0};
  std::atomic<int> handlersRan{0};
  std::atomic<int> sleepsEnded{0};
  CancellationSource stopSleeps;

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<CancellationRegistration> kept;
      CancellationSource source;
      for (int i = 0; i < rounds; ++i) {
        queue.post([&] { ++posted; });

        // Half the timers are cancelled at once from this thread while the timer thread may be firing them.
        const bool cancel = i % 2 == 0;
        auto ran = std::make_shared<std::atomic<bool>>(false);
        TimerHandle timer = clock.scheduleAfter(std::chrono::microseconds(i % 50), queue, [&, ran, cancel] {
          if (ran->exchange(true)) ADD_FAILURE() << "a one-shot timer ran twice";
          (cancel ? cancelledTimersRan : timersRan).fetch_add(1);
        });
        if (cancel) {
          timer.cancel();
          timer.cancel();
        }

        Promise<int> promise;
        spawn(queue, awaitReply(promise.future(), &replies));
        std::thread resolver([promise]() mutable { promise.resolve(1); });

        if (i % 20 == 0) {
          spawn<void>(queue, sleepFor(clock, 1h, stopSleeps.token()), [&](Outcome<void> o) {
            if (o.hasError()) sleepsEnded.fetch_add(1);
          });
        }

        kept.push_back(source.token().onCancel([&] { handlersRan.fetch_add(1); }));
        if (!source.isCancelled()) {  // only this thread (and the canceller it joins) cancels `source`
          auto dropped = source.token().onCancel([&] { ADD_FAILURE() << "a deregistered handler ran"; });
          dropped.reset();
        }
        if (i == rounds / 2 && t % 2 == 0) {
          std::thread canceller([source]() mutable { source.cancel(); });
          kept.push_back(source.token().onCancel([&] { handlersRan.fetch_add(1); }));
          canceller.join();
        }
        resolver.join();
      }
      source.cancel();
      source.cancel();
    });
  }
  for (auto& worker : workers) worker.join();
  stopSleeps.cancel();

  // Every non-cancelled timer, every promise reply and every sleep reaches the queue; wait for them with a bound.
  const int sleeps = threads * ((rounds + 19) / 20);
  std::promise<void> settled;
  auto done = settled.get_future();
  std::thread watcher([&] {
    for (int i = 0; i < 3000000; ++i) {
      const bool all = queue.sync([&] {
        return replies == threads * rounds && timersRan.load() == threads * rounds / 2 && sleepsEnded.load() == sleeps;
      });
      if (all) break;
      std::this_thread::yield();
    }
    settled.set_value();
  });
  ASSERT_EQ(done.wait_for(testing::processBudget), std::future_status::ready);
  watcher.join();

  EXPECT_EQ(queue.sync([&] { return posted; }), threads * rounds);
  EXPECT_EQ(queue.sync([&] { return replies; }), threads * rounds);
  EXPECT_EQ(timersRan.load(), threads * rounds / 2);
  EXPECT_LE(cancelledTimersRan.load(), threads * rounds / 2) << "only those already under way when cancelled";
  EXPECT_EQ(sleepsEnded.load(), sleeps);
  // Threads 0 and 2 cancel midway and register one more handler (run at once); every kept handler ran once.
  EXPECT_EQ(handlersRan.load(), threads * rounds + threads / 2);
}

// What the consumer pulls before the stream says it ended; -1 for an element out of order.
Task<int> pullAll(AsyncStream<int> stream) {
  int pulled = 0;
  while (const std::optional<int> next = co_await stream.next()) {
    if (*next != pulled) co_return -1;
    ++pulled;
  }
  co_return pulled;
}

// The consumer runs on this thread while another yields two elements at a time, so that it often takes the second
// and waits again before that yield has finished waking it; once the yields have returned it runs until idle, and
// a wake-up left over from an element it already took would end its loop as though the stream had ended.
TEST(AsyncStress, APullingConsumerRacingItsProducerEndsOnlyAfterTheLastElement) {
  constexpr int pairs = 5000;
  constexpr int racingRounds = 10000;
  ManualExecutor executor;
  auto [stream, continuation] = AsyncStream<int>::make();
  std::optional<Outcome<int>> pulled;
  spawn<int>(executor, pullAll(std::move(stream)), [&](Outcome<int> outcome) { pulled.emplace(std::move(outcome)); });
  executor.runUntilIdle();
  std::atomic<int> allowed{0};
  std::atomic<int> yielded{0};
  std::thread producer([&, continuation] {
    for (int i = 0; i < pairs; ++i) {
      for (int seen = allowed.load(); seen <= i; seen = allowed.load()) allowed.wait(seen);
      continuation.yield(2 * i);
      continuation.yield(2 * i + 1);
      yielded.store(i + 1);
      yielded.notify_one();
    }
  });
  for (int i = 0; i < pairs && !pulled; ++i) {
    allowed.store(i + 1);
    allowed.notify_one();
    // Race the producer's two yields while it runs beside us, for a bounded number of rounds; then wait for them,
    // so that a producer sharing our processor (one core, or a build beside the tests) is not spun through its
    // time slices, a scheduler's tick per pair.
    for (int round = 0; yielded.load() <= i; ++round) {
      executor.runUntilIdle();
      if (round == racingRounds) {
        for (int seen = yielded.load(); seen <= i; seen = yielded.load()) yielded.wait(seen);
      }
    }
    executor.runUntilIdle();
  }
  allowed.store(pairs);  // a consumer that stopped early no longer holds the producer back
  allowed.notify_one();
  producer.join();
  continuation.finish();
  executor.runUntilIdle();
  ASSERT_TRUE(pulled && pulled->hasValue());
  EXPECT_EQ(std::move(*pulled).value(), 2 * pairs);
}

}  // namespace
}  // namespace roridud
