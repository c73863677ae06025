// Durable dispatch through the conversation runtime: the five records sealed and committed in one transaction of
// the real store, and the confirming output handed to an observer, with the store on tmpfs and on disk, and after
// 0, 1,000 and 50,000 earlier turns and runs of the one conversation a long-lived user never closes (the cost
// should not grow with them); and the start gate's uncontended acquire and release, which every dispatch adds,
// against a bare hop onto a queue.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/model/SessionProviderError.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "base/Crypto.hpp"
#include "foundation/AgentRunRecord.hpp"
#include "foundation/AgentTaskRecord.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"
#include "foundation/SessionBindingRecord.hpp"
#include "foundation/VoiceConversationRecord.hpp"
#include "foundation/VoiceTurnRecord.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace {

using namespace roridud;

class FixedKey final : public LocalStoreKeyProviding {
 public:
  // The same 32 bytes on each call, so a store opened again could read what it wrote, and no key
  // store adds to the measured time.
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x42)); }
};

// Refuses every dispatch before its effect, so that each run ends at once and never fills the run limits.
class RefusingProvider : public SessionProvider {
 public:
  explicit RefusingProvider(std::string id) : id_(std::move(id)) {}
  std::string providerID() const override { return id_; }
  SessionProviderCapabilities capabilities() const override { return {0x1FF}; }
  Task<ProviderSessionDescriptor> create(SessionProjectReference, SessionProfile,
                                         std::shared_ptr<ProviderEffectAuthorization>) override {
    co_return ProviderSessionDescriptor{};
  }
  // Not a coroutine: without a co_return in it, the exception leaves the call itself, before there
  // is a task to await. The authorization is not entered and the event sink is dropped unused.
  Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest, EventSink) override {
    throw SessionProviderError(SessionProviderError::Case::unavailable, "Not in the benchmark.");
  }
  Task<void> interrupt(AgentRunID, std::string, AgentOperationID) override { co_return; }
  Task<SessionProviderHealth> health() override {
    co_return SessionProviderHealth{.state = SessionProviderHealthState::healthy, .checkedAt = Date{}, .detail = ""};
  }

 private:
  std::string id_;
};

// Shared by the output queue, which counts, and the benchmark's thread, which waits. The count
// runs on over all iterations and is read and written under the mutex.
struct Confirmations {
  std::mutex mutex;
  std::condition_variable arrived;
  long count = 0;
};

// The conversation, task and binding of the session, and `count` earlier turns each with its completed run, all
// older than anything dispatched in the measurement.
void writeEarlierTurns(SecureLocalStore& store, const OwnerID& owner, const SessionBinding& binding,
                       std::int64_t count) {
  // With no history asked for the store stays untouched, not even the conversation being written,
  // so the first dispatch meets an empty one.
  if (count == 0) return;
  const StableRuntimeID<VoiceConversationIDScope> conversationID("conversation-of-a-year");
  const AgentTaskID taskID("task_of-a-year");
  // One second after the epoch of Date, which puts the history before any dispatch stamped by the
  // real clock.
  const Date opened{1};
  store.save(VoiceConversationRecord{.id = conversationID,
                                     .ownerID = owner,
                                     .title = std::string(VoiceConversationRecord::newConversationTitle),
                                     .state = "active",
                                     .createdAt = opened,
                                     .updatedAt = opened});
  store.save(AgentTaskRecord{.id = taskID,
                             .ownerID = owner,
                             .conversationID = conversationID,
                             .title = "Roridud",
                             .state = "completed",
                             .createdAt = opened,
                             .updatedAt = opened});
  // The conversation, the task and this binding are saved in that order, each record after the
  // ones whose IDs it names. The result is dereferenced unchecked: the binding has to be one that
  // can be turned into a record.
  store.save(*SessionBindingRecord::fromLiveBinding(binding, owner, taskID, opened));
  std::vector<VoiceTurnRecord> turns;
  std::vector<AgentRunRecord> runs;
  for (std::int64_t index = 0; index < count; ++index) {
    // Turns are one millisecond apart and their generations start at 1, so both rise together.
    // With 50,000 turns the last has index 49,999, time 50.999 and generation 50,000.
    const Date at{1 + 0.001 * static_cast<double>(index)};
    const auto generation = static_cast<std::uint64_t>(index + 1);
    turns.push_back(VoiceTurnRecord{.id = StableRuntimeID<VoiceTurnIDScope>("turn-" + std::to_string(index)),
                                    .ownerID = owner,
                                    .conversationID = conversationID,
                                    .generation = generation,
                                    .mode = std::string(VoiceTurnRecord::agentPromptMode),
                                    .state = "completed",
                                    .authoritativeText = "Earlier prompt " + std::to_string(index),
                                    .createdAt = at,
                                    .updatedAt = at});
    // Takes its turn's ID from turns.back(), so the turn has to be appended first. Each run has a
    // terminal time, so the history describes finished work and not runs still in progress.
    runs.push_back(AgentRunRecord{.id = AgentRunID("run_" + std::to_string(index)),
                                  .ownerID = owner,
                                  .taskID = taskID,
                                  .bindingID = binding.id,
                                  .sourceTurnID = turns.back().id,
                                  .generation = generation,
                                  .providerRequestID = std::nullopt,
                                  .state = "completed",
                                  .acknowledgedAt = at,
                                  .terminalAt = at,
                                  .createdAt = at,
                                  .updatedAt = at});
  }
  // The turns go in before the runs that name them. Each list is handed over in one call, which
  // spares the setup a separate save for every record.
  store.saveAtomically(turns);
  store.saveAtomically(runs);
}

