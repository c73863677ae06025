// Run supervision's event path: 100,000 provider events for 16 accepted runs on 16 lanes, sent from 16 provider
// threads (one per run), admitted by the supervisor and handed to each run's owner in order on the transitions
// queue; timed from the first event sent to the last one seen by its owner, with the growth of the resident set.
// The baseline hands the same events from the same threads to one serial queue with no admission at all.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProcessUsage.hpp"
#include "agents/fabric/SessionFabric.hpp"
#include "base/Uuid.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "runtime/supervision/RunSupervisor.hpp"

namespace {

using namespace roridud;

constexpr int lanes = 16;
constexpr int totalEvents = 100'000;
// Divides exactly, 100,000 / 16 = 6,250, so the per-run events add up to totalEvents and 6,250 is
// also the sequence number of each run's last event. Values that leave a remainder would make the
// reported rates count events that were never sent.
constexpr int perRun = totalEvents / lanes;

// Accepts each dispatch at once and ignores the EventSink it is given, so provider events reach
// the supervisor only through the benchmark's own calls to receive.
class AcceptingProvider : public SessionProvider {
 public:
  std::string providerID() const override { return "codex"; }
  SessionProviderCapabilities capabilities() const override { return {0x1FF}; }
  Task<ProviderSessionDescriptor> create(SessionProjectReference, SessionProfile,
                                         std::shared_ptr<ProviderEffectAuthorization>) override {
    co_return ProviderSessionDescriptor{};
  }
  Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest request, EventSink) override {
    // Enters the effect on the authorization that the benchmark bound to the dispatch scope before
    // starting the run.
    request.authorization->enterProviderEffect(ProviderEffectKind::dispatch);
    co_return ProviderDispatchAcknowledgement{.runID = request.runID,
                                              .operationID = request.operationID,
                                              .providerRunID = "turn",
                                              .providerOperationID = "op",
                                              .acceptedAt = Date{},
                                              .sourceCursor = std::nullopt};
  }
  Task<void> interrupt(AgentRunID, std::string, AgentOperationID) override { co_return; }
  Task<SessionProviderHealth> health() override {
    co_return SessionProviderHealth{.state = SessionProviderHealthState::healthy, .checkedAt = Date{}, .detail = ""};
  }
};

// Counts what the owners saw and wakes the timer once every run has seen its last event.
struct Owners {
  // Guards runsDone; seen is atomic and is updated without it.
  std::mutex mutex;
  std::condition_variable finished;
  int runsDone = 0;
  // Counts every transition handed to a handler, with or without a provider event, so it is not a
  // count of provider events alone.
  std::atomic<long> seen{0};
};

// Event IDs repeat across runs (each has an "e1"), so only the binding, run and operation IDs
// taken from the snapshot tell the runs apart. The cursor moves every 64 events: sequences 1 to 63
// carry "c0", 64 carries "c1" and 6,250 carries "c97". Every fourth event is progress, the rest
// are started.
ProviderEventEnvelope eventFor(const AgentRunSnapshot& run, int sequence) {
  return ProviderEventEnvelope{.eventID = "e" + std::to_string(sequence),
                               .bindingID = run.bindingID,
                               .runID = run.runID,
                               .operationID = run.operationID,
                               .sourceSequence = sequence,
                               .sourceCursor = "c" + std::to_string(sequence / 64),
                               .kind = sequence % 4 == 0 ? AgentEventKind::progress : AgentEventKind::started,
                               .safeDetail = "Working on the build",
                               .requestID = std::nullopt,
                               .actionClass = std::nullopt,
                               .interactionSchema = std::nullopt,
                               .resolvedInteractionEventID = std::nullopt,
                               .transportRetirementConfirmed = std::nullopt,
                               .occurredAt = Date{}};
}

