// The Codex provider's inbound path: 10,000 "item/agentMessage/delta" notifications of one running turn, handed in
// from one reader thread as the app-server transport does, consumed on the provider's ingestion queue (routing,
// identity, normalization with its stable id and screened detail), admitted by run supervision and handed to the
// run's owner on the "main" queue; timed from the first notification to the last one seen by the owner. Beside
// it, the longest time a probe posted to the main queue every millisecond waited for it (the main queue's longest
// block, which also counts the time the machine ran something else there), the longest single job supervision
// ran on the main queue (its longest turn, in wall and in processor time), and the longest single hand-in on the reader thread; then the provider's share alone (a sink that counts
// instead of supervision). The baseline hands the same 10,000 messages from
// the same thread to one serial queue with nothing done.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/fabric/SessionFabric.hpp"
#include "base/Uuid.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"
#include "providers_codex/FakeCodexTransport.hpp"
#include "runtime/supervision/RunSupervisor.hpp"

namespace {

using namespace roridud;
using Clock = std::chrono::steady_clock;

constexpr int notifications = 10'000;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Posts a stamped no-op to `queue` every millisecond and keeps the longest wait before one ran.
class MainQueueProbe {
 public:
  explicit MainQueueProbe(SerialQueue& queue) : queue_(queue), thread_([this] { run(); }) {}
  ~MainQueueProbe() {
    stop_ = true;
    thread_.join();
    queue_.sync([] {});
  }
  double longestWaitMilliseconds() const { return longest_.load() / 1e6; }