void durableDispatch(benchmark::State& state, const std::filesystem::path& root, std::int64_t earlierTurns = 0) {
  // The process ID keeps two benchmark programs started together out of each other's store.
  // Repetitions within one process use the same path again, which is why the folder is removed at
  // the end.
  const std::filesystem::path home = root / ("roridud-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  {
    // The order of declaration is the order of dependence: the store uses the keys, and the
    // runtime gets bare pointers to the store, the queues and the language policy. Nothing but
    // this scope keeps those alive, so the runtime has to be gone before the scope ends.
    FixedKey keys;
    SecureLocalStore store(home / "runtime.sqlite3", keys);
    SerialQueue outputs("bench.outputs");
    SerialQueue tasks("bench.tasks");
    SerialQueue caller("bench.caller");
    SpeechLanguagePolicy languages([](std::string_view) { return std::optional<std::string>(); });
    auto runtime = ConversationRuntime::make(ConversationRuntime::Configuration{
        .identity = {.ownerID = OwnerID("owner-1"), .deviceID = "laptop"},
        .store = &store,
        .codexProvider = std::make_shared<RefusingProvider>("codex"),
        .claudeProvider = std::make_shared<RefusingProvider>("claude"),
        .maximumBindingAge = SessionFabric::defaultMaximumBindingAge,
        .directoryValidator = &SessionFabric::isExistingDirectory,
        .outputQueue = &outputs,
        .taskExecutor = &tasks,
        .clock = &SystemClock::shared(),
        .now = {},
        .languages = &languages,
        .maximumPendingTransitions = 64,
        .maximumPendingProgressRuns = 64});
    Confirmations confirmations;
    // Runs on the output queue while the benchmark's thread waits. Outputs of other kinds are
    // passed over, so what follows the provider's refusal does not disturb the count.
    runtime->observeOutputs([&](const RuntimeOutput& output) {
      if (output.kind != RuntimeOutputKind::confirming) return;
      std::lock_guard guard(confirmations.mutex);
      ++confirmations.count;
      confirmations.arrived.notify_all();
    });
    // One session goes in, so the first binding returned is the one for it. The session data is
    // the same at both calls, apart from whatever the runtime itself has changed in between.
    const auto ingest = [&] {
      return runtime->ingestRegistry({AgentSession{.source = AgentSource::codex,
                                                   .sessionID = "thread-1",
                                                   .cwd = home.string(),
                                                   .projectTitle = "Roridud",
                                                   .status = "idle",
                                                   .lastActivity = 1'700'000'000,
                                                   .pendingRequestID = "",
                                                   .pendingAction = ""}})
          .front();
    };
    // Outside the measured loop, so writing the history does not count towards the time of a
    // dispatch.
    writeEarlierTurns(store, OwnerID("owner-1"), ingest(), earlierTurns);
    // Ingested again: writing a long history may take longer than a binding stays fresh.
    const SessionBinding binding = ingest();
    long expected = 0;
    for (auto _ : state) {
      // A new promise for each dispatch, since one can be fulfilled only once. The callback
      // captures it by reference, so the wait below must finish before the iteration ends and
      // destroys it.
      std::promise<void> done;
      spawn<RuntimeDispatchReceipt>(
          caller,
          runtime->dispatchAuthorized(SessionBindingSelector::binding(binding.id), "Fix the build",
                                      std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1),
                                      ProviderEffectScope::dispatch),
          [&](Outcome<RuntimeDispatchReceipt>) { done.set_value(); });
      done.get_future().wait();
      ++expected;
      // Compares running totals: the third dispatch waits until the count is at least 3. A
      // confirmation that came before this line is not lost, because the condition is tested
      // before sleeping. The receipt's own outcome is not looked at, so a failed dispatch shows
      // here, as a count that stays behind.
      std::unique_lock lock(confirmations.mutex);
      // A dispatch refused before its commit confirms nothing: say so instead of waiting for ever.
      if (!confirmations.arrived.wait_for(lock, std::chrono::seconds(60),
                                          [&] { return confirmations.count >= expected; })) {
        state.SkipWithError("a dispatch was refused before its commit");
        break;
      }
    }
    // The quit order: nothing new, the last failed starts committed, and the runtime gone before its store.
    runtime->stopAdmitting();
    // An empty job run to its end on a serial queue: when it returns, the jobs queued before it
    // have finished. The transitions they left behind can then be drained.
    tasks.sync([] {});
    runtime->drainTransitions();
    // reset() gives up this function's reference alone, and work still under way may hold another.
    // The weak pointer tells when the last one is gone, without keeping the runtime alive itself.
    const std::weak_ptr<ConversationRuntime> ending = runtime;
    runtime.reset();
    while (!ending.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Once more after the runtime's end, so that jobs it had already queued here finish while the
    // store and the other queues still exist.
    tasks.sync([] {});
  }
  // After the inner scope, when the store has been destroyed and no longer uses its files.
  std::filesystem::remove_all(home);
}

