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
#include "runtime/conversation/ConversationRuntime.hpp"
#include "runtime_supervision/SupervisorHarness.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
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
  // Waits, with a generous bound, until `count` outputs arrived; returns them.
  std::vector<RuntimeOutput> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RuntimeOutput> seen_;
};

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
        .maximumPendingProgressRuns = 64});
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

  template <class T>
  std::vector<T> all() {
    return store.list<T>(owner, 10'000, 0);
  }

  std::filesystem::path home;
  testing::FixedKeyProvider keys;
  SecureLocalStore store;
  OwnerID owner{"owner-1"};
  std::shared_ptr<ScriptedProvider> codex = std::make_shared<ScriptedProvider>("codex");
  std::shared_ptr<ScriptedProvider> claude = std::make_shared<ScriptedProvider>("claude");
  SpeechLanguagePolicy languages{[](std::string_view) { return std::optional<std::string>(); }};
  std::atomic<int> ticks{0};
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
