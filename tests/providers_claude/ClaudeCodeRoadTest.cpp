#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ClaudeFixture.hpp"
#include "agents/model/SessionProviderError.hpp"
#include "providers/claude/ClaudeCLIStreamTransport.hpp"
#include "providers/claude/ClaudeStreamProvider.hpp"
#include "support/ModelDouble.hpp"
#include "support/OtherUsersView.hpp"
#include "support/ProcessBudget.hpp"
#include "support/RunTask.hpp"

namespace roridud::testing {
namespace {

// The real Claude Code program at ".local/bin/claude" of a temporary home, offline: the model is the loopback
// double, and every other connection meets the refusing proxy.
class ClaudeCodeRoadTest : public ::testing::Test {
 protected:
  void start(const std::string& turns) {
    ASSERT_TRUE(std::filesystem::exists(RORIDUD_CLAUDE_CODE)) << "scripts/install-agents installs Claude Code";
    std::filesystem::create_directories(home.path() / ".local" / "bin");
    std::filesystem::create_symlink(RORIDUD_CLAUDE_CODE, home.path() / ".local" / "bin" / "claude");
    model.emplace(RORIDUD_MODEL_DOUBLE, doubles.path(), "messages", turns);
    proxy.emplace(RORIDUD_MODEL_DOUBLE, doubles.path(), "proxy");
    ASSERT_NE(model->port(), 0);
    ASSERT_NE(proxy->port(), 0);
    pointClaudeCodeAt(environment, *model, *proxy);
    // The program as the application finds it, with the tests' patience for its first record: Claude Code's start
    // on a loaded machine can pass the production deadline, which the fixture program's tests hold it to.
    ClaudeCLIStreamTransport::Configuration configuration;
    configuration.executable = ClaudeCLIStreamTransport::defaultExecutable();
    configuration.acceptanceTimeout = testing::processBudgetSeconds;
    provider = ClaudeStreamProvider::make("device-1", ClaudeCLIStreamTransport::make(std::move(configuration)), nullptr);
  }

  SessionBinding createSession() {
    auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
    authorization->bind(ProviderEffectScope::createThenDispatch);
    SessionProfile profile;
    profile.deviceID = "device-1";
    const ProviderSessionDescriptor created =
        runTask(provider->create({.projectID = "p", .projectTitle = "Project", .devicePath = project.path().string()},
                                 profile, authorization))
            .value();
    return claudeBinding(created.providerSessionID, project.path());
  }

  // The model requests the program made, in order.
  std::vector<json::Value> modelRequests() {
    std::vector<json::Value> requests;
    std::ifstream log(doubles.path() / "messages.log");
    for (std::string line; std::getline(log, line);) requests.push_back(json::parse(line));
    return requests;
  }

  static bool hasKind(const std::vector<ProviderEventEnvelope>& events, AgentEventKind kind) {
    return std::ranges::any_of(events, [kind](const auto& event) { return event.kind == kind; });
  }

  TemporaryHome home;
  TemporaryDirectory project;
  TemporaryDirectory doubles;
  ScopedEnvironment environment;
  std::optional<ModelDouble> model;
  std::optional<ModelDouble> proxy;
  std::shared_ptr<ClaudeStreamProvider> provider;
  std::shared_ptr<Collected<ProviderEventEnvelope>> events = std::make_shared<Collected<ProviderEventEnvelope>>();
};

TEST_F(ClaudeCodeRoadTest, StartsASessionAndResumesItWithTheStreamedAnswersAsEvents) {
  start(R"([{"text": "The build is fixed.\nRORIDUD_VOICE_SUMMARY: Fixed the failing build step and reran it.",
             "chunks": 4},
            {"text": "Nothing else to do.\nRORIDUD_VOICE_SUMMARY: Checked the remaining work and found none.",
             "chunks": 2}])");
  const SessionBinding binding = createSession();

  // The first dispatch starts the created session (the init record names it, or the dispatch fails).
  const auto first = runTask(provider->dispatch(claudeRequest(binding, "r1", "Fix the build."), events->sink()));
  ASSERT_FALSE(first.hasError()) << failureOf<SessionProviderError>(first)->message();
  ASSERT_TRUE(events->waitFor([](const auto& all) { return hasKind(all, AgentEventKind::completed); }));
  const auto answered = events->values();
  EXPECT_EQ(answered.front().kind, AgentEventKind::started);
  EXPECT_TRUE(hasKind(answered, AgentEventKind::progress));
  EXPECT_EQ(answered.back().kind, AgentEventKind::completed);
  EXPECT_EQ(answered.back().safeDetail, "Fixed the failing build step and reran it.");

