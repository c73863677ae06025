#include "app/AppPersonalMCPSources.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/RawValueEnum.hpp"
#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/SleepFor.hpp"
#include "base/async/WhenAll.hpp"
#include "mcp/client/MCPAuthorizationProviding.hpp"
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"
#include "mcp/policy/MCPConnectionEvaluation.hpp"
#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPConnectionRecord.hpp"
#include "mcp/policy/MCPLiveCapabilityGrantRegistry.hpp"
#include "mcp/policy/MCPTransportError.hpp"
#include "mcp/source/MCPContextSearchRoute.hpp"
#include "mcp/source/MCPContextSource.hpp"
#include "mcp/source/PersonalContextSourceLoader.hpp"
#include "platform/SecretStore.hpp"

namespace roridud {

namespace {

// Without a keyring there is no token under any reference: an HTTP source then sends none.
class NoBearerTokens final : public MCPAuthorizationProviding {
 public:
  std::optional<SecretBytes> bearerToken(std::string_view) const override { return std::nullopt; }
};

std::string sourceLine(const MCPContextSource& source) {
  return "个人 MCP 上下文来源 " + source.manifest().sourceID + "（" + source.manifest().displayName + "）";
}

ContextSourceHealth unavailable(const ContextSourceHealth& answered, std::string detail) {
  return {ContextSourceHealthState::unavailable, answered.checkedAt, std::move(detail)};
}

}  // namespace

PersonalMCPHealthSummary aggregatePersonalMCPHealth(const std::vector<ContextSourceHealth>& healths, Date at) {
  PersonalMCPHealthSummary summary;
  summary.configuredCount = static_cast<int>(healths.size());
  for (const ContextSourceHealth& health : healths) {
    switch (health.state) {
      case ContextSourceHealthState::healthy:
        ++summary.healthyCount;
        break;
      case ContextSourceHealthState::degraded:
        ++summary.degradedCount;
        break;
      case ContextSourceHealthState::unavailable:
        ++summary.unavailableCount;
        break;
    }
  }
  summary.checkedAt = at;
  return summary;
}

// What the check's task shares with its owner. `mutex` guards the flags below it; a recording and a revocation
// happen under it, so that a boundary or the stop comes entirely before a recording or entirely after it (lock
// order: `mutex`, then the registry's).
struct AppPersonalMCPSources::Shared {
  std::shared_ptr<const MCPConnectionManager> manager;
  std::shared_ptr<MCPLiveCapabilityGrantRegistry> registry;
  std::vector<std::shared_ptr<MCPContextSource>> sources;
  std::function<void(std::string_view)> log;
  Clock* clock = nullptr;

  // Cancelled by the stop: every request of a check in flight (an HTTP server that never answers included)
  // ends at once instead of at its deadline.
  CancellationSource stopped;
  // The checks' queue, for the servers' notices; cleared by the stop, before the queue goes. Guards only that.
  std::mutex queueMutex;
  Executor* queue = nullptr;

  std::mutex mutex;
  std::condition_variable ended;
  // Moves at every boundary and at the stop: a check begun before it records nothing.
  std::uint64_t epoch = 0;
  // The checks' task runs from the first check to the stop, waiting between passes (`sleeping`) until the next
  // is asked for, a server says its tools changed, or the re-check interval has passed.
  bool running = false;
  bool sleeping = false;
  // Cancelled to end the wait between passes early; a fresh one for every wait.
  CancellationSource wake;
  bool again = false;
  bool stopping = false;
  // A boundary held since the last asked-for check: neither the timer nor a server's notice checks meanwhile, so
  // nothing is recorded until the boundary lifts (which asks for a check).
  bool boundary = false;
  // Given by the next check that ends with every source checked, or with nothing once the checks end without one.
  std::vector<HealthAnswer> answers;

