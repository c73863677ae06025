#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sessions/AgentSessionRegistry.hpp"
#include "agentvoice/ConversationRuntimeReading.hpp"
#include "agentvoice/RuntimeOutputSpeech.hpp"
#include "base/Uuid.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/WeakPtr.hpp"
#include "foundation/RuntimeIdentity.hpp"
#include "runtime/output/RuntimeOutput.hpp"
#include "shell/AppState.hpp"

namespace roridud {

class AgentEventSpeech;
class AgentIslandController;
class AgentIslandRuntimeCoordinator;
class Clock;
class ContextHub;
class ConversationRuntime;
class Executor;
class SecureLocalStore;
class SessionProvider;
class SpeechLanguagePolicy;

// The local agent runtime as this program composes it, once the owner's identity and encrypted store are open:
// the Codex and Claude Code providers (their replies fenced by the one process-wide interaction effect fence),
// the sessions document, the conversation runtime with its fabric and run supervision, the context hub the
// composition already built, the Agent Island and its runtime coordinator, and the speech of the runtime's
// outputs. Prompt review and spoken replies read the one table of waiting interactions kept here.
//
// Threading: made, launched and destroyed on the main executor, where the runtime's outputs arrive; the runtime
// serializes its own state on its queues and runs its supervisor's tasks on a queue that is never destroyed: a
// provider's late answer (an agent accepting its prompt after the quit began) always has a live queue to be
// posted to, and finds what it would reach gone or closed.
//
// Quitting (the destructor) goes in this order, each step finished before the next: the runtime stops admitting
// work; every provider's children are ended with their process groups and their ends reported; the supervisor's
// tasks and the runtime's transitions are drained, so that what those ends settled is recorded; the runtime is
// closed, after which it touches the store no more, even if a task still holds it. Only then may the owner close
// the store.
class AppRuntimeEnvironment {
 public:
  // The waiting interactions of each binding identifier.
  using PendingInteractions = std::map<std::string, std::set<std::string>>;

  struct Dependencies {
    Executor& main;
    Clock& clock;
    // Must outlive the environment.
    const SpeechLanguagePolicy& languages;
    RuntimeIdentity identity;
    SecureLocalStore& store;
    std::shared_ptr<ContextHub> contextHub;
    // Where spoken runtime outputs go; must outlive the environment.
    AgentEventSpeech& speech;
    std::function<AppState()> currentState;
    std::function<void(AppState, std::string detail)> setState;
    // The island over the desktop; absent where nothing can be shown (tests without a display).
    std::function<std::unique_ptr<AgentIslandController>()> makeIsland;
    std::function<void(std::string_view)> log;
    // The user's home folder, where the sessions document and the programs' usual places are.
    std::filesystem::path home;
    // The folder scripts/install-agents installs the pinned agents into; absent: not looked in.
    std::optional<std::filesystem::path> agentsFolder;
    // The configuration's "codex_path", looked at first when it is absolute.
    std::optional<std::string> codexPath;
    // Runs its argument on main once the speech output's route is first known; absent: it is known already.
    std::function<void(std::function<void()>)> whenSpeechRouteKnown = {};
    // Told on main after the task lines changed (`outputSpeech().taskMenuLines()`); absent: nobody shows them.
    std::function<void()> taskLinesChanged = {};
  };

  static constexpr std::string_view sessionsDocument = ".local/state/agent-voice/sessions.json";
  static constexpr std::string_view failureLine = "本地 Agent runtime 初始化失败；核心听写与加密恢复保持可用";

  // Throws the error of the first step that cannot be degraded (a provider under another identifier, the store's
  // prune of old create attempts); nothing of it survives then.
  [[nodiscard]] static std::unique_ptr<AppRuntimeEnvironment> make(Dependencies dependencies);
  ~AppRuntimeEnvironment();
  AppRuntimeEnvironment(const AppRuntimeEnvironment&) = delete;
  AppRuntimeEnvironment& operator=(const AppRuntimeEnvironment&) = delete;