 private:
  void run() {
    while (!stop_) {
      const Clock::time_point posted = Clock::now();
      queue_.post([this, posted] {
        const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - posted).count();
        long previous = longest_.load();
        while (waited > previous && !longest_.compare_exchange_weak(previous, waited)) {
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  SerialQueue& queue_;
  std::atomic<bool> stop_{false};
  std::atomic<long> longest_{0};
  std::thread thread_;
};

// Hands jobs to `queue` and keeps the longest time one of them ran: the main queue's own longest turn, which
// is the supervision's doing, apart from the probe's wait, which also holds whatever else the machine ran.
class TimedQueue final : public Executor {
 public:
  explicit TimedQueue(SerialQueue& queue) : queue_(queue) {}
  void post(Job job) override {
    queue_.post([this, job = std::move(job)]() mutable {
      const Clock::time_point started = Clock::now();
      const long startedWorking = threadCPUNanoseconds();
      job();
      keepLongest(longest_, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count());
      keepLongest(longestWorking_, threadCPUNanoseconds() - startedWorking);
    });
  }
  // Wall time, so also any time the thread was preempted in the middle of a job.
  double longestTurnMilliseconds() const { return longest_.load() / 1e6; }
  // The thread's processor time alone.
  double longestWorkingTurnMilliseconds() const { return longestWorking_.load() / 1e6; }
  void reset() {
    longest_ = 0;
    longestWorking_ = 0;
  }

 private:
  static long threadCPUNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1'000'000'000L + now.tv_nsec;
  }
  static void keepLongest(std::atomic<long>& longest, long value) {
    if (value > longest.load(std::memory_order_relaxed)) longest.store(value, std::memory_order_relaxed);
  }

  SerialQueue& queue_;
  // Written on the queue's thread only.
  std::atomic<long> longest_{0};
  std::atomic<long> longestWorking_{0};
};

// The app server's side: any thread resumes in /tmp and every turn is "turn-bench".
std::shared_ptr<testing::FakeCodexTransport> benchTransport() {
  return std::make_shared<testing::FakeCodexTransport>([](const std::string& method, const JSONValue& params) {
    if (method == "thread/resume") {
      return JSONValue::parse(R"({"cwd":"/tmp","thread":{"id":")" + params.value().at("threadId").get<std::string>() +
                              R"(","cwd":"/tmp"}})");
    }
    return JSONValue::parse(R"({"turn":{"id":"turn-bench"}})");
  });
}

void BM_CodexDeltasThroughSupervision(benchmark::State& state) {
  double mainBlock = 0;
  double mainTurn = 0;
  double mainWorkingTurn = 0;
  double readerBlock = 0;
  double seenTotal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SerialQueue main("bench.main");
    SerialQueue tasks("bench.tasks");
    TimedQueue timedMain(main);
    RuntimeTrace trace(SystemClock::shared());
    auto transport = benchTransport();
    auto provider = CodexAppServerProvider::make("bench", transport, 30, 4);
    auto fabric = std::make_shared<SessionFabric>(30.0, [] { return Date{100}; }, [](const std::string&) { return true; });
    fabric->registerProvider(provider);
    auto supervisor = RunSupervisor::make({.fabric = fabric,
                                           .callbackQueue = &timedMain,
                                           .taskExecutor = &tasks,
                                           .clock = &SystemClock::shared(),
                                           .trace = &trace,
                                           .runIDFactory = [] { return AgentRunID("run_bench"); },
                                           .operationIDFactory = {},
                                           .now = {}});
    const SessionBinding binding = fabric->ingest({.providerID = "codex",
                                                  .providerSessionID = "thread-bench",
                                                  .deviceID = "bench",
                                                  .cwd = "/tmp",
                                                  .projectTitle = "Bench",
                                                  .lastActivity = Date{1},
                                                  .providerStatus = "idle"});
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::atomic<long> seen{0};
    auto handler = [&](const AgentRunTransition& transition) {
      if (!transition.providerEvent) return;
      seen.fetch_add(1, std::memory_order_relaxed);
      if (transition.providerEvent->safeDetail == "finished") {
        const std::lock_guard guard(mutex);
        done = true;
        finished.notify_all();
      }
    };
    auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
    authorization->bind(ProviderEffectScope::dispatch);
    std::promise<AgentRunID> started;
    spawn<AgentRunID>(tasks,
                      supervisor->start(AgentTaskID("task"), SessionBindingSelector::binding(binding.id), "Go",
                                        authorization, handler),
                      [&started](Outcome<AgentRunID> outcome) { started.set_value(std::move(outcome).value()); });
    const AgentRunID runID = started.get_future().get();
    while (!supervisor->snapshot(runID) || supervisor->snapshot(runID)->state != AgentRunLifecycleState::running) {
      std::this_thread::yield();
    }
    std::vector<JSONValue> params;
    for (int index = 1; index <= notifications; ++index) {
      const std::string delta = index == notifications ? "finished" : "Working on the build, step " + std::to_string(index);
      params.push_back(JSONValue::object({{"threadId", JSONValue::string("thread-bench")},
                                          {"turnId", JSONValue::string("turn-bench")},
                                          {"itemId", JSONValue::string("msg_1")},
                                          {"delta", JSONValue::string(delta)}}));
    }
    main.sync([&timedMain] { timedMain.reset(); });
    auto probe = std::make_unique<MainQueueProbe>(main);
    Clock::duration longestHandIn{};
    state.ResumeTiming();

    std::thread reader([&] {
      for (const JSONValue& message : params) {
        const Clock::time_point before = Clock::now();
        transport->deliver("item/agentMessage/delta", message);
        longestHandIn = std::max(longestHandIn, Clock::now() - before);
      }
    });
    reader.join();
    {
      std::unique_lock guard(mutex);
      finished.wait(guard, [&] { return done; });
    }

    state.PauseTiming();
    mainBlock = std::max(mainBlock, probe->longestWaitMilliseconds());
    main.sync([&] {
      mainTurn = std::max(mainTurn, timedMain.longestTurnMilliseconds());
      mainWorkingTurn = std::max(mainWorkingTurn, timedMain.longestWorkingTurnMilliseconds());
    });
    readerBlock = std::max(readerBlock, milliseconds(longestHandIn));
    seenTotal = static_cast<double>(seen.load());
    probe.reset();
    supervisor.reset();
    provider->close();
    state.ResumeTiming();
  }
  state.counters["notifications_per_second"] =
      benchmark::Counter(static_cast<double>(notifications), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["main_longest_block_ms"] = mainBlock;
  state.counters["main_longest_turn_ms"] = mainTurn;
  state.counters["main_longest_turn_cpu_ms"] = mainWorkingTurn;
  state.counters["reader_longest_hand_in_ms"] = readerBlock;
  state.counters["events_seen"] = seenTotal;
}
BENCHMARK(BM_CodexDeltasThroughSupervision)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The provider's own share: the same notifications consumed and normalized, delivered to a sink that counts.
void BM_CodexDeltasToASink(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto transport = benchTransport();
    auto provider = CodexAppServerProvider::make("bench", transport, 30, 4);
    std::mutex mutex;
    std::condition_variable finished;
    long seen = 0;
    auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
    authorization->bind(ProviderEffectScope::dispatch);
    SerialQueue tasks("bench.tasks");
    std::promise<void> acknowledged;
    spawn<ProviderDispatchAcknowledgement>(
        tasks,
        provider->dispatch({.binding = {.id = SessionBindingID("binding"), .providerID = "codex",
                                        .providerSessionID = "thread-bench", .deviceID = "bench", .cwd = "/tmp",
                                        .projectTitle = "Bench", .providerStatus = "idle", .capabilities = {},
                                        .observedAt = {}, .lastActivity = {}},
                            .taskID = AgentTaskID("task"), .runID = AgentRunID("run"),
                            .operationID = AgentOperationID("operation"), .prompt = "Go",
                            .authorization = authorization},
                           [&](const ProviderEventEnvelope&) {
                             const std::lock_guard guard(mutex);
                             if (++seen == notifications) finished.notify_all();
                           }),
        [&](Outcome<ProviderDispatchAcknowledgement>) { acknowledged.set_value(); });
    acknowledged.get_future().get();
    std::vector<JSONValue> params;
    for (int index = 1; index <= notifications; ++index) {
      params.push_back(JSONValue::object({{"threadId", JSONValue::string("thread-bench")},
                                          {"turnId", JSONValue::string("turn-bench")},
                                          {"itemId", JSONValue::string("msg_1")},
                                          {"delta", JSONValue::string("Working on the build, step " + std::to_string(index))}}));
    }
    state.ResumeTiming();
    for (const JSONValue& message : params) transport->deliver("item/agentMessage/delta", message);
    {
      std::unique_lock guard(mutex);
      finished.wait(guard, [&] { return seen == notifications; });
    }
    state.PauseTiming();
    provider->close();
    state.ResumeTiming();
  }
  state.counters["notifications_per_second"] =
      benchmark::Counter(static_cast<double>(notifications), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CodexDeltasToASink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PlainQueueHandoff(benchmark::State& state) {
  for (auto _ : state) {
    SerialQueue queue("bench.plain");
    std::atomic<long> seen{0};
    std::thread reader([&] {
      for (int index = 0; index < notifications; ++index) {
        queue.post([&seen] { seen.fetch_add(1, std::memory_order_relaxed); });
      }
    });
    reader.join();
    queue.sync([] {});
    benchmark::DoNotOptimize(seen.load());
  }
  state.counters["notifications_per_second"] =
      benchmark::Counter(static_cast<double>(notifications), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlainQueueHandoff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
