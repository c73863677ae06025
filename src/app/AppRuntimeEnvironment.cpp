#include "app/AppRuntimeEnvironment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

// The Claude provider before any Qt header, whose "emit" keyword is a macro that would empty its member's name.
#include "providers/claude/ClaudeCLIStreamTransport.hpp"
#include "providers/claude/ClaudeStreamProvider.hpp"
// clang-format off
#include "agentvoice/AgentEventSpeech.hpp"
#include "base/async/Executor.hpp"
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
                                                             const std::optional<std::filesystem::path>& agentsFolder) {
  if (auto usual = CodexAppServerProgram::locate(home.string(), std::nullopt)) return *usual;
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
      identity_(d.identity),
      log_(d.log ? d.log : [](std::string_view line) { Log::write(std::string(line)); }),
      codexProgram_(std::move(codexProgram)),
      claudeProgram_(std::move(claudeProgram)),
      registry_(d.home / std::string(sessionsDocument), AgentSessionRegistry::defaultMaximumBytes),
      contextHub_(std::move(d.contextHub)),
      makeIsland_(std::move(d.makeIsland)) {
  const std::string deviceID = identity_.deviceID;
  // Both providers fence their replies with the registry the runtime registers each reply's interaction in.
  auto fence = [](const ProviderApprovalRequest& request, ProviderEffectKind effect) {
    ProviderInteractionEffectFenceRegistry::shared().enter(request, effect);
  };
  auto codex = CodexAppServerProvider::make(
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
  conversation_ = ConversationRuntime::make(ConversationRuntime::Configuration{
      .identity = identity_,
      .store = &d.store,
      .codexProvider = std::move(codex),
      .claudeProvider = std::move(claude),
      .maximumBindingAge = SessionFabric::defaultMaximumBindingAge,
      .directoryValidator = &SessionFabric::isExistingDirectory,
      .outputQueue = &d.main,
      .taskExecutor = &supervisorTasks_,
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
      // No tasks menu shows the lines yet; they are kept for it.
      [] {}, &pendingInteractions_});
}

std::unique_ptr<AppRuntimeEnvironment> AppRuntimeEnvironment::make(Dependencies dependencies) {
  std::filesystem::path codex = codexExecutable(dependencies.home, dependencies.agentsFolder);
  std::filesystem::path claude = claudeExecutable(dependencies.home, dependencies.agentsFolder);
  return std::unique_ptr<AppRuntimeEnvironment>(
      new AppRuntimeEnvironment(std::move(dependencies), std::move(codex), std::move(claude)));
}

std::vector<RuntimeOutput> AppRuntimeEnvironment::launch() {
  // Outputs arrive on main; one still queued there when the environment goes finds nothing.
  speechObserver_ = conversation_->observeOutputs([weak = weakFactory_.weakPtr()](const RuntimeOutput& output) {
    if (AppRuntimeEnvironment* self = weak.get()) self->outputSpeech_->handleRuntimeOutput(output);
  });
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
  return recovered;
}

AppRuntimeEnvironment::~AppRuntimeEnvironment() {
  weakFactory_.invalidateWeakPtrs();
  if (islandCoordinator_) islandCoordinator_->stop();
  islandCoordinator_.reset();
  if (speechObserver_) conversation_->removeOutputObserver(*speechObserver_);
  island_.reset();
  // A supervisor task under way hands its transition to the runtime while it is still here.
  supervisorTasks_.sync([] {});
}

}  // namespace roridud
