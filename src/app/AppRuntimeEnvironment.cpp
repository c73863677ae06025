#include "app/AppRuntimeEnvironment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

// The Claude provider before any Qt header, whose "emit" keyword is a macro that would empty its member's name.
#include "providers/claude/ClaudeCLIStreamTransport.hpp"
#include "providers/claude/ClaudeStreamProvider.hpp"
// clang-format off
#include "agentvoice/AgentEventSpeech.hpp"
#include "base/async/Executor.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/Task.hpp"
#include "context/ContextHub.hpp"
#include "foundation/Log.hpp"
#include "island/runtime/AgentIslandRuntimeCoordinator.hpp"
#include "island/runtime/ConversationRuntimeIslandAdapter.hpp"
#include "island/view/AgentIslandController.hpp"
// clang-format on
#include "providers/codex/CodexAppServerProcessTransport.hpp"
#include "providers/codex/CodexAppServerProgram.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"
#include "runtime/conversation/ProviderInteractionEffectFenceRegistry.hpp"

namespace roridud {
namespace {

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// "1.10.2" as {1, 10, 2}; nothing for anything but dot-separated decimal numbers.
std::optional<std::vector<unsigned long>> versionNumbers(std::string_view version) {
  std::vector<unsigned long> numbers;
  while (true) {
    const std::size_t dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    numbers.push_back(std::stoul(std::string(part)));
    if (dot == std::string_view::npos) return numbers;
    version.remove_prefix(dot + 1);
  }
}

// The "<command>-<version>" folder of the agents folder with the highest version that holds an executable command.
std::optional<std::filesystem::path> pinnedProgram(const std::optional<std::filesystem::path>& folder,
                                                   std::string_view command) {
  if (!folder) return std::nullopt;
  std::error_code error;
  std::optional<std::pair<std::vector<unsigned long>, std::filesystem::path>> newest;
  const std::string prefix = std::string(command) + "-";
  for (std::filesystem::directory_iterator entry(*folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // A half-finished install ("<folder>.partial.<pid>") has no version of this form.
    const auto version = versionNumbers(std::string_view(name).substr(prefix.size()));
    if (!version) continue;
    const std::filesystem::path program = entry->path() / "node_modules" / ".bin" / std::string(command);
    if (isExecutableFile(program) && (!newest || newest->first < *version)) newest.emplace(*version, program);
  }
  if (!newest) return std::nullopt;
  return newest->second;
}

// The runtime's reads for the speech of its outputs, straight through.
class ConversationRuntimeReader final : public ConversationRuntimeReading {
 public:
  explicit ConversationRuntimeReader(std::shared_ptr<ConversationRuntime> runtime) : runtime_(std::move(runtime)) {}
  [[nodiscard]] PendingInteractionRecord pendingInteraction(
      const StableRuntimeID<ProviderInteractionIDScope>& id) const override {
    return runtime_->pendingInteraction(id);
  }
  [[nodiscard]] bool isVoiceApprovable(const StableRuntimeID<ProviderInteractionIDScope>& id) const override {
    try {
      return runtime_->isVoiceApprovable(id);
    } catch (...) {
      return false;
    }
  }
  [[nodiscard]] SpeechDeliveryRecord speechDelivery(const StableRuntimeID<SpeechDeliveryIDScope>& id) const override {
    return runtime_->speechDelivery(id);
  }

 private:
  std::shared_ptr<ConversationRuntime> runtime_;
};

// The run supervisor's dispatch, deadline and interrupt tasks, for every runtime of the process. Never destroyed:
// see the class comment.
SerialQueue& supervisorTasks() {
  static SerialQueue* const queue = new SerialQueue("com.internal.roridud.conversation-runtime.tasks");
  return *queue;
}

}  // namespace

std::filesystem::path AppRuntimeEnvironment::defaultAgentsFolder() {
  if (const char* folder = std::getenv("RORIDUD_AGENTS_DIR"); folder != nullptr && *folder != '\0') return folder;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
    return std::filesystem::path(cache) / "roridud" / "agents";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / ".cache" / "roridud" / "agents";
}

std::filesystem::path AppRuntimeEnvironment::codexExecutable(const std::filesystem::path& home,
                                                             const std::optional<std::filesystem::path>& agentsFolder,
                                                             const std::optional<std::string>& configuredPath) {
  if (auto usual = CodexAppServerProgram::locate(home.string(), configuredPath)) return *usual;
  if (auto pinned = pinnedProgram(agentsFolder, "codex")) return *pinned;
  return CodexAppServerProgram::candidates(home.string(), std::nullopt).front();
}

std::filesystem::path AppRuntimeEnvironment::claudeExecutable(const std::filesystem::path& home,
                                                              const std::optional<std::filesystem::path>& agentsFolder) {
  const std::filesystem::path usual = home / ".local" / "bin" / "claude";
  if (isExecutableFile(usual)) return usual;
  if (auto pinned = pinnedProgram(agentsFolder, "claude")) return *pinned;
  return usual;
}

AppRuntimeEnvironment::AppRuntimeEnvironment(Dependencies d, std::filesystem::path codexProgram,
                                             std::filesystem::path claudeProgram)
    : main_(d.main),
      clock_(d.clock),
      identity_(d.identity),
      log_(d.log ? d.log : [](std::string_view line) { Log::write(std::string(line)); }),
      codexProgram_(std::move(codexProgram)),
      claudeProgram_(std::move(claudeProgram)),
      registry_(d.home / std::string(sessionsDocument), AgentSessionRegistry::defaultMaximumBytes),
      contextHub_(std::move(d.contextHub)),
      whenSpeechRouteKnown_(std::move(d.whenSpeechRouteKnown)),
      makeIsland_(std::move(d.makeIsland)) {
  const std::string deviceID = identity_.deviceID;
  // Both providers fence their replies with the registry the runtime registers each reply's interaction in.
  auto fence = [](const ProviderApprovalRequest& request, ProviderEffectKind effect) {
    ProviderInteractionEffectFenceRegistry::shared().enter(request, effect);
  };
  std::shared_ptr<CodexAppServerProvider> codex = CodexAppServerProvider::make(
      deviceID,
      CodexAppServerProcessTransport::make(codexProgram_.string(), CodexAppServerProgram::arguments(),
                                           CodexAppServerProgram::requestTimeoutSeconds),
      CodexAppServerProgram::initializationTimeoutSeconds, CodexAppServerProgram::nativeResolutionTimeoutSeconds, {},
      fence);
  ClaudeCLIStreamTransport::Configuration claudeTransport;
  claudeTransport.executable = claudeProgram_.string();
  // The policy outlives the environment (a dependency); the provider only borrows it.
  auto claude = ClaudeStreamProvider::make(deviceID, ClaudeCLIStreamTransport::make(std::move(claudeTransport)),
                                           std::shared_ptr<const SpeechLanguagePolicy>(&d.languages,
                                                                                      [](const SpeechLanguagePolicy*) {}));
  codex_ = codex;
  conversation_ = ConversationRuntime::make(ConversationRuntime::Configuration{
      .identity = identity_,
      .store = &d.store,
      .codexProvider = std::move(codex),
      .claudeProvider = std::move(claude),
      .maximumBindingAge = SessionFabric::defaultMaximumBindingAge,
      .directoryValidator = &SessionFabric::isExistingDirectory,
      .outputQueue = &d.main,
      .taskExecutor = &supervisorTasks(),
      .clock = &d.clock,
      .now = {},
      .languages = &d.languages,
      .maximumPendingTransitions = 64,
      .maximumPendingProgressRuns = 64,
      .fence = &ProviderInteractionEffectFenceRegistry::shared()});
  reading_ = std::make_unique<ConversationRuntimeReader>(conversation_);
  outputSpeech_ = std::make_unique<RuntimeOutputSpeech>(RuntimeOutputSpeech::Dependencies{
      d.speech, d.languages, d.clock, [this]() -> ConversationRuntimeReading* { return reading_.get(); },
      std::move(d.currentState), std::move(d.setState),
      [taskLinesChanged = std::move(d.taskLinesChanged)] {
        if (taskLinesChanged) taskLinesChanged();
      },
      &pendingInteractions_});
}

std::unique_ptr<AppRuntimeEnvironment> AppRuntimeEnvironment::make(Dependencies dependencies) {
  std::filesystem::path codex = codexExecutable(dependencies.home, dependencies.agentsFolder, dependencies.codexPath);
  std::filesystem::path claude = claudeExecutable(dependencies.home, dependencies.agentsFolder);
  return std::unique_ptr<AppRuntimeEnvironment>(
      new AppRuntimeEnvironment(std::move(dependencies), std::move(codex), std::move(claude)));
}

std::vector<RuntimeOutput> AppRuntimeEnvironment::launch() {
  // Outputs arrive on main; one still queued there when the environment goes finds nothing. What the recovery
  // says at a start is heard only once the speech output's route is known: the sound server's first answer can
  // come after the store opened (seconds later beside a busy processor), and an announcement that found no route
  // yet was settled unheard, so that such a start said nothing at all.
  if (whenSpeechRouteKnown_) heldSpeech_.emplace();
  speechObserver_ = conversation_->observeOutputs([weak = weakFactory_.weakPtr()](const RuntimeOutput& output) {
    AppRuntimeEnvironment* self = weak.get();
    if (self == nullptr) return;
    if (self->heldSpeech_) {
      self->heldSpeech_->push_back(output);
      return;
    }
    self->outputSpeech_->handleRuntimeOutput(output);
  });
  if (whenSpeechRouteKnown_) {
    whenSpeechRouteKnown_([weak = weakFactory_.weakPtr()] {
      if (AppRuntimeEnvironment* self = weak.get()) self->releaseHeldSpeech();
    });
  }
  if (makeIsland_) {
    island_ = makeIsland_();
    if (island_) {
      islandCoordinator_ = std::make_unique<AgentIslandRuntimeCoordinator>(
          std::make_shared<ConversationRuntimeIslandAdapter>(conversation_), *island_, main_,
          AgentIslandRuntimeCoordinator::Dependencies{{}, log_});
    }
  }
  std::vector<RuntimeOutput> recovered = conversation_->recover();
  if (!recovered.empty()) {
    log_("本地 Agent runtime 已结算上次未完成的工作（" + std::to_string(recovered.size()) + " 项）");
  }
  prepareListedAgents();
  return recovered;
}

void AppRuntimeEnvironment::releaseHeldSpeech() {
  if (!heldSpeech_) return;
  const std::vector<RuntimeOutput> held = std::move(*heldSpeech_);
  heldSpeech_.reset();
  if (!held.empty()) {
    log_("声音输出路由已确定；播报此前到达的 " + std::to_string(held.size()) + " 条 Agent 输出");
  }
  for (const RuntimeOutput& output : held) outputSpeech_->handleRuntimeOutput(output);
}

// Codex's app server is one long-lived child whose start and handshake took a first Send 0.65 to 2.7 s: when a
// session of it is listed, it is started now, off main, and the first dispatch's health check finds it ready.
// Claude Code runs one process per task, started only by a Send: a child started for a review would already have
// run the user's session-start hooks, which it runs before it reads its task, even for a review then cancelled.
// A quit while the handshake is under way lets it settle at its deadline on a queue that lives as long as the
// process, holding the provider until then.
void AppRuntimeEnvironment::prepareListedAgents() {
  std::vector<AgentSession> sessions;
  try {
    sessions = registry_.loadValidated(AgentSessionRegistry::defaultMaximumAgeSeconds, clock_.wallNow());
  } catch (const std::exception&) {
    return;  // an unreadable document lists nothing to start; the first Send starts what it needs
  }
  if (std::none_of(sessions.begin(), sessions.end(),
                   [](const AgentSession& session) { return session.source == AgentSource::codex; })) {
    return;
  }
  static SerialQueue* const queue = new SerialQueue("com.internal.roridud.agent-prestart");
  // The process's log, not the composition's: the answer may come after the composition is gone. One try: a Send
  // joins a handshake under way, so a second try under way could only shorten the Send's own deadline; a Send
  // after a missed start starts the app server itself, as it always did.
  // The provider goes into the task's own frame: the task starts on the queue only later, and the composition
  // (which owns `codex_`) may be gone by then.
  auto healthOf = [](std::shared_ptr<SessionProvider> provider) -> Task<SessionProviderHealth> {
    co_return co_await provider->health();
  };
  spawn<SessionProviderHealth>(*queue, healthOf(codex_), [](Outcome<SessionProviderHealth> outcome) {
    const bool ready =
        outcome.hasValue() && std::move(outcome).value().state == SessionProviderHealthState::healthy;
    Log::write(ready ? std::string(codexReadyLine) : std::string("Codex app server 预先启动未成功；首个任务时再启动"));
  });
}

AppRuntimeEnvironment::~AppRuntimeEnvironment() {
  weakFactory_.invalidateWeakPtrs();
  if (islandCoordinator_) islandCoordinator_->stop();
  islandCoordinator_.reset();
  if (speechObserver_) conversation_->removeOutputObserver(*speechObserver_);
  island_.reset();
  conversation_->stopAdmitting();
  conversation_->closeProviders();
  // A provider's failed wait resumes on the supervisor's queue, whose settlement goes through the callback queue
  // to the runtime's state queue, where it may start an interrupt or a retirement back on the supervisor's queue:
  // a few rounds settle what the ended children left.
  for (int round = 0; round < 4; ++round) {
    supervisorTasks().sync([] {});
    conversation_->drainTransitions();
  }
  conversation_->close();
  outputSpeech_.reset();
  reading_.reset();
  // A review's dispatch may still hold the runtime on its own queue for a moment; it finds it closed.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (conversation_.use_count() > 1 && std::chrono::steady_clock::now() < bound) {
    supervisorTasks().sync([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace roridud