  [[nodiscard]] bool current(std::uint64_t checked) {
    const std::lock_guard lock(mutex);
    return !stopping && epoch == checked;
  }
  // Under `mutex`: the waiting pass is to run now; the caller cancels the returned source outside the lock.
  [[nodiscard]] std::optional<CancellationSource> wakeLocked() {
    again = true;
    if (!sleeping) return std::nullopt;
    return wake;
  }
  void revokeAllLocked() {
    for (const auto& [connectionID, record] : manager->recordsByID()) registry->revoke(connectionID);
  }
  // Every stdio server's process group ends; the requests waiting on it fail at once.
  void endServers() {
    for (const auto& source : sources) {
      if (auto* stdio = dynamic_cast<MCPStdioJSONRPCTransport*>(source->transport().get())) {
        stdio->retireProcess(stdio->connectionGeneration(),
                             MCPTransportFailure(MCPTransportError::unavailable, "MCP stdio source disconnected."));
      }
    }
  }
};

AppPersonalMCPSources::AppPersonalMCPSources(Dependencies d) : shared_(std::make_shared<Shared>()) {
  shared_->log = d.log;
  shared_->clock = &d.clock;
  const std::filesystem::path sourcesFile = PersonalContextSourceLoader::defaultPath(d.home);
  if (!d.egressAllowed) {
    std::error_code error;
    if (std::filesystem::symlink_status(sourcesFile, error).type() != std::filesystem::file_type::not_found) {
      d.log("个人 MCP 上下文来源未读取：配置未允许个人上下文外发（allow_remote_personal_context_egress）");
    }
    return;
  }
  std::shared_ptr<const MCPConnectionManager> manager;
  try {
    manager = MCPConnectionManager::load(d.home / ".config/roridud/mcp-connections.json");
  } catch (const std::exception& error) {
    d.log("MCP Connection Manager configuration was rejected; all remote grants remain inactive.");
    d.log(std::string("MCP 连接审阅文件被拒绝；本次运行不使用个人 MCP 上下文来源（") + error.what() + "）");
    sourceCount_.reset();
    return;
  }
  std::vector<std::shared_ptr<PersonalContextSource>> loaded;
  try {
    PersonalContextSourceLoader::HTTPTransportFactory http;
    if (d.http) {
      std::shared_ptr<const MCPAuthorizationProviding> tokens =
          d.secrets ? std::shared_ptr<const MCPAuthorizationProviding>(
                          std::make_shared<KeychainMCPAuthorizationProvider>(d.secrets))
                    : std::make_shared<NoBearerTokens>();
      http = PersonalContextSourceLoader::streamableHTTP(std::move(tokens), d.http);
    }
    loaded = PersonalContextSourceLoader::load(d.ownerID, sourcesFile, d.clock, http);
  } catch (const std::exception& error) {
    d.log("One or more personal MCP context sources were rejected by configuration policy.");
    d.log(std::string("上下文来源文件被拒绝；本次运行不使用个人 MCP 上下文来源（") + error.what() + "）");
    sourceCount_.reset();
    return;
  }
  // A server the owner switched off is neither started, checked nor searched, and leaves its place among the
  // sources a question asks to the others (the screen text among them).
  std::erase_if(loaded, [&](const std::shared_ptr<PersonalContextSource>& source) {
    const MCPConnectionRecord* record = manager->recordForSource(source->manifest().sourceID);
    if (record == nullptr || record->enabled) return false;
    d.log("个人 MCP 上下文来源 " + source->manifest().sourceID + "（" + source->manifest().displayName +
          "） 已停用（mcp-connections.json 中 \"enabled\": false）：不启动、不搜索，也不占上下文来源的位置");
    return true;
  });
  if (loaded.empty()) return;
  shared_->manager = std::move(manager);
  shared_->registry = MCPLiveCapabilityGrantRegistry::make(shared_->manager);
  std::string names;
  for (const auto& source : loaded) {
    shared_->sources.push_back(std::dynamic_pointer_cast<MCPContextSource>(source));
    names += (names.empty() ? "" : "、") + source->manifest().sourceID;
  }
  sources_ = std::move(loaded);
  sourceCount_ = static_cast<int>(sources_.size());
  // A server that was asked and answered nothing usable says why in the log; one without authority is only
  // unavailable to the hub.
  shared_->queue = &checks_;
  route_ = std::make_shared<MCPContextSearchRoute>(shared_->registry,
                                                   [log = d.log](const std::string& sourceID, const std::string& why) {
                                                     log("个人 MCP 上下文来源 " + sourceID + " 的搜索失败：" + why);
                                                   });
  // A server whose tools changed is searched no more on what the last check saw, and is checked again at once.
  for (const auto& source : shared_->sources) {
    // Told on the server's output thread, which must go on reading: the work is the checks' queue's.
    source->transport()->setToolListChangedListener(
        [weak = std::weak_ptr<Shared>(shared_), sourceID = source->manifest().sourceID] {
          const std::shared_ptr<Shared> shared = weak.lock();
          if (!shared) return;
          const std::lock_guard guard(shared->queueMutex);
          if (shared->queue == nullptr) return;
          shared->queue->post([weak, sourceID] {
            const std::shared_ptr<Shared> shared = weak.lock();
            if (!shared) return;
            std::optional<CancellationSource> wake;
            {
              const std::lock_guard lock(shared->mutex);
              if (shared->stopping) return;
              if (const auto connectionID = shared->manager->connectionID(sourceID)) {
                shared->registry->revoke(*connectionID);
              }
              if (shared->running && !shared->boundary) wake = shared->wakeLocked();
            }
            shared->log("个人 MCP 上下文来源 " + sourceID + " 的工具列表已变更；重新确认连接之前不会被搜索");
            if (wake) wake->cancel();
          });
        });
  }
  d.log("个人 MCP 上下文来源 " + std::to_string(sources_.size()) + " 个（" + names + "）；健康检查确认连接后才会被搜索");
}

AppPersonalMCPSources::~AppPersonalMCPSources() { stop(); }

std::function<std::map<std::string, MemoryWriteGrant>()> AppPersonalMCPSources::memoryWriteGrants() const {
  return [registry = shared_->registry] {
    return registry ? registry->readyMemoryWriteGrants() : std::map<std::string, MemoryWriteGrant>{};
  };
}

std::vector<std::string> AppPersonalMCPSources::searchableSources() const {
  std::vector<std::string> searchable;
  for (const auto& source : shared_->sources) {
    const std::string& id = source->manifest().sourceID;
    if (shared_->registry->contextSearchAuthorization(id) != nullptr) searchable.push_back(id);
  }
  return searchable;
}

void AppPersonalMCPSources::checkHealth(HealthAnswer answer) {
  std::optional<CancellationSource> wake;
  bool start = false;
  {
    std::unique_lock lock(shared_->mutex);
    if (shared_->stopping || shared_->sources.empty()) {
      const bool stopping = shared_->stopping;
      lock.unlock();
      if (!answer) return;
      answer(stopping ? std::nullopt : std::optional(aggregatePersonalMCPHealth({}, shared_->clock->wallNow())));
      return;
    }
    shared_->boundary = false;
    const bool answered = static_cast<bool>(answer);
    if (answered) shared_->answers.push_back(std::move(answer));
    if (shared_->running) {
      if (shared_->sleeping) {
        wake = shared_->wakeLocked();
      } else {
        // The check under way answers too: it began before the question, but nothing it finds is older than that.
        shared_->again = shared_->again || !answered;
      }
    } else {
      shared_->running = true;
      start = true;
    }
  }
  if (wake) wake->cancel();
  if (start) spawn(checks_, runChecks(shared_));
}

void AppPersonalMCPSources::revokeForBoundary() {
  {
    const std::lock_guard lock(shared_->mutex);
    ++shared_->epoch;
    shared_->again = false;
    shared_->boundary = true;
    if (!shared_->registry) return;
    shared_->revokeAllLocked();
  }
  shared_->log("个人 MCP 上下文来源的搜索授权已在隐私边界撤销；边界解除后重新确认连接");
}

void AppPersonalMCPSources::stop() {
  std::optional<CancellationSource> wake;
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->stopping = true;
    ++shared_->epoch;
    if (shared_->registry) shared_->revokeAllLocked();
    if (shared_->sleeping) wake = shared_->wake;
  }
  if (wake) wake->cancel();
  {
    const std::lock_guard guard(shared_->queueMutex);
    shared_->queue = nullptr;
  }
  // A check waiting on a server hears at once that it is gone (a stdio child is retired, an HTTP request
  // cancelled); one that started a server meanwhile has it ended below, once the check is over.
  shared_->stopped.cancel();
  shared_->endServers();
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [&] { return !shared_->running; });
  lock.unlock();
  shared_->endServers();
}

