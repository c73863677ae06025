// A run that reports progress as fast as its provider can: 10,000 progress events through the run supervisor and
// the conversation runtime, each committed to the real store on tmpfs, while the output queue stands for the
// main thread. Measured: the longest single job on that queue (how long the main thread is ever held, the
// progress drain's synchronous read of the runtime's state included), and how many progress outputs reach the
// observer against how many delivery windows there were (coalescing allows at most one per window).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace {

using namespace roridud;

// Also the index of the completion event, which follows the progress events numbered 0 to 9,999.
constexpr int progressEvents = 10'000;

// Accepts every dispatch at once and hands its event sink to the benchmark.
class AcceptingProvider : public SessionProvider {
 public:
  explicit AcceptingProvider(std::string id) : id_(std::move(id)) {}
  std::string providerID() const override { return id_; }
  SessionProviderCapabilities capabilities() const override { return {0x1FF}; }
  Task<ProviderSessionDescriptor> create(SessionProjectReference, SessionProfile,
                                         std::shared_ptr<ProviderEffectAuthorization>) override {
    co_return ProviderSessionDescriptor{};
  }
  Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest request, EventSink onEvent) override {
    // Entered before anything is published: should this throw, the benchmark's thread is not woken
    // with a sink for a dispatch that was not accepted.
    request.authorization->enterProviderEffect(ProviderEffectKind::dispatch);
    {
      std::lock_guard guard(mutex);
      // The sink and the request change together under the mutex, so a waiter that sees a request
      // finds the sink belonging to it. The request is copied, because the acknowledgement below
      // still needs its IDs.
      sink = std::move(onEvent);
      current = request;
      ready.notify_all();
    }
    co_return ProviderDispatchAcknowledgement{.runID = request.runID,
                                              .operationID = request.operationID,
                                              .providerRunID = "turn-1",
                                              .providerOperationID = "provider-op",
                                              .acceptedAt = Date{1000},
                                              .sourceCursor = std::nullopt};
  }
  Task<void> interrupt(AgentRunID, std::string, AgentOperationID) override { co_return; }
  Task<SessionProviderHealth> health() override {
    co_return SessionProviderHealth{.state = SessionProviderHealthState::healthy, .checkedAt = Date{}, .detail = ""};
  }

  // Public because the benchmark's thread reads and clears them directly. Whoever touches the sink
  // or the current request has to hold this mutex.
  std::mutex mutex;
  std::condition_variable ready;
  EventSink sink;
  std::optional<ProviderDispatchRequest> current;

 private:
  std::string id_;
};

// The main thread's queue, timing every job it runs.
class TimedQueue final : public Executor {
 public:
  void post(Job job) override {
    // The clock starts inside the queued job, so the time a job spends waiting in the queue is
    // left out: what is measured is how long it holds the thread.
    queue_.post([this, job = std::move(job)]() mutable {
      const auto started = std::chrono::steady_clock::now();
      job();
      const auto held = std::chrono::steady_clock::now() - started;
      // Reading and then writing is enough without a compare-and-swap, because these jobs run one
      // at a time on one serial queue. The value is atomic for the sake of the benchmark's thread,
      // which reads it.
      longest = std::max(longest.load(), std::chrono::duration<double, std::milli>(held).count());
      ++jobs;
    });
  }
  // Not reset between iterations: the figure reported is the longest job of the whole benchmark,
  // including jobs run while the timing was paused.
  std::atomic<double> longest{0};
  std::atomic<long> jobs{0};

 private:
  // Declared last and so destroyed first, while the two counters its jobs write to still exist.
  SerialQueue queue_{"bench.main"};
};

