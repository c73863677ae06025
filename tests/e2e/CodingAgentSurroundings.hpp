#pragma once

// What the coding agents of the third road find in a test's home, all of it on this machine: the loopback model
// doubles they talk to (the Responses API for the Codex app server, the Messages API for Claude Code), a proxy on
// loopback that refuses and logs every other connection they try, Codex's configuration in "$HOME/.codex", the
// project "roridud-demo", and the sessions document another agent tool would publish, kept fresh (its reader
// refuses one older than a minute) by a thread that rewrites it as such a tool does.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndDesktop.hpp"
#include "agents/model/AgentEventKind.hpp"
#include "base/Json.hpp"
#include "providers/claude/ClaudeCLIStreamTransport.hpp"
#include "providers/claude/ClaudeStreamProvider.hpp"
#include "providers/codex/CodexAppServerProcessTransport.hpp"
#include "providers/codex/CodexAppServerProgram.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"
#include "providers_codex/CodexProviderSupport.hpp"
#include "support/ModelDouble.hpp"
#include "support/RunTask.hpp"

namespace roridud::e2e {

// One entry of the sessions document, in the shape other agent tools write.
struct PublishedSession {
  std::string source;  // "codex" or "claude"
  std::string sessionID;
  std::string cwd;
  std::string projectTitle;
  std::string status = "idle";
  std::string pendingRequestID;
  std::string pendingAction;
};

class CodingAgentSurroundings {
 public:
  static constexpr const char* kProject = "roridud-demo";

  // `codexTurns` and `claudeTurns`: the model doubles' scripts (JSON lists of turns, see tools/model-double).
  CodingAgentSurroundings(const fs::path& home, const std::string& codexTurns, const std::string& claudeTurns)
      : home_(home),
        responses_(RORIDUD_MODEL_DOUBLE, makeFolder(home / "doubles" / "responses"), "responses", codexTurns),
        messages_(RORIDUD_MODEL_DOUBLE, makeFolder(home / "doubles" / "messages"), "messages", claudeTurns),
        proxy_(RORIDUD_MODEL_DOUBLE, makeFolder(home / "doubles" / "proxy"), "proxy") {
    fs::create_directories(project());
    fs::create_directories(home_ / "tmp");
    fs::create_directories(codexHome());
    // Commands run in the project's sandbox and ask first; no plugins are fetched.
    std::ofstream(codexHome() / "config.toml")
        << "model = \"double-model\"\nmodel_provider = \"double\"\napproval_policy = \"on-request\"\n"
           "sandbox_mode = \"workspace-write\"\n\n"
           "[model_providers.double]\nname = \"double\"\nbase_url = \"" << responses_.url() << "/v1\"\n"
           "wire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n\n"
           "[features]\nplugins = false\n";
    // Owner-only, as the agent tools sharing it keep it: the program refuses a wider folder.
    fs::create_directories(sessionsDocument().parent_path());
    fs::permissions(sessionsDocument().parent_path(), fs::perms::owner_all);
    publisher_ = std::thread([this] { publishUntilEnded(); });
  }