Task<void> AppPersonalMCPSources::runChecks(std::shared_ptr<Shared> shared) {
  for (;;) {
    std::uint64_t epoch = 0;
    bool check = true;
    {
      const std::lock_guard lock(shared->mutex);
      epoch = shared->epoch;
      shared->again = false;
      // Held by a boundary since the last asked-for check: nothing is checked until it lifts.
      check = !shared->stopping && !shared->boundary;
      // No authority outlives the start of a check: every source's connection is revoked before any is asked,
      // so a search meanwhile finds none issued and the check alone issues it again.
      if (check) {
        for (const auto& source : shared->sources) {
          if (const auto connectionID = shared->manager->connectionID(source->manifest().sourceID)) {
            shared->registry->revoke(*connectionID);
          }
        }
      }
    }
    if (check) {
      // Every source at once: one slow server (a cold node start) does not hold the others' answers back, and
      // the whole check lasts as long as its slowest source.
      std::vector<Task<std::optional<ContextSourceHealth>>> checks;
      checks.reserve(shared->sources.size());
      for (std::size_t index = 0; index < shared->sources.size(); ++index) {
        checks.push_back(checkGuarded(shared, index, epoch));
      }
      const std::vector<std::optional<ContextSourceHealth>> checked = co_await whenAll(std::move(checks));
      std::vector<ContextSourceHealth> healths;
      bool whole = shared->current(epoch);
      for (const auto& health : checked) {
        whole = whole && health.has_value();
        if (whole) healths.push_back(*health);
      }
      if (whole) {
        std::vector<HealthAnswer> answers;
        {
          const std::lock_guard lock(shared->mutex);
          answers.swap(shared->answers);
        }
        const PersonalMCPHealthSummary summary = aggregatePersonalMCPHealth(healths, shared->clock->wallNow());
        for (const HealthAnswer& answer : answers) answer(summary);
      }
    }
    CancellationToken wake;
    bool wait = false;
    {
      const std::lock_guard lock(shared->mutex);
      if (shared->again && !shared->stopping) continue;
      if (!shared->stopping) {
        shared->sleeping = true;
        shared->wake = CancellationSource();
        wake = shared->wake.token();
        wait = true;
      }
    }
    if (wait) {
      try {
        co_await sleepFor(*shared->clock, kRecheckInterval, wake);
      } catch (const Error<AsyncError>&) {
        // Woken early: a check was asked for, a server's tools changed, or the stop came.
      }
    }
    std::vector<HealthAnswer> unanswered;
    {
      const std::lock_guard lock(shared->mutex);
      shared->sleeping = false;
      if (!shared->stopping) continue;
      shared->running = false;
      unanswered.swap(shared->answers);
    }
    shared->ended.notify_all();
    for (const HealthAnswer& answer : unanswered) answer(std::nullopt);
    co_return;
  }
}

