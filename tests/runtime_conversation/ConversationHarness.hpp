#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/AgentRunRecord.hpp"
#include "foundation/AgentTaskRecord.hpp"
#include "foundation/DurableAgentEvent.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "foundation/SessionBindingRecord.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/VoiceConversationRecord.hpp"
#include "foundation/VoiceTurnRecord.hpp"
#include "agents/model/SessionProviderError.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"
#include "runtime/conversation/ProviderInteractionEffectFenceRegistry.hpp"
#include "runtime_supervision/SupervisorHarness.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
#include "support/Eventually.hpp"
#include "support/RunTask.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::conversation_test {

using supervision_test::ScriptedDispatch;
using supervision_test::ScriptedProvider;

// Every output the runtime told its observer, in order. Threading: `mutex_` guards the list.
class OutputLog {
 public:
  ConversationRuntime::Observer observer() {
    return [this](const RuntimeOutput& output) {
      std::lock_guard guard(mutex_);
      seen_.push_back(output);
      changed_.notify_all();
    };
  }
  // Waits, within the process budget, until `count` outputs arrived; returns them.
  std::vector<RuntimeOutput> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, testing::processBudget, [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::vector<RuntimeOutput> all() {
    std::lock_guard guard(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RuntimeOutput> seen_;
};

// The scripted provider, replying as a real one does: the reply passes the effect fence (which enters the effect)
// before it is sent, unless told to refuse before that boundary.
class FencedProvider : public ScriptedProvider {
 public:
  FencedProvider(std::string id, ProviderInteractionEffectFenceRegistry& fence)
      : ScriptedProvider(std::move(id)), fence_(fence) {}
  Task<void> answer(ProviderApprovalRequest request, std::string turn) override {
    passFence(request, ProviderEffectKind::answer);
    co_await ScriptedProvider::answer(std::move(request), std::move(turn));
  }
  Task<void> approve(ProviderApprovalRequest request) override {
    passFence(request, ProviderEffectKind::approve);
    co_await ScriptedProvider::approve(std::move(request));
  }
  // How `create` ends: with a new session "new-thread" of `cwd`, or failing before or after its effect; `during`
  // runs first, while the provider holds the authorization.
  enum class Creation { succeeds, failsBeforeEffect, failsAfterEffect };
  Task<ProviderSessionDescriptor> create(SessionProjectReference project, SessionProfile,
                                         std::shared_ptr<ProviderEffectAuthorization> authorization) override {
    if (duringCreate) duringCreate(*authorization);
    if (creation != Creation::failsBeforeEffect) authorization->enterProviderEffect(ProviderEffectKind::create);
    if (creation != Creation::succeeds) {
      throw SessionProviderError(SessionProviderError::Case::processFailed, "The session could not be created.");
    }
    co_return ProviderSessionDescriptor{.providerID = providerID(),
                                        .providerSessionID = "new-thread",
                                        .deviceID = "laptop",
                                        .cwd = project.devicePath,
                                        .projectTitle = project.projectTitle,
                                        .lastActivity = Date::fromUnixSeconds(1'700'000'000),
                                        .providerStatus = "idle"};
  }
  Creation creation = Creation::succeeds;
  std::function<void(ProviderEffectAuthorization&)> duringCreate;
  std::atomic<bool> refuseBeforeEffect{false};
  std::atomic<int> fencePasses{0};

 private:
  void passFence(const ProviderApprovalRequest& request, ProviderEffectKind effect) {
    if (refuseBeforeEffect) {
      throw SessionProviderError(SessionProviderError::Case::dispatchRejected, "The native request is gone.");
    }
    fence_.enter(request, effect);
    ++fencePasses;
  }
  ProviderInteractionEffectFenceRegistry& fence_;
};

using testing::eventually;

// The conversation runtime over the real encrypted store in a temporary home, with scripted Codex and Claude
// providers behind the real session fabric and run supervisor, on real queues.
struct ConversationWorld {
  explicit ConversationWorld(std::filesystem::path home)
      : home(std::move(home)), store(this->home / "runtime.sqlite3", keys) {
    runtime = ConversationRuntime::make(ConversationRuntime::Configuration{
        .identity = {.ownerID = owner, .deviceID = "laptop"},
        .store = &store,
        .codexProvider = codex,
        .claudeProvider = claude,
        .maximumBindingAge = 30,
        .directoryValidator = &SessionFabric::isExistingDirectory,
        .outputQueue = &outputs,
        .taskExecutor = &tasks,
        .clock = &SystemClock::shared(),
        .now = [this] { return Date{1000 + 0.001 * ticks.fetch_add(1)}; },
        .languages = &languages,
        .maximumPendingTransitions = 64,
        .maximumPendingProgressRuns = 64,
        .fence = &fence});
    runtime->observeOutputs(log.observer());
  }
  ~ConversationWorld() {
    // Dispatches still waiting for an acknowledgement end with the test.
    // The supervisor's tasks hand their transitions to the runtime's queue: they finish before the runtime goes,
    // as they do in the application, where the runtime lives as long as the process.
    tasks.sync([] {});
    for (const auto& provider : {codex, claude}) {
      for (std::size_t index = 0; index < provider->dispatchCount(); ++index) provider->dispatchNumber(index)->accept();
    }
    tasks.sync([] {});
    // The runtime's queues post to the output queue until the runtime is gone, which a job of its own may
    // delay: it ends before the queues it posts to.
    const std::weak_ptr<ConversationRuntime> ending = runtime;
    runtime.reset();
    EXPECT_TRUE(eventually([&] { return ending.expired(); }));
    tasks.sync([] {});
    outputs.sync([] {});
  }

  AgentSession session(std::string id, AgentSource source = AgentSource::codex) const {
    return AgentSession{.source = source,
                        .sessionID = std::move(id),
                        .cwd = home.string(),
                        .projectTitle = "Roridud",
                        .status = "idle",
                        .lastActivity = 1'700'000'000,
                        .pendingRequestID = "",
                        .pendingAction = ""};
  }
  SessionBinding ingest(std::string id, AgentSource source = AgentSource::codex) {
    return runtime->ingestRegistry({session(std::move(id), source)}).front();
  }

  static std::shared_ptr<ProviderEffectAuthorization> authorization() {
    return std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  }
  Outcome<RuntimeDispatchReceipt> dispatch(const SessionBinding& binding, std::string prompt = "Fix the build",
                                           std::shared_ptr<ProviderEffectAuthorization> effect = nullptr) {
    return testing::runTask(runtime->dispatchAuthorized(SessionBindingSelector::binding(binding.id),
                                                        std::move(prompt), effect ? effect : authorization(),
                                                        ProviderEffectScope::dispatch));
  }

  // A run dispatched to a new Codex session and accepted by it; its transitions are consumed meanwhile.
  std::shared_ptr<ScriptedDispatch> acceptedRun(const std::string& session, std::string prompt = "Fix the build") {
    const std::size_t before = codex->dispatchCount();
    const Outcome<RuntimeDispatchReceipt> receipt = dispatch(ingest(session), std::move(prompt));
    EXPECT_FALSE(receipt.hasError());
    EXPECT_TRUE(eventually([&] { return codex->dispatchCount() > before; }));
    std::shared_ptr<ScriptedDispatch> run = codex->dispatchNumber(before);
    run->accept();
    return run;
  }
  // The next provider event of the run.
  ProviderEventEnvelope event(const ScriptedDispatch& run, AgentEventKind kind, std::string id,
                              std::string detail = "Working on it") {
    return ProviderEventEnvelope{.eventID = std::move(id),
                                 .bindingID = run.request.binding.id,
                                 .runID = run.request.runID,
                                 .operationID = run.request.operationID,
                                 .sourceSequence = ++sequence,
                                 .sourceCursor = std::nullopt,
                                 .kind = kind,
                                 .safeDetail = std::move(detail),
                                 .requestID = std::nullopt,
                                 .actionClass = std::nullopt,
                                 .interactionSchema = std::nullopt,
                                 .resolvedInteractionEventID = std::nullopt,
                                 .transportRetirementConfirmed = std::nullopt,
                                 .occurredAt = Date{2000 + static_cast<double>(sequence)}};
  }
  static ProviderInteractionSchema questionSchema() {
    return ProviderQuestionInteractionSchema{.questionID = "q1",
                                             .header = "Branch",
                                             .prompt = "Which branch should I use?",
                                             .options = {},
                                             .allowsOther = false,
                                             .isSecret = false};
  }
  static ProviderInteractionSchema approvalSchema() {
    return ProviderApprovalInteractionSchema{.action = ProviderApprovalAction::commandExecution,
                                             .prompt = "Run the test suite",
                                             .oneShotDecision = ProviderApprovalOneShotDecision::accept};
  }
  // A question (or approval) event of the run, with its request and schema.
  ProviderEventEnvelope interaction(const ScriptedDispatch& run, AgentEventKind kind, std::string id,
                                    std::string requestID = "request-1") {
    ProviderEventEnvelope asked = event(run, kind, std::move(id),
                                        kind == AgentEventKind::question ? "Which branch should I use?"
                                                                         : "Run the test suite");
    asked.requestID = std::move(requestID);
    asked.actionClass = kind == AgentEventKind::question ? "question" : "commandExecution";
    asked.interactionSchema = kind == AgentEventKind::question ? questionSchema() : approvalSchema();
    return asked;
  }
  std::vector<RuntimeOutput> outputsOf(const AgentRunID& runID, RuntimeOutputKind kind) {
    std::vector<RuntimeOutput> found;
    for (const RuntimeOutput& output : log.all()) {
      if (output.runID == runID && output.kind == kind) found.push_back(output);
    }
    return found;
  }

  template <class T>
  std::vector<T> all() {
    return store.list<T>(owner, 10'000, 0);
  }

  std::filesystem::path home;
  testing::FixedKeyProvider keys;
  SecureLocalStore store;
  OwnerID owner{"owner-1"};
  ProviderInteractionEffectFenceRegistry fence;
  std::shared_ptr<FencedProvider> codex = std::make_shared<FencedProvider>("codex", fence);
  std::shared_ptr<FencedProvider> claude = std::make_shared<FencedProvider>("claude", fence);
  SpeechLanguagePolicy languages{[](std::string_view) { return std::optional<std::string>(); }};
  std::atomic<int> ticks{0};
  std::int64_t sequence = 0;
  OutputLog log;
  SerialQueue outputs{"test.outputs"};
  SerialQueue tasks{"test.tasks"};
  std::shared_ptr<ConversationRuntime> runtime;
};

// A world in a fresh temporary home.
class ConversationRuntimeTest : public ::testing::Test {
 protected:
  ConversationRuntimeTest() { environment.set("HOME", home.path().string()); }

  testing::TemporaryDirectory home;
  testing::ScopedEnvironment environment;
  std::unique_ptr<ConversationWorld> world = std::make_unique<ConversationWorld>(home.path());
};

template <class E, class T>
std::optional<E> failureOf(const Outcome<T>& outcome) {
  return testing::failureOf<E>(Outcome<T>(outcome));
}

}  // namespace roridud::conversation_test
