// Posting a job through a SerialQueue against calling the same function directly, in one run: what handing work to
// another thread costs per job (the type-erased job, the lock, the wake-up), in bulk and as a blocking round trip;
// and the same posts through sequences that share a small ThreadPool instead of owning a thread each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "base/async/SequencedExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/ThreadPool.hpp"
#include "base/async/UniqueFunction.hpp"

namespace {

using roridud::Job;
using roridud::Executor;
using roridud::SequencedExecutor;
using roridud::SerialQueue;
using roridud::ThreadPool;

[[gnu::noinline]] void work(std::uint64_t& counter) { benchmark::DoNotOptimize(++counter); }

void plainCall(benchmark::State& state) {
  std::uint64_t counter = 0;
  for (auto _ : state) work(counter);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(plainCall);

// The job wrapper alone: building a move-only job around the call and running it on the same thread.
void jobWrapperCall(benchmark::State& state) {
  std::uint64_t counter = 0;
  for (auto _ : state) {
    Job job([&counter] { work(counter); });
    job();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(jobWrapperCall);

// Posting from one thread while the queue's thread runs the jobs; the final sync waits until all have run.
void serialQueuePost(benchmark::State& state) {
  SerialQueue queue("bench.post");
  std::uint64_t counter = 0;
  for (auto _ : state) queue.post([&counter] { work(counter); });
  queue.sync([] {});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(serialQueuePost)->UseRealTime();

// A blocking round trip per call: post, wake the queue's thread, run, wake the caller.
void serialQueueSync(benchmark::State& state) {
  SerialQueue queue("bench.sync");
  std::uint64_t counter = 0;
  for (auto _ : state) queue.sync([&counter] { work(counter); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(serialQueueSync)->UseRealTime();

// Waits until every job posted to `executor` so far has run.
void drain(Executor& executor) {
  std::promise<void> done;
  executor.post([&done] { done.set_value(); });
  done.get_future().wait();
}

// One sequence on a two-thread pool, posted to from one thread: the pooled counterpart of serialQueuePost.
void sequencePost(benchmark::State& state) {
  ThreadPool pool("bench.pool", 2);
  SequencedExecutor sequence(pool, "bench.post");
  std::uint64_t counter = 0;
  for (auto _ : state) sequence.post([&counter] { work(counter); });
  drain(sequence);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(sequencePost)->UseRealTime();

// Eight executors fed round-robin: eight SerialQueues (eight threads) against eight sequences on two threads.
template <bool pooled>
void eightExecutorsPost(benchmark::State& state) {
  constexpr std::size_t count = 8;
  ThreadPool pool("bench.pool", 2);
  std::vector<std::unique_ptr<Executor>> executors;
  for (std::size_t i = 0; i < count; ++i) {
    if constexpr (pooled) {
      executors.push_back(std::make_unique<SequencedExecutor>(pool, "bench.seq"));
    } else {
      executors.push_back(std::make_unique<SerialQueue>("bench.queue"));
    }
  }
  std::vector<std::uint64_t> counters(count, 0);
  std::size_t next = 0;
  for (auto _ : state) {
    std::uint64_t& counter = counters[next];
    executors[next]->post([&counter] { work(counter); });
    next = (next + 1) % count;
  }
  for (auto& executor : executors) drain(*executor);
  executors.clear();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(eightExecutorsPost<false>)->Name("eightSerialQueuesPost")->UseRealTime();
BENCHMARK(eightExecutorsPost<true>)->Name("eightPooledSequencesPost")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