Task<std::optional<ContextSourceHealth>> AppPersonalMCPSources::checkGuarded(std::shared_ptr<Shared> shared,
                                                                             std::size_t index, std::uint64_t epoch) {
  try {
    co_return co_await checkOne(shared, index, epoch);
  } catch (const std::exception& error) {
    // Cut short by a boundary or the stop (whose cancellation ends its requests): nothing to say.
    if (!shared->current(epoch)) co_return std::nullopt;
    shared->log(sourceLine(*shared->sources[index]) + " 的健康检查失败：" + error.what());
    co_return ContextSourceHealth{ContextSourceHealthState::unavailable, shared->clock->wallNow(), error.what()};
  }
}

Task<std::optional<ContextSourceHealth>> AppPersonalMCPSources::checkOne(std::shared_ptr<Shared> shared,
                                                                         std::size_t index, std::uint64_t epoch) {
  const std::shared_ptr<MCPContextSource> source = shared->sources[index];
  const std::string sourceID = source->manifest().sourceID;
  const CancellationToken stopped = shared->stopped.token();
  // A listing the server says changed after this was read is not the one recorded below.
  const std::uint64_t listingChanges = source->transport()->toolListChanges();
  const std::optional<std::string> connectionID = shared->manager->connectionID(sourceID);
  if (!connectionID) {
    // Asked under the connection policy, which starts no stdio server nobody reviewed; whatever answers still
    // has no authority to be searched.
    shared->log(sourceLine(*source) + " 未在 mcp-connections.json 中审阅；不会被搜索");
    if (!shared->current(epoch)) co_return std::nullopt;
    const ContextSourceHealth health = co_await source->probeHealth(*shared->manager, stopped);
    if (health.state != ContextSourceHealthState::healthy) co_return health;
    co_return unavailable(health, "Provider responded, but no reviewed MCP connection binds typed authority.");
  }
  const auto revoke = [&] {
    const std::lock_guard lock(shared->mutex);
    if (shared->stopping || shared->epoch != epoch) return false;
    shared->registry->revoke(*connectionID);
    return true;
  };
  const auto withdraw = [&](const std::string& why) {
    if (!revoke()) return false;
    shared->log(sourceLine(*source) + " 不可用：" + why);
    return true;
  };
  if (!shared->current(epoch)) co_return std::nullopt;
  // A stdio server not running yet starts under its reviewed launch and is given its own start before the
  // probe's handshake; the probe then finds it running (or says why it could not start).
  // One that ended or was retired would run on a generation its grants do not name: the probe says so and
  // starts nothing.
  if (auto* stdio = dynamic_cast<MCPStdioJSONRPCTransport*>(source->transport().get());
      stdio != nullptr && stdio->currentProcessID() == 0 && source->launchCouldBeSearched(*shared->manager)) {
    const MCPStdioConfiguration& launch = stdio->configuration();
    MCPStdioLaunchAdmissionIssue issue =
        shared->manager->issueStdioLaunchAdmission(sourceID, {launch.executable, launch.arguments, launch.cwd});
    if (issue.admission != nullptr) {
      stdio->armLaunchAdmission(std::move(issue.admission));
      try {
        (void)co_await stdio->request("ping", JSONValue::object({}), kColdStartMilliseconds, stopped);
      } catch (const std::exception& error) {
        // The probe below reports the server as it finds it, which for a start that lost its child is only that
        // nothing runs: the start's own refusal says why.
        if (shared->current(epoch)) shared->log(sourceLine(*source) + " 的冷启动失败：" + error.what());
      }
    }
  }
  if (!shared->current(epoch)) co_return std::nullopt;
  const ContextSourceHealth health = co_await source->probeHealth(*shared->manager, stopped);
  if (health.state != ContextSourceHealthState::healthy) {
    if (!withdraw(health.detail)) co_return std::nullopt;
    co_return health;
  }
  if (!shared->current(epoch)) co_return std::nullopt;
  std::optional<MCPConnectionObservation> observation;
  std::string failure;
  try {
    observation = co_await source->liveConnectionObservation(*connectionID, stopped);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!observation) {
    if (!withdraw(failure)) co_return std::nullopt;
    co_return unavailable(health, "Provider responded, but live MCP identity/schema observation failed.");
  }
  std::optional<MCPConnectionEvaluation> evaluation;
  {
    const std::lock_guard lock(shared->mutex);
    if (shared->stopping || shared->epoch != epoch) co_return std::nullopt;
    // Its notice asked for another check, which observes the listing as it is now.
    if (source->transport()->toolListChanges() != listingChanges) co_return std::nullopt;
    evaluation = shared->registry->record(*observation);
  }
  if (evaluation->disposition == MCPConnectionDisposition::ready) {
    shared->log(sourceLine(*source) + " 已确认为审阅过的连接，可被搜索");
    co_return health;
  }
  shared->log(sourceLine(*source) + " 的连接未就绪：" + std::string(rawValue(evaluation->disposition)) + "（" +
              evaluation->reason + "）");
  co_return unavailable(health, "Provider responded, but typed MCP authority is " +
                                    std::string(rawValue(evaluation->disposition)) + ".");
}

}  // namespace roridud
