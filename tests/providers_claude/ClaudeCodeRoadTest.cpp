#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ClaudeFixture.hpp"
#include "agents/model/SessionProviderError.hpp"
#include "providers/claude/ClaudeCLIStreamTransport.hpp"
#include "providers/claude/ClaudeStreamProvider.hpp"
#include "support/ModelDouble.hpp"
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
