// The Claude provider's own share of a dispatch, against the real Claude Code (offline: the loopback model double
// and the refusing proxy), beside the program's own start:
//  - ours: from the dispatch call to the input record written whole to the child, and the part of it up to the
//    launched child proven to lead its own group (posix_spawn returns once the program's image is executed);
//  - ours: from the init record reaching the transport to the dispatch acknowledged;
//  - the program's: from its input written to its init record (Claude Code starting), the baseline that dwarfs
//    both, and from that record to the model's answer beginning to stream back (its first stream event: its request
//    reached the loopback double, which answers at once).
// Each iteration creates a session and dispatches one prompt to it; manual time is the whole dispatch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "agents/model/AgentEventKind.hpp"
#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/model/ProviderRequests.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "base/async/SerialQueue.hpp"
#include "providers/claude/ClaudeCLIStreamTransport.hpp"
#include "providers/claude/ClaudeStreamProvider.hpp"
#include "support/ModelDouble.hpp"
#include "support/ScopedEnvironment.hpp"

namespace {

using namespace roridud;
using Clock = std::chrono::steady_clock;

// Passes everything to the real transport and notes when the first record of the current launch arrived.
class FirstRecordClock final : public ClaudeStreamTransport {
 public:
  explicit FirstRecordClock(std::shared_ptr<ClaudeCLIStreamTransport> inner) : inner_(std::move(inner)) {}

  const std::string& executable() const override { return inner_->executable(); }
  Task<ClaudeStreamHandle> start(ClaudeStreamInvocation invocation,
                                 std::optional<ProviderDispatchProcessIdentity> dispatchIdentity, RecordSink onRecord,
                                 TerminationSink onTermination, CancellationToken cancellation) override {
    // Slots of this launch's own: the previous launch may still be printing.
    auto slot = std::make_shared<std::atomic<Clock::time_point>>();
    auto answer = std::make_shared<std::atomic<Clock::time_point>>();
    firstRecord = slot;
    firstStreamEvent = answer;
    auto noted = [slot, answer, onRecord](const JSONValue& record) {
      const Clock::time_point now = Clock::now();
      Clock::time_point expected{};
      (void)slot->compare_exchange_strong(expected, now);
      if (record.value().is_object() && record.value().value("type", "") == "stream_event") {
        expected = {};
        (void)answer->compare_exchange_strong(expected, now);
      }
      onRecord(record);
    };
    return inner_->start(std::move(invocation), dispatchIdentity, std::move(noted), std::move(onTermination),
                         std::move(cancellation));
  }
  Task<void> interrupt(ClaudeStreamHandle handle) override { return inner_->interrupt(std::move(handle)); }
  bool retireDispatchProcess(const ProviderDispatchProcessIdentity& identity) override {
    return inner_->retireDispatchProcess(identity);
  }
  void releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity) override {
    inner_->releaseDispatchProcess(identity);
  }
  void shutdown() override { inner_->shutdown(); }

  // The first record's and the first stream event's arrival in the latest launch; set before that launch starts.
  std::shared_ptr<std::atomic<Clock::time_point>> firstRecord;
  std::shared_ptr<std::atomic<Clock::time_point>> firstStreamEvent;

 private:
  std::shared_ptr<ClaudeCLIStreamTransport> inner_;
};

struct Timed {
  Clock::time_point called;
  Clock::time_point acknowledged;
  bool failed = false;
};