void BM_SupervisedEventDelivery(benchmark::State& state) {
  double rssGrowthKilobytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The supervisor gets plain pointers to both queues and the trace, so they are declared before
    // it and outlive it.
    SerialQueue transitions("bench.transitions");
    SerialQueue tasks("bench.tasks");
    RuntimeTrace trace(SystemClock::shared());
    auto provider = std::make_shared<AcceptingProvider>();
    auto fabric = std::make_shared<SessionFabric>(30.0, [] { return Date{100}; }, [](const std::string&) { return true; });
    fabric->registerProvider(provider);
    // Starts again at zero in each iteration, giving "run_1" onwards to each new supervisor.
    std::atomic<int> runCounter{0};
    auto supervisor = RunSupervisor::make(
        {.fabric = fabric,
         .callbackQueue = &transitions,
         .taskExecutor = &tasks,
         .clock = &SystemClock::shared(),
         .trace = &trace,
         .runIDFactory = [&] { return AgentRunID("run_" + std::to_string(++runCounter)); },
         .operationIDFactory = {},
         .now = {}});
    Owners owners;
    std::vector<AgentRunSnapshot> runs;
    for (int lane = 0; lane < lanes; ++lane) {
      const SessionBinding binding = fabric->ingest({.providerID = "codex",
                                                    .providerSessionID = "thread-" + std::to_string(lane),
                                                    .deviceID = "bench",
                                                    .cwd = "/tmp",
                                                    .projectTitle = "Bench",
                                                    .lastActivity = Date{1},
                                                    .providerStatus = "idle"});
      auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
      authorization->bind(ProviderEffectScope::dispatch);
      std::promise<AgentRunID> started;
      auto handler = [&owners](const AgentRunTransition& transition) {
        owners.seen.fetch_add(1, std::memory_order_relaxed);
        // Relies on in-order delivery: seeing sequence 6,250 stands for having seen all the
        // earlier ones of that run.
        if (transition.providerEvent && transition.providerEvent->sourceSequence == perRun) {
          std::lock_guard guard(owners.mutex);
          // Changed under the mutex so that the waiting thread cannot miss the wake-up between
          // testing the count and going to sleep.
          ++owners.runsDone;
          owners.finished.notify_all();
        }
      };
      spawn<AgentRunID>(tasks,
                        supervisor->start(AgentTaskID("task"), SessionBindingSelector::binding(binding.id), "Go",
                                          authorization, handler),
                        [&started](Outcome<AgentRunID> outcome) { started.set_value(std::move(outcome).value()); });
      // Blocks until start has reported its run ID, so the lanes are started one after another.
      const AgentRunID runID = started.get_future().get();
      // Having an ID does not yet mean the run is running, so its snapshot is polled, first for
      // being there and then for its state. The events are later built from a running run's IDs.
      while (!supervisor->snapshot(runID) || supervisor->snapshot(runID)->state != AgentRunLifecycleState::running) {
        std::this_thread::yield();
      }
      runs.push_back(*supervisor->snapshot(runID));
    }
    // Built while the timer is paused and before the memory reading, so neither the string work
    // nor the storage of these events counts in the results.
    std::vector<std::vector<ProviderEventEnvelope>> events(lanes);
    for (int lane = 0; lane < lanes; ++lane) {
      for (int sequence = 1; sequence <= perRun; ++sequence) events[lane].push_back(eventFor(runs[lane], sequence));
    }
    const long rssBefore = bench::statusKilobytes(getpid(), "VmRSS");
    state.ResumeTiming();

    std::vector<std::thread> providers;
    for (int lane = 0; lane < lanes; ++lane) {
      // lane is copied because the loop goes on changing it; the rest is shared by reference. One
      // thread sends all of a run's events, which keeps their sequence order while different runs
      // interleave freely.
      providers.emplace_back([&, lane] {
        for (const ProviderEventEnvelope& event : events[lane]) supervisor->receive(event);
      });
    }
    for (std::thread& thread : providers) thread.join();
    {
      std::unique_lock guard(owners.mutex);
      // Joining the senders only shows that receive has returned for every event; the owners may
      // still be behind. The predicate also covers runs that finished before this wait began.
      // There is no timeout, so every run's last event must arrive.
      owners.finished.wait(guard, [&] { return owners.runsDone == lanes; });
    }

    state.PauseTiming();
    // Overwritten in each iteration, so the reported growth is that of the last one.
    rssGrowthKilobytes = static_cast<double>(bench::statusKilobytes(getpid(), "VmRSS") - rssBefore);
    state.counters["transitions_seen"] = static_cast<double>(owners.seen.load());
    // Drops this reference while owners, which the handlers hold by reference, still exists.
    supervisor.reset();
    // The timer must be running again before the next iteration pauses it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * totalEvents);
  // The constant is multiplied by the iteration count and divided by the elapsed time: five
  // iterations give 500,000 events over their total time.
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(totalEvents), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rss_growth_kb"] = rssGrowthKilobytes;
}
// Wall-clock time is used because the work happens on other threads, which the main thread's CPU
// time would leave out.
BENCHMARK(BM_SupervisedEventDelivery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PlainQueueHandoff(benchmark::State& state) {
  for (auto _ : state) {
    SerialQueue queue("bench.plain");
    std::atomic<long> seen{0};
    std::vector<std::thread> providers;
    for (int lane = 0; lane < lanes; ++lane) {
      providers.emplace_back([&] {
        for (int sequence = 1; sequence <= perRun; ++sequence) {
          queue.post([&seen] { seen.fetch_add(1, std::memory_order_relaxed); });
        }
      });
    }
    for (std::thread& thread : providers) thread.join();
    // With all posts finished by the joins, this empty job is last in the serial queue, so its
    // return means all 100,000 increments have run.
    queue.sync([] {});
    benchmark::DoNotOptimize(seen.load());
  }
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(totalEvents), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlainQueueHandoff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
