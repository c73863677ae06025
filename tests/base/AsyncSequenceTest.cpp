#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/SequencedExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/ThreadPool.hpp"
#include "base/async/Timer.hpp"

// Sequences on a shared pool keep a serial queue's guarantees; and every executor may be destroyed by whoever
// receives its last job's result. Built to be run under ThreadSanitizer too.
namespace roridud {
namespace {

using namespace std::chrono_literals;

// Many sequences on three workers, fed by several threads at once: within a sequence, jobs never overlap, run in
// each poster's order, and see only their own sequence as current.
TEST(AsyncSequencedExecutor, ManySequencesOnAFewWorkersKeepOrderAndRunOneAtATime) {
  constexpr int sequenceCount = 16;
  constexpr int posters = 4;
  constexpr int jobsPerPoster = 1500;
  ThreadPool pool("test.pool", 3);
  EXPECT_EQ(pool.threadCount(), 3u);

  struct Lane {
    explicit Lane(ThreadPool& p, int i)
        : sequence(std::make_unique<SequencedExecutor>(p, "lane-" + std::to_string(i))) {}
    std::unique_ptr<SequencedExecutor> sequence;
    std::atomic<bool> busy{false};
    std::vector<int> nextFrom = std::vector<int>(posters, 0);  // touched on the sequence only
    int ran = 0;                                               // touched on the sequence only
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < sequenceCount; ++i) lanes.push_back(std::make_unique<Lane>(pool, i));
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      std::vector<int> sent(sequenceCount, 0);
      for (int j = 0; j < jobsPerPoster; ++j) {
        const int index = (j * 7 + p) % sequenceCount;
        Lane& lane = *lanes[static_cast<std::size_t>(index)];
        const int order = sent[static_cast<std::size_t>(index)]++;
        SequencedExecutor* self = lane.sequence.get();
        self->post([&failures, &lane = lane, self, p, order] {
          if (lane.busy.exchange(true)) failures.fetch_add(1);  // two jobs of one sequence at once
          if (!self->isCurrent() || Executor::current() != self) failures.fetch_add(1);
          if (lane.nextFrom[static_cast<std::size_t>(p)] != order) failures.fetch_add(1);
          lane.nextFrom[static_cast<std::size_t>(p)] = order + 1;
          ++lane.ran;
          lane.busy.store(false);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int total = 0;
  EXPECT_FALSE(lanes[0]->sequence->isCurrent());
  for (auto& lane : lanes) {
    lane->sequence.reset();  // drains
    total += lane->ran;
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(total, posters * jobsPerPoster);
}

TEST(AsyncSequencedExecutor, DestructionDrainsJobsAndTheJobsTheyPost) {
  ThreadPool pool("test.drain", 1);
  std::vector<std::string> ran;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  SequencedExecutor blocker(pool, "blocker");
  {
    SequencedExecutor sequence(pool, "drained");
    blocker.post([opened] { opened.wait(); });  // holds the only worker, so the sequence's jobs wait
    sequence.post([&] {
      ran.push_back("posted");
      sequence.post([&] { ran.push_back("posted while draining"); });
    });
    std::thread opener([&gate] { gate.set_value(); });
    opener.join();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "posted while draining"}));
}

// The receiver of the last job's result destroys the executor at once, while the poster may still be returning
// from post() (or a sync caller from handing the queue back): nothing may touch the executor after that.
struct DestroyFromReceiverCase {
  const char* name;
  std::function<std::unique_ptr<Executor>(ThreadPool&)> make;
  // Posts `job` as the executor's last job, from the calling thread.
  std::function<void(Executor&, Job)> postLast;
};

TEST(AsyncExecutorLifetime, TheReceiverOfTheLastJobMayDestroyTheExecutorAtOnce) {
  const DestroyFromReceiverCase cases[] = {
      {"serial queue, post",
       [](ThreadPool&) -> std::unique_ptr<Executor> { return std::make_unique<SerialQueue>("test.last"); },
       [](Executor& e, Job job) { e.post(std::move(job)); }},
      {"serial queue, job posted inside a sync body, released by the hand-back",
       [](ThreadPool&) -> std::unique_ptr<Executor> { return std::make_unique<SerialQueue>("test.last"); },
       [](Executor& e, Job job) {
         auto& queue = static_cast<SerialQueue&>(e);
         queue.sync([&] { queue.post(std::move(job)); });
       }},
      {"pooled sequence, post",
       [](ThreadPool& pool) -> std::unique_ptr<Executor> { return std::make_unique<SequencedExecutor>(pool, "last"); },
       [](Executor& e, Job job) { e.post(std::move(job)); }},
  };
  ThreadPool pool("test.last", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 150; ++round) {
      std::unique_ptr<Executor> executor = c.make(pool);
      std::promise<void> ran;
      std::thread poster([&] { c.postLast(*executor, [&ran] { ran.set_value(); }); });
      ran.get_future().wait();
      executor.reset();
      poster.join();
    }
  }
}

TEST(AsyncSequenceChecker, BindsToTheFirstSequenceThatTouchesIt) {
  if constexpr (!SequenceChecker::enabled) {
    // Compiled out (the default preset): an empty member that costs nothing.
    struct Holder {
      int value;
      [[no_unique_address]] SequenceChecker sequence;
    };
    EXPECT_TRUE(std::is_empty_v<SequenceChecker>);
    EXPECT_EQ(sizeof(Holder), sizeof(int));
    SequenceChecker checker;
    EXPECT_TRUE(checker.calledOnValidSequence());
    return;
  } else {
    ThreadPool pool("test.check", 2);
    SequencedExecutor home(pool, "home");
    SequencedExecutor other(pool, "other");
    SerialQueue queue("test.check");
    SequenceChecker checker;
    auto checkOn = [&](Executor& executor) {
      std::promise<bool> answer;
      executor.post([&] { answer.set_value(checker.calledOnValidSequence()); });
      return answer.get_future().get();
    };
    EXPECT_TRUE(checkOn(home)) << "the first check binds";
    EXPECT_TRUE(checkOn(home)) << "any worker running the same sequence";
    EXPECT_FALSE(checkOn(other));
    EXPECT_FALSE(checkOn(queue));
    EXPECT_FALSE(checker.calledOnValidSequence()) << "another thread outside any job";
    checker.detach();
    EXPECT_TRUE(queue.sync([&] { return checker.calledOnValidSequence(); })) << "a sync body runs on the queue";
    EXPECT_TRUE(checkOn(queue));
    EXPECT_FALSE(checkOn(home));

    // Bound inside a test's manual executor: also valid on the test's thread between runs, not on another thread.
    ManualExecutor manual;
    SequenceChecker manualChecker;
    manual.post([&] { EXPECT_TRUE(manualChecker.calledOnValidSequence()); });
    manual.runUntilIdle();
    EXPECT_TRUE(manualChecker.calledOnValidSequence());
    std::thread elsewhere([&] { EXPECT_FALSE(manualChecker.calledOnValidSequence()); });
    elsewhere.join();

    SequenceChecker fixed(home);
    EXPECT_FALSE(fixed.calledOnValidSequence()) << "bound at construction: only inside the executor's jobs";
    std::promise<bool> insideHome;
    home.post([&] { insideHome.set_value(fixed.calledOnValidSequence()); });
    EXPECT_TRUE(insideHome.get_future().get());

    // The kit's own sequence-bound types check themselves: a timer started on its queue, stopped elsewhere.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
          ManualClock clock;
          SerialQueue owner("test.death");
          Timer timer(clock, owner);
          std::promise<void> started;
          owner.post([&] {
            timer.start(1s, [] {});
            started.set_value();
          });
          started.get_future().wait();
          timer.stop();
        },
        "touched off its sequence");
  }
}

}  // namespace
}  // namespace roridud