  // Starts hearing the runtime (island and speech), then settles what a previous process left unfinished, before
  // anything can be dispatched. Returns what the recovery emitted. Throws the recovery's error. Then starts, in
  // the background, the agents of the sessions the sessions document lists, so that a first Send finds them
  // ready.
  std::vector<RuntimeOutput> launch();

  static constexpr std::string_view codexReadyLine = "Codex app server 已预先启动，首个任务无需等待启动";

  // Where the two coding agents are run from: the first executable of their usual places (for Codex the
  // configured absolute path first), then the newest pinned version in the agents folder; the first usual place
  // when none is (the provider then reports itself unavailable).
  [[nodiscard]] static std::filesystem::path codexExecutable(const std::filesystem::path& home,
                                                             const std::optional<std::filesystem::path>& agentsFolder,
                                                             const std::optional<std::string>& configuredPath = {});
  [[nodiscard]] static std::filesystem::path claudeExecutable(const std::filesystem::path& home,
                                                              const std::optional<std::filesystem::path>& agentsFolder);
  // scripts/install-agents' folder: RORIDUD_AGENTS_DIR, else the user's cache.
  [[nodiscard]] static std::filesystem::path defaultAgentsFolder();

  [[nodiscard]] const RuntimeIdentity& identity() const { return identity_; }
  [[nodiscard]] const std::shared_ptr<ConversationRuntime>& conversation() const { return conversation_; }
  [[nodiscard]] ConversationRuntimeReading& runtimeReading() { return *reading_; }
  [[nodiscard]] AgentSessionRegistry& sessionRegistry() { return registry_; }
  [[nodiscard]] const std::shared_ptr<ContextHub>& contextHub() const { return contextHub_; }
  // Null without a display.
  [[nodiscard]] AgentIslandController* island() { return island_.get(); }
  [[nodiscard]] RuntimeOutputSpeech& outputSpeech() { return *outputSpeech_; }
  [[nodiscard]] PendingInteractions& pendingInteractions() { return pendingInteractions_; }
  [[nodiscard]] const std::filesystem::path& codexProgram() const { return codexProgram_; }
  [[nodiscard]] const std::filesystem::path& claudeProgram() const { return claudeProgram_; }

 private:
  AppRuntimeEnvironment(Dependencies dependencies, std::filesystem::path codexProgram,
                        std::filesystem::path claudeProgram);

  void prepareListedAgents();
  void releaseHeldSpeech();

  Executor& main_;
  Clock& clock_;
  const RuntimeIdentity identity_;
  const std::function<void(std::string_view)> log_;
  const std::filesystem::path codexProgram_;
  const std::filesystem::path claudeProgram_;
  AgentSessionRegistry registry_;
  // The Codex provider the runtime owns, kept to start its app server before the first task.
  std::shared_ptr<SessionProvider> codex_;
  std::shared_ptr<ConversationRuntime> conversation_;
  std::unique_ptr<ConversationRuntimeReading> reading_;
  std::shared_ptr<ContextHub> contextHub_;
  PendingInteractions pendingInteractions_;
  std::unique_ptr<RuntimeOutputSpeech> outputSpeech_;
  std::function<void(std::function<void()>)> whenSpeechRouteKnown_;
  // The outputs that arrived before the speech output's route was known, in order; main only.
  std::optional<std::vector<RuntimeOutput>> heldSpeech_;
  std::function<std::unique_ptr<AgentIslandController>()> makeIsland_;
  std::unique_ptr<AgentIslandController> island_;
  std::unique_ptr<AgentIslandRuntimeCoordinator> islandCoordinator_;
  std::optional<Uuid> speechObserver_;
  WeakPtrFactory<AppRuntimeEnvironment> weakFactory_{this};
};

}  // namespace roridud