  // The second resumes it: the program sends the model the whole conversation so far.
  const auto second = runTask(provider->dispatch(claudeRequest(binding, "r2", "Anything left?"), events->sink()));
  ASSERT_FALSE(second.hasError()) << failureOf<SessionProviderError>(second)->message();
  ASSERT_TRUE(events->waitFor([](const auto& all) {
    return std::ranges::count_if(all, [](const auto& event) { return event.kind == AgentEventKind::completed; }) == 2;
  }));
  EXPECT_EQ(events->values().back().safeDetail, "Checked the remaining work and found none.");
  const auto requests = modelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GT(requests[1]["body"]["messages"].size(), requests[0]["body"]["messages"].size());
  EXPECT_NE(requests[1].dump().find("The build is fixed."), std::string::npos);
  EXPECT_TRUE(noDescendantRuns(processBudget, {model->pid(), proxy->pid()}))
      << "still running: " << runningDescendants({model->pid(), proxy->pid()});
}

// A session from before this run, made at the wider umask of a terminal (its transcript and Claude Code's other
// files 0644, its folders 0755), is the user's alone before the next text reaches it: another user reads none of
// its files, and the text lands in its transcript all the same. The config folder itself, handed to another user,
// cannot be narrowed and the log says so, naming it. The tests run as root, who may hand a folder to another user.
TEST_F(ClaudeCodeRoadTest, TextIsHandedOnlyToSessionFilesNoOtherUserMayRead) {
  start(R"([{"text": "Done.\nRORIDUD_VOICE_SUMMARY: Did the task and checked it."}])");
  const SessionBinding binding = createSession();
  const auto first = runTask(provider->dispatch(claudeRequest(binding, "r1", "Fix the kitchen tap"), events->sink()));
  ASSERT_FALSE(first.hasError()) << failureOf<SessionProviderError>(first)->message();
  ASSERT_TRUE(events->waitFor([](const auto& all) { return hasKind(all, AgentEventKind::completed); }));
  ASSERT_TRUE(noDescendantRuns(processBudget, {model->pid(), proxy->pid()}))
      << "still running: " << runningDescendants({model->pid(), proxy->pid()});

  namespace fs = std::filesystem;
  const fs::path config = home.path() / ".claude";
  fs::permissions(home.path(), fs::perms(0711));
  fs::path transcript;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(config)) {
    if (entry.is_symlink()) continue;
    fs::permissions(entry.path(), fs::perms(entry.is_directory() ? 0755 : 0644));
    if (entry.path().filename() == binding.providerSessionID + ".jsonl") transcript = entry.path();
  }
  fs::permissions(config, fs::perms(0755));
  ASSERT_FALSE(transcript.empty()) << "Claude Code keeps no transcript of the session under " << config;
  ASSERT_NE(filesNobodyMayRead(config).find(transcript.string()), std::string::npos)
      << "the earlier session is not readable to begin with";
  ASSERT_EQ(::chown(config.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);

  ::testing::internal::CaptureStderr();
  const auto second = runTask(provider->dispatch(claudeRequest(binding, "r2", "Check it again"), events->sink()));
  const bool completed = second.hasError() || events->waitFor([](const auto& all) {
    return std::ranges::count_if(all, [](const auto& event) { return event.kind == AgentEventKind::completed; }) == 2;
  });
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(second.hasError()) << failureOf<SessionProviderError>(second)->message();
  ASSERT_TRUE(completed);
  ASSERT_TRUE(noDescendantRuns(processBudget, {model->pid(), proxy->pid()}))
      << "still running: " << runningDescendants({model->pid(), proxy->pid()});
  EXPECT_EQ(filesNobodyMayRead(config), "");
  std::stringstream kept;
  kept << std::ifstream(transcript).rdbuf();
  EXPECT_NE(kept.str().find("Check it again"), std::string::npos) << kept.str();
  EXPECT_NE(logged.find("Roridud: Claude Code 会话文件夹 " + config.string() + " 里有 1 个文件或文件夹其他用户可读"),
            std::string::npos)
      << logged;
}

TEST_F(ClaudeCodeRoadTest, InterruptsARunningDispatchAndProvesItsGroupGone) {
  // The model keeps the turn running far longer than the test.
  start(R"([{"delay_ms": 120000, "text": "late"}])");
  const SessionBinding binding = createSession();
  const auto accepted = runTask(provider->dispatch(claudeRequest(binding, "r1", "Take your time."), events->sink()));
  ASSERT_FALSE(accepted.hasError()) << failureOf<SessionProviderError>(accepted)->message();
  const std::string handleID = Outcome<ProviderDispatchAcknowledgement>(accepted).value().providerRunID;

  const auto interrupted = runTask(provider->interrupt(AgentRunID("r1"), handleID, AgentOperationID("op-r1")));
  EXPECT_FALSE(interrupted.hasError());
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0), {model->pid(), proxy->pid()}))
      << "interrupted, yet running: " << runningDescendants({model->pid(), proxy->pid()});
  EXPECT_FALSE(hasKind(events->values(), AgentEventKind::completed));
}

}  // namespace
}  // namespace roridud::testing