  ~CodingAgentSurroundings() {
    {
      std::lock_guard guard(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    publisher_.join();
  }

  CodingAgentSurroundings(const CodingAgentSurroundings&) = delete;
  CodingAgentSurroundings& operator=(const CodingAgentSurroundings&) = delete;

  // Whether the model doubles and the proxy listen.
  [[nodiscard]] bool started() const { return responses_.port() > 0 && messages_.port() > 0 && proxy_.port() > 0; }

  // The pinned programs scripts/install-agents puts in RORIDUD_AGENTS_DIR.
  [[nodiscard]] static fs::path codexProgram() { return agentsFolder() / "codex-0.169.0/node_modules/.bin/codex"; }
  [[nodiscard]] static fs::path claudeProgram() { return agentsFolder() / "claude-2.1.328/node_modules/.bin/claude"; }

  [[nodiscard]] fs::path project() const { return home_ / kProject; }
  [[nodiscard]] fs::path codexHome() const { return home_ / ".codex"; }
  [[nodiscard]] fs::path sessionsDocument() const {
    return home_ / ".local" / "state" / "agent-voice" / "sessions.json";
  }

  // What the program needs in its environment beside the desktop's: where the pinned agents are, Codex's home,
  // a temporary folder outside it (where its sandbox works), Claude Code at its double with its non-essential
  // traffic off, and every connection but loopback through the refusing proxy.
  void addTo(Environment& environment) const {
    const std::string proxy = proxy_.url();
    if (const char* agents = std::getenv("RORIDUD_AGENTS_DIR")) environment["RORIDUD_AGENTS_DIR"] = agents;
    environment["CODEX_HOME"] = codexHome().string();
    environment["TMPDIR"] = (home_ / "tmp").string();
    environment["ANTHROPIC_BASE_URL"] = messages_.url();
    environment["ANTHROPIC_API_KEY"] = "sk-loopback-double";
    environment["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    environment["DISABLE_AUTOUPDATER"] = "1";
    environment["HTTPS_PROXY"] = proxy;
    environment["HTTP_PROXY"] = proxy;
    environment["https_proxy"] = proxy;
    environment["http_proxy"] = proxy;
    environment["NO_PROXY"] = "127.0.0.1";
    environment["no_proxy"] = "127.0.0.1";
  }

  // From now on the document lists `sessions`, most recently active first; written at once, then every two
  // seconds with a fresh time.
  void publish(std::vector<PublishedSession> sessions) {
    {
      std::lock_guard guard(mutex_);
      sessions_ = std::move(sessions);
      ++version_;
    }
    changed_.notify_all();
    eventually([&] {
      std::lock_guard guard(mutex_);
      return written_ == version_;
    });
  }

  // A Codex thread in the project with one finished turn behind it (the model double's first answer), as another
  // agent tool leaves one: made by the app server in this home, which then ends. Its identifier, or "" with the
  // reason in `error`.
  std::string startCodexThread(std::string& error) const {
    auto transport = CodexAppServerProcessTransport::make(codexProgram().string(), CodexAppServerProgram::arguments(),
                                                          60, [](pid_t, const std::string&) {});
    auto provider = CodexAppServerProvider::make("device-1", transport, 60, 4);
    std::string thread = firstSession(*provider, testing::codexProfile(), "the thread", error);
    provider->close();
    return thread;
  }

  // The same for Claude Code (the Messages double's first answer): a session it keeps in this home, which
  // `--resume` finds.
  std::string startClaudeSession(std::string& error) const {
    ClaudeCLIStreamTransport::Configuration configuration;
    configuration.executable = claudeProgram().string();
    auto provider =
        ClaudeStreamProvider::make("device-1", ClaudeCLIStreamTransport::make(std::move(configuration)), nullptr);
    return firstSession(*provider,
                        SessionProfile{.profileID = "default", .providerID = "claude", .deviceID = "device-1", .environment = {}},
                        "the session", error);
  }

  // Every request body each model double received, one JSON line each.
  [[nodiscard]] std::vector<json::Value> codexModelRequests() const { return requests(codexModelLog()); }
  // Where the Codex model double writes each request body as it receives it.
  [[nodiscard]] fs::path codexModelLog() const { return home_ / "doubles" / "responses" / "responses.log"; }
  [[nodiscard]] std::vector<json::Value> claudeModelRequests() const {
    return requests(home_ / "doubles" / "messages" / "messages.log");
  }
  // Every connection an agent tried beyond loopback, as the proxy logged it.
  [[nodiscard]] std::string outsideAttempts() const { return read(home_ / "doubles" / "proxy" / "proxy.log"); }

 private:
  static fs::path agentsFolder() {
    const char* folder = std::getenv("RORIDUD_AGENTS_DIR");
    return folder != nullptr ? fs::path(folder) : fs::path();
  }

  static fs::path makeFolder(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
  }

  static std::string read(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
  }

  // Complete lines only: a double may be writing its next line while the test reads.
  static std::vector<json::Value> requests(const fs::path& log) {
    std::vector<json::Value> lines;
    std::string contents = read(log);
    contents.erase(contents.find_last_of('\n') == std::string::npos ? 0 : contents.find_last_of('\n') + 1);
    std::istringstream text(contents);
    for (std::string line; std::getline(text, line);) {
      if (!line.empty()) lines.push_back(json::parse(line));
    }
    return lines;
  }

  // A session of `provider` in the project, with this home's environment, whose first turn has finished.
  std::string firstSession(SessionProvider& provider, const SessionProfile& profile, const std::string& what,
                           std::string& error) const {
    testing::ScopedEnvironment environment;
    Environment own;
    addTo(own);
    own["HOME"] = home_.string();
    for (const auto& [name, value] : own) environment.set(name, *value);
    std::mutex mutex;
    bool finished = false;
    Outcome<ProviderSessionDescriptor> created = testing::runTask(provider.create(
        testing::projectAt(project().string()), profile,
        testing::authorizationFor(ProviderEffectScope::createThenDispatch)));
    if (auto failure = testing::failureOf<SessionProviderError>(created)) {
      error = what + " was not made: " + failure->message();
      return "";
    }
    const ProviderSessionDescriptor session = std::move(created).value();
    Outcome<ProviderDispatchAcknowledgement> acknowledged = testing::runTask(provider.dispatch(
        testing::dispatchOf(testing::bindingOf(session), "setup", "Say that you are ready."),
        [&](const ProviderEventEnvelope& event) {
          std::lock_guard guard(mutex);
          finished = finished || event.kind == AgentEventKind::completed;
        }));
    if (auto failure = testing::failureOf<SessionProviderError>(acknowledged)) {
      error = what + "'s first turn was refused: " + failure->message();
      return "";
    }
    if (!eventually([&] {
          std::lock_guard guard(mutex);
          return finished;
        })) {
      error = what + "'s first turn never finished";
      return "";
    }
    return session.providerSessionID;
  }

  // Written whole beside the document and renamed over it, owner-only, as its reader demands.
  void write(const std::vector<PublishedSession>& sessions) const {
    json::Value list = json::Value::array();
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double activity = now;
    for (const PublishedSession& session : sessions) {
      list.push_back(json::Value{{"source", session.source},
                                 {"session_id", session.sessionID},
                                 {"cwd", session.cwd},
                                 {"project_title", session.projectTitle},
                                 {"status", session.status},
                                 {"last_activity", activity},
                                 {"pending_request_id", session.pendingRequestID},
                                 {"pending_action", session.pendingAction}});
      activity -= 1;
    }
    const fs::path partial = sessionsDocument().string() + ".partial";
    {
      std::ofstream file(partial, std::ios::trunc);
      file << json::write(json::Value{{"version", 1}, {"generated_at", now}, {"sessions", list}});
    }
    ::chmod(partial.c_str(), 0600);
    fs::rename(partial, sessionsDocument());
  }

  void publishUntilEnded() {
    std::unique_lock lock(mutex_);
    while (!ended_) {
      const auto sessions = sessions_;
      const auto version = version_;
      lock.unlock();
      write(sessions);
      lock.lock();
      written_ = version;
      changed_.wait_for(lock, std::chrono::seconds(2), [&] { return ended_ || version_ != written_; });
    }
  }

  fs::path home_;
  testing::ModelDouble responses_;
  testing::ModelDouble messages_;
  testing::ModelDouble proxy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PublishedSession> sessions_;  // mutex_
  std::uint64_t version_ = 0;               // mutex_
  std::uint64_t written_ = 0;               // mutex_
  bool ended_ = false;                      // mutex_
  std::thread publisher_;
};

}  // namespace roridud::e2e