Task<void> timedDispatch(std::shared_ptr<ClaudeStreamProvider> provider, ProviderDispatchRequest request,
                         std::shared_ptr<std::promise<Timed>> done, std::shared_ptr<std::promise<void>> ended) {
  Timed timed;
  timed.called = Clock::now();
  auto onEvent = [ended](const ProviderEventEnvelope& event) {
    if (event.kind == AgentEventKind::completed || event.kind == AgentEventKind::failed) ended->set_value();
  };
  try {
    (void)co_await provider->dispatch(std::move(request), onEvent);
  } catch (...) {
    timed.failed = true;
  }
  timed.acknowledged = Clock::now();
  done->set_value(timed);
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

void BM_ClaudeDispatchAgainstClaudeCode(benchmark::State& state) {
  testing::TemporaryHome home;
  testing::TemporaryDirectory project;
  testing::TemporaryDirectory doubles;
  testing::ScopedEnvironment environment;
  std::filesystem::create_directories(home.path() / ".local" / "bin");
  std::filesystem::create_symlink(RORIDUD_CLAUDE_CODE, home.path() / ".local" / "bin" / "claude");
  testing::ModelDouble model(RORIDUD_MODEL_DOUBLE, doubles.path(), "messages",
                             R"([{"text": "Done.\nRORIDUD_VOICE_SUMMARY: Did the work and checked it."}])");
  testing::ModelDouble proxy(RORIDUD_MODEL_DOUBLE, doubles.path(), "proxy");
  testing::pointClaudeCodeAt(environment, model, proxy);

  std::atomic<Clock::time_point> inputWritten{};
  ClaudeCLIStreamTransport::Configuration configuration;
  configuration.executable = ClaudeCLIStreamTransport::defaultExecutable();
  configuration.inputWrittenObserver = [&inputWritten] { inputWritten.store(Clock::now()); };
  std::atomic<Clock::time_point> launched{};
  configuration.processLaunchObserver = [&launched](pid_t, const std::string&) { launched.store(Clock::now()); };
  auto timing = std::make_shared<FirstRecordClock>(ClaudeCLIStreamTransport::make(std::move(configuration)));
  auto provider = ClaudeStreamProvider::make("device-1", timing, nullptr);
  SerialQueue queue("bench.claude");

  double toInputWritten = 0;
  double toLaunched = 0;
  double initToAcknowledged = 0;
  double programStart = 0;
  double initToAnswer = 0;
  int run = 0;
  for (auto _ : state) {
    auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
    authorization->bind(ProviderEffectScope::createThenDispatch);
    SessionProfile profile;
    profile.deviceID = "device-1";
    std::promise<ProviderSessionDescriptor> createdPromise;
    spawn<ProviderSessionDescriptor>(
        queue, provider->create({.projectID = "p", .projectTitle = "P", .devicePath = project.path().string()}, profile,
                                authorization),
        [&createdPromise](Outcome<ProviderSessionDescriptor> outcome) {
          createdPromise.set_value(std::move(outcome).value());
        });
    const ProviderSessionDescriptor created = createdPromise.get_future().get();

    ProviderDispatchRequest request;
    request.binding.id = SessionBindingID("claude", created.providerSessionID, "device-1");
    request.binding.providerID = "claude";
    request.binding.providerSessionID = created.providerSessionID;
    request.binding.cwd = project.path().string();
    request.runID = AgentRunID("run-" + std::to_string(++run));
    request.operationID = AgentOperationID("op-" + std::to_string(run));
    request.prompt = "Do the work.";
    request.authorization = authorization;
    auto done = std::make_shared<std::promise<Timed>>();
    auto finished = done->get_future();
    auto ended = std::make_shared<std::promise<void>>();
    auto runEnded = ended->get_future();
    spawn(queue, timedDispatch(provider, std::move(request), done, ended));
    const Timed timed = finished.get();
    if (timed.failed) {
      state.SkipWithError("the dispatch failed");
      break;
    }
    const Clock::time_point firstRecord = timing->firstRecord->load();
    toInputWritten += milliseconds(inputWritten.load() - timed.called);
    toLaunched += milliseconds(launched.load() - timed.called);
    initToAcknowledged += milliseconds(timed.acknowledged - firstRecord);
    programStart += milliseconds(firstRecord - inputWritten.load());
    state.SetIterationTime(std::chrono::duration<double>(timed.acknowledged - timed.called).count());
    // The next dispatch starts once this run has answered, beside no other child.
    runEnded.wait();
    const Clock::time_point answered = timing->firstStreamEvent->load();
    if (answered == Clock::time_point{}) {
      state.SkipWithError("the run printed no stream event");
      break;
    }
    initToAnswer += milliseconds(answered - firstRecord);
  }
  state.counters["ours_dispatch_to_input_written_ms"] =
      benchmark::Counter(toInputWritten, benchmark::Counter::kAvgIterations);
  state.counters["of_which_spawn_and_containment_ms"] =
      benchmark::Counter(toLaunched, benchmark::Counter::kAvgIterations);
  state.counters["ours_init_to_acknowledged_ms"] =
      benchmark::Counter(initToAcknowledged, benchmark::Counter::kAvgIterations);
  state.counters["program_input_to_init_ms"] = benchmark::Counter(programStart, benchmark::Counter::kAvgIterations);
  state.counters["program_init_to_model_answer_ms"] =
      benchmark::Counter(initToAnswer, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ClaudeDispatchAgainstClaudeCode)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