void BM_DurableDispatchOnTmpfs(benchmark::State& state) { durableDispatch(state, "/dev/shm"); }
void BM_DurableDispatchOnDisk(benchmark::State& state) {
  // The folder follows TMPDIR and its like, or else is /tmp, so this measures a disk only where
  // that path is on one.
  durableDispatch(state, std::filesystem::temp_directory_path());
}

void BM_DurableDispatchAfterEarlierTurns(benchmark::State& state) {
  // The argument given at registration is the number of earlier turns. On tmpfs, so that the time
  // of a disk does not hide a growth with the history.
  durableDispatch(state, "/dev/shm", state.range(0));
}

void BM_StartGateUncontended(benchmark::State& state) {
  ConversationRuntimeStartGate gate;
  SerialQueue queue("bench.gate");
  for (auto _ : state) {
    std::promise<void> done;
    spawn<ConversationRuntimeStartGate::Lease>(queue, gate.acquire(),
                                               [&](Outcome<ConversationRuntimeStartGate::Lease> lease) {
                                                 // Released before the promise is fulfilled, so the
                                                 // next iteration finds the gate free. The other way
                                                 // round, the next acquire could meet a lease still
                                                 // held.
                                                 gate.release(std::move(lease).value());
                                                 done.set_value();
                                               });
    done.get_future().wait();
  }
}

// The baseline of the gate: the same hop onto the queue and back without it.
void BM_QueueHopBaseline(benchmark::State& state) {
  // The promise, the future and the wait are the same as in the gate's benchmark, so their cost is
  // in both figures and drops out of the comparison.
  SerialQueue queue("bench.hop");
  for (auto _ : state) {
    std::promise<void> done;
    queue.post([&] { done.set_value(); });
    done.get_future().wait();
  }
}

}  // namespace

// A fixed number of iterations, because each dispatch adds records to the store: a number chosen
// by the library could leave stores of different sizes behind the figures. Each repetition calls
// the function again and starts with a new store.
BENCHMARK(BM_DurableDispatchOnTmpfs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DurableDispatchOnDisk)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
// 200 dispatches on top of each history, so the store grows by the same number of dispatches in
// all three cases and the history is what differs. The history is written anew for each
// repetition.
BENCHMARK(BM_DurableDispatchAfterEarlierTurns)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
// No fixed number here: an iteration leaves nothing behind in a store, so the library may run as
// many as it needs for a steady figure.
BENCHMARK(BM_StartGateUncontended)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueHopBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