void BM_ProgressStormOnTmpfs(benchmark::State& state) {
  const std::filesystem::path home = std::filesystem::path("/dev/shm") / ("roridud-progress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  {
    roridud::testing::FixedKeyProvider keys;
    SecureLocalStore store(home / "runtime.sqlite3", keys);
    TimedQueue main;
    SerialQueue tasks("bench.tasks");
    SerialQueue caller("bench.caller");
    SpeechLanguagePolicy languages([](std::string_view) { return std::optional<std::string>(); });
    auto codex = std::make_shared<AcceptingProvider>("codex");
    auto runtime = ConversationRuntime::make(ConversationRuntime::Configuration{
        .identity = {.ownerID = OwnerID("owner-1"), .deviceID = "laptop"},
        .store = &store,
        .codexProvider = codex,
        .claudeProvider = std::make_shared<AcceptingProvider>("claude"),
        .maximumBindingAge = SessionFabric::defaultMaximumBindingAge,
        .directoryValidator = &SessionFabric::isExistingDirectory,
        .outputQueue = &main,
        .taskExecutor = &tasks,
        .clock = &SystemClock::shared(),
        .now = {},
        .languages = &languages,
        .maximumPendingTransitions = 64,
        .maximumPendingProgressRuns = 64});
    std::mutex mutex;
    std::condition_variable changed;
    long progressOutputs = 0;
    long completed = 0;
    // Wakes the waiter on outputs of every kind. That is harmless, since the wait below checks the
    // count of completions again each time.
    runtime->observeOutputs([&](const RuntimeOutput& output) {
      std::lock_guard guard(mutex);
      if (output.kind == RuntimeOutputKind::progress) ++progressOutputs;
      if (output.kind == RuntimeOutputKind::completed) ++completed;
      changed.notify_all();
    });
    const SessionBinding binding = runtime->ingestRegistry({AgentSession{.source = AgentSource::codex,
                                                                         .sessionID = "thread-1",
                                                                         .cwd = home.string(),
                                                                         .projectTitle = "Roridud",
                                                                         .status = "idle",
                                                                         .lastActivity = 1'700'000'000,
                                                                         .pendingRequestID = "",
                                                                         .pendingAction = ""}})
                                           .front();
    long progressDelivered = 0;
    long windows = 0;
    for (auto _ : state) {
      // Starting the run is not measured: timing resumes when the provider's sink is in hand and
      // the events can flow.
      state.PauseTiming();
      {
        // Forgets the request of the last iteration. Left in place, it would satisfy the wait
        // below at once and the events would go to a run that has already completed.
        std::lock_guard guard(codex->mutex);
        codex->current.reset();
      }
      std::promise<void> started;
      spawn<RuntimeDispatchReceipt>(
          caller,
          runtime->dispatchAuthorized(SessionBindingSelector::binding(binding.id), "Fix the build",
                                      std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1),
                                      ProviderEffectScope::dispatch),
          [&](Outcome<RuntimeDispatchReceipt>) { started.set_value(); });
      started.get_future().wait();
      ProviderDispatchRequest request;
      SessionProvider::EventSink sink;
      {
        std::unique_lock lock(codex->mutex);
        // A second wait after the receipt, since the receipt alone does not say that the provider
        // has published its sink.
        codex->ready.wait(lock, [&] { return codex->current.has_value(); });
        // Copied out under the lock, so that the events can be sent without holding the provider's
        // mutex.
        request = *codex->current;
        sink = codex->sink;
      }
      // The counters run on over all iterations, so their values are noted here and subtracted
      // after the run.
      const long jobsBefore = main.jobs;
      const long progressBefore = progressOutputs;
      const long completedBefore = completed;
      state.ResumeTiming();
      // Sequence numbers start at 1: the progress events carry 1 to 10,000, and the completion,
      // with index 10,000, carries 10,001. The event IDs are the same in each iteration; the run
      // and operation IDs taken from the request tell the runs apart.
      const auto event = [&](AgentEventKind kind, int index) {
        return ProviderEventEnvelope{.eventID = "event-" + std::to_string(index),
                                     .bindingID = request.binding.id,
                                     .runID = request.runID,
                                     .operationID = request.operationID,
                                     .sourceSequence = index + 1,
                                     .sourceCursor = std::nullopt,
                                     .kind = kind,
                                     .safeDetail = "Step " + std::to_string(index),
                                     .requestID = std::nullopt,
                                     .actionClass = std::nullopt,
                                     .interactionSchema = std::nullopt,
                                     .resolvedInteractionEventID = std::nullopt,
                                     .transportRetirementConfirmed = std::nullopt,
                                     .occurredAt = Date{2000}};
      };
      // Sent from the benchmark's thread one straight after another, with no pause in which the
      // runtime could catch up.
      for (int index = 0; index < progressEvents; ++index) sink(event(AgentEventKind::progress, index));
      sink(event(AgentEventKind::completed, progressEvents));
      std::unique_lock lock(mutex);
      // Compared with the count noted before the run, so the completion of an earlier iteration
      // cannot end the wait.
      changed.wait(lock, [&] { return completed > completedBefore; });
      // The observer takes this mutex on the main queue. Holding it while waiting for that queue
      // below could block both for good.
      lock.unlock();
      // First the task queue is emptied, then the main queue: outputs that those tasks still had
      // to post are then ahead of the flush.
      tasks.sync([] {});
      // Every output job before the completion has run: what was delivered is final.
      std::promise<void> flushed;
      main.post([&] { flushed.set_value(); });
      flushed.get_future().wait();
      progressDelivered += progressOutputs - progressBefore;
      // Counts whatever the main queue ran since the note was taken, the job that delivered the
      // completion included, and not just deliveries of progress.
      windows += main.jobs - jobsBefore;
    }
    state.counters["longest_main_job_ms"] = main.longest.load();
    state.counters["progress_events_per_run"] = progressEvents;
    // An average per run: 50 outputs over the five iterations would be reported as 10, against
    // 10,000 events sent in each.
    state.counters["progress_outputs_per_run"] =
        static_cast<double>(progressDelivered) / static_cast<double>(state.iterations());
    state.counters["main_queue_jobs_per_run"] = static_cast<double>(windows) / static_cast<double>(state.iterations());
    // Lets the jobs already queued for the runtime finish before the scope starts to destroy what
    // they use.
    tasks.sync([] {});
  }
  std::filesystem::remove_all(home);
}

}  // namespace

// Real time, because the events are processed on other threads, whose work the processor time of
// the benchmark's own thread would leave out.
BENCHMARK(BM_ProgressStormOnTmpfs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_MAIN();
