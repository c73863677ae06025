#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "ClaudeFixture.hpp"
#include "support/Eventually.hpp"
#include "support/RunTask.hpp"
#include "support/ScopedEnvironment.hpp"
#include "agents/model/SessionProviderError.hpp"
#include "base/async/AsyncError.hpp"

namespace roridud::testing {
namespace {


struct Launched {
  Outcome<ClaudeStreamHandle> outcome;
  std::vector<JSONValue> records;
};

class ClaudeTransportTest : public ::testing::Test {
 protected:
  // Every child ends with its test, as with the program's quit: one left running would be seen by the next test's
  // look at what runs.
  void TearDown() override { transport->shutdown(); }

  Launched launch(const std::vector<std::string>& script, std::optional<ProviderDispatchProcessIdentity> identity = {},
                  ClaudeStreamInvocation invocation = {}) {
    writeClaudeScript(cwd.path(), script);
    if (invocation.executable.empty()) invocation = claudeInvocation(program, cwd.path());
    auto outcome = runTask(transport->start(invocation, identity, records->sink(), terminations->sink(), {}));
    return {std::move(outcome), records->values()};
  }

  static std::optional<SessionProviderError> errorOf(const Outcome<ClaudeStreamHandle>& outcome) {
    return failureOf<SessionProviderError>(outcome);
  }

  // The tests' own home: every launch narrows Claude Code's config folder in it, never the user's.
  TemporaryHome home;
  TemporaryDirectory cwd;
  std::string program = claudeFixtureProgram(home.path() / ".local" / "bin");
  std::shared_ptr<ClaudeCLIStreamTransport> transport = claudeTransport(program);
  std::shared_ptr<Collected<JSONValue>> records = std::make_shared<Collected<JSONValue>>();
  std::shared_ptr<Collected<ClaudeStreamTermination>> terminations =
      std::make_shared<Collected<ClaudeStreamTermination>>();
};

// Which records accept a launch, and with which session; lines that are not JSON are no records at all.
TEST_F(ClaudeTransportTest, AcceptsOnlyAnInitOrAssistantRecordNamingASession) {
  struct Row {
    const char* name;
    std::vector<std::string> script;
    std::optional<std::string> session;  // nothing: the launch fails once the fixture exits with status 0
  };
  const Row rows[] = {
      {"init", {R"({"type":"system","subtype":"init","session_id":"s-1"})"}, "s-1"},
      {"capitals", {R"({"type":"SYSTEM","subtype":"Init","session_id":"s-2"})"}, "s-2"},
      {"assistant", {R"({"type":"Assistant","message":{"content":[{"session_id":"s-3"}]}})"}, "s-3"},
      {"nested in an array", {R"({"type":"system","subtype":"init","x":[1,{"y":{"session_id":"s-4"}}]})"}, "s-4"},
      {"noise first",
       {"#stderr warning: not json", "plain text", R"({"type":"system","subtype":"status","session_id":"x"})",
        R"({"type":"system","subtype":"init","session_id":"s-5"})"},
       "s-5"},
      {"numeric session", {R"({"type":"system","subtype":"init","session_id":7})", "#exit 0"}, std::nullopt},
      {"other subtype", {R"({"type":"system","subtype":"status","session_id":"s-6"})", "#exit 0"}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> script = row.script;
    if (row.session) script.push_back("#wait");
    const Launched launched = launch(script);
    if (row.session) {
      ASSERT_FALSE(launched.outcome.hasError());
      const ClaudeStreamHandle handle = Outcome<ClaudeStreamHandle>(launched.outcome).value();
      EXPECT_EQ(handle.providerSessionID, *row.session);
      EXPECT_TRUE(Uuid::parse(handle.handleID) && Uuid::parse(handle.handleID)->lowercaseString() == handle.handleID);
      runTask(transport->interrupt(handle)).value();
    } else {
      EXPECT_EQ(errorOf(launched.outcome),
                SessionProviderError(Case::malformedResponse, "Claude stream exited without an acceptance record."));
    }
  }
  EXPECT_TRUE(terminations->values().empty());
  // Only JSON lines became records: the status records, the init records and nothing of the noise.
  for (const JSONValue& record : records->values()) EXPECT_EQ(record.kind(), JSONValue::Kind::object);
}

// How a launch ends without acceptance: its exit status, silence past the deadline, a group member left behind.
TEST_F(ClaudeTransportTest, RefusesALaunchThatEndsOrFallsSilentBeforeAcceptance) {
  EXPECT_EQ(errorOf(launch({"#exit 1"}).outcome),
            SessionProviderError(Case::processFailed, "Claude stream exited before acceptance."));
  // Silence needs a deadline of its own: the other launches keep the product's, which a loaded machine can need
  // just to start the fixture's interpreter.
  const auto patient = std::exchange(transport, claudeTransport(program, 2));
  EXPECT_EQ(errorOf(launch({"#wait"}).outcome),
            SessionProviderError(Case::unavailable,
                                 "Claude did not acknowledge the stream in time; the process was stopped."));
  transport = patient;

  // A member of the group would outlive its leader: it is ended with the leader, so no later launch waits on it.
  EXPECT_EQ(errorOf(launch({"#grandchild 60", "#exit 0"}).outcome),
            SessionProviderError(Case::malformedResponse, "Claude stream exited without an acceptance record."));
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0))) << "ended, yet running: " << runningDescendants();
  EXPECT_FALSE(transport->hasBlockedRetirements());
  const Launched later = launch({R"({"type":"system","subtype":"init","session_id":"s"})", "#exit 0"});
  EXPECT_FALSE(later.outcome.hasError());
  EXPECT_EQ(claudeFixtureLaunches(cwd.path()).size(), 4u);
}

TEST_F(ClaudeTransportTest, ReportsOnlyAnExitItDidNotCause) {
  const Launched ended = launch({R"({"type":"system","subtype":"init","session_id":"s"})", "#sleep 0.3", "#exit 3"});
  ASSERT_FALSE(ended.outcome.hasError());
  ASSERT_TRUE(terminations->waitFor([](const auto& all) { return !all.empty(); }));

  // Signals ignored and a grandchild in the group: the ladder climbs to SIGKILL and proves the whole group gone.
  const Launched stubborn =
      launch({"#ignore-signals", "#grandchild 60", R"({"type":"system","subtype":"init","session_id":"s"})", "#wait"});
  ASSERT_FALSE(stubborn.outcome.hasError());
  runTask(transport->interrupt(Outcome<ClaudeStreamHandle>(stubborn.outcome).value())).value();
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0))) << "interrupted, yet running: " << runningDescendants();
  EXPECT_EQ(failureOf<SessionProviderError>(
                runTask(transport->interrupt(Outcome<ClaudeStreamHandle>(stubborn.outcome).value()))),
            SessionProviderError(Case::unavailable, "Claude run is no longer active."));

  // Once both ends were seen, every exit there was to report was reported.
  ASSERT_TRUE(eventually([&] { return !transport->watchesLaunches(); })) << "a child's end was never seen";
  const auto reported = terminations->values();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].handle, Outcome<ClaudeStreamHandle>(ended.outcome).value());
  EXPECT_TRUE(WIFEXITED(reported[0].exitStatus) && WEXITSTATUS(reported[0].exitStatus) == 3);
  EXPECT_TRUE(reported[0].processTreeRetired);
}

TEST_F(ClaudeTransportTest, DeliversTheLastUnterminatedLineTrimmed) {
  const Launched launched =
      launch({R"({"type":"system","subtype":"init","session_id":"s"})", R"(#partial   {"type":"result"}  )"});
  ASSERT_FALSE(launched.outcome.hasError());
  ASSERT_TRUE(records->waitFor([](const auto& all) { return all.size() == 2; }));
  EXPECT_EQ(records->values()[1], JSONValue::parse(R"({"type":"result"})"));
}

TEST_F(ClaudeTransportTest, RefusesASecondLaunchOfOneDispatchAndRetiresIt) {
  const ProviderDispatchProcessIdentity identity{AgentRunID("run"), AgentOperationID("op")};
  const Launched first = launch({R"({"type":"system","subtype":"init","session_id":"s"})", "#wait"}, identity);
  ASSERT_FALSE(first.outcome.hasError());
  EXPECT_EQ(errorOf(launch({"#exit 0"}, identity).outcome),
            SessionProviderError(Case::processFailed, "Claude exact dispatch process identity is already in flight."));
  EXPECT_EQ(claudeFixtureLaunches(cwd.path()).size(), 1u);

  EXPECT_TRUE(transport->retireDispatchProcess(identity));
  EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0))) << "retired, yet running: " << runningDescendants();
  EXPECT_FALSE(transport->retireDispatchProcess(identity)) << "forgotten once retired";
  EXPECT_FALSE(
      launch({R"({"type":"system","subtype":"init","session_id":"s"})", "#exit 0"}, identity).outcome.hasError());
  transport->releaseDispatchProcess(identity);
}

TEST_F(ClaudeTransportTest, WritesAnInputRecordJustUnderTheBoundAndRefusesOneAtIt) {
  const std::string overhead = R"({"t":""})";
  for (const std::size_t size : {ClaudeCLIStreamTransport::maximumInputBytes - 1,
                                 ClaudeCLIStreamTransport::maximumInputBytes}) {
    ClaudeStreamInvocation invocation = claudeInvocation(program, cwd.path());
    invocation.inputRecord = JSONValue::object({{"t", JSONValue::string(std::string(size - overhead.size(), 'x'))}});
    const Launched launched = launch({R"({"type":"system","subtype":"init","session_id":"s"})", "#exit 0"}, {},
                                     invocation);
    if (size < ClaudeCLIStreamTransport::maximumInputBytes) {
      EXPECT_FALSE(launched.outcome.hasError());
      ASSERT_TRUE(noDescendantRuns());
      const auto launches = claudeFixtureLaunches(cwd.path());
      ASSERT_EQ(launches.size(), 1u);
      EXPECT_EQ(launches[0]["input"].get<std::string>().size(), size + 1);
    } else {
      EXPECT_EQ(errorOf(launched.outcome),
                SessionProviderError(Case::malformedResponse, "Claude stream request exceeded the byte bound."));
    }
  }
  EXPECT_EQ(claudeFixtureLaunches(cwd.path()).size(), 1u);
}

TEST_F(ClaudeTransportTest, CancellationWhileWaitingStopsTheChild) {
  writeClaudeScript(cwd.path(), {"#wait"});
  CancellationSource cancellation;
  std::thread canceller([&] {
    EXPECT_TRUE(eventually([&] { return !claudeFixtureLaunches(cwd.path()).empty(); })) << "the child never started";
    cancellation.cancel();
  });
  const auto outcome = runTask(transport->start(claudeInvocation(program, cwd.path()), std::nullopt, records->sink(),
                                                terminations->sink(), cancellation.token()));
  canceller.join();
  const auto error = failureOf<Error<AsyncError>>(outcome);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), AsyncError::cancelled);
  EXPECT_TRUE(noDescendantRuns());
}

// The quit: a launch still waiting for its acceptance and an accepted child whose group ignores SIGINT and SIGTERM
// are both ended with their groups before the shutdown returns; the waiting launch fails, the accepted child's end
// is not reported as its own exit, and no launch starts afterwards.
TEST_F(ClaudeTransportTest, AShutdownEndsEveryChildBeforeItReturnsAndRefusesLaterLaunches) {
  const Launched accepted =
      launch({"#ignore-signals", "#grandchild 60", R"({"type":"system","subtype":"init","session_id":"s"})", "#wait"});
  ASSERT_FALSE(accepted.outcome.hasError());
  TemporaryDirectory lateCwd;
  writeClaudeScript(lateCwd.path(), {"#sleep 60", R"({"type":"system","subtype":"init","session_id":"s"})"});
  std::thread quitter([&] {
    EXPECT_TRUE(eventually([&] { return !claudeFixtureLaunches(lateCwd.path()).empty(); }))
        << "the late child never started";
    transport->shutdown();
    EXPECT_TRUE(noDescendantRuns(std::chrono::seconds(0))) << "a child outlived the shutdown: " << runningDescendants();
  });
  const auto waiting = runTask(transport->start(claudeInvocation(program, lateCwd.path()), std::nullopt,
                                                records->sink(), terminations->sink(), {}));
  quitter.join();
  EXPECT_TRUE(waiting.hasError());
  EXPECT_EQ(errorOf(launch({"#exit 0"}).outcome), SessionProviderError(Case::unavailable, "Claude stream could not launch."));
  EXPECT_TRUE(terminations->values().empty());
}

TEST_F(ClaudeTransportTest, LaunchesOnlyItsOwnProgram) {
  ClaudeStreamInvocation other = claudeInvocation(claudeFixtureProgram(home.path() / "elsewhere"), cwd.path());
  EXPECT_EQ(errorOf(launch({"#exit 0"}, {}, other).outcome),
            SessionProviderError(Case::processFailed, "Claude executable profile mismatch."));
  EXPECT_TRUE(claudeFixtureLaunches(cwd.path()).empty());
}

// Each launch first makes the files of Claude Code's config folder the user's alone ($CLAUDE_CONFIG_DIR, taken from
// the working folder as Claude Code takes it, else ~/.claude), and nothing else of the home or the project: an
// empty $CLAUDE_CONFIG_DIR, which has Claude Code keep its files in the project itself, narrows nothing.
TEST_F(ClaudeTransportTest, NarrowsOnlyTheConfigFolderClaudeCodeUses) {
  namespace fs = std::filesystem;
  const fs::path given = home.path() / "claude-config";
  const fs::path inProject = cwd.path() / "claude-config";
  struct Row {
    std::optional<std::string> configured;
    std::optional<fs::path> narrowed;
  };
  const Row rows[] = {{std::nullopt, home.path() / ".claude"},
                      {given.string(), given},
                      {"claude-config", inProject},
                      {"", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.configured.value_or("(unset)"));
    ScopedEnvironment environment;
    if (row.configured) {
      environment.set("CLAUDE_CONFIG_DIR", *row.configured);
    } else {
      environment.unset("CLAUDE_CONFIG_DIR");
    }
    const fs::path folders[] = {home.path() / ".claude", given, inProject, cwd.path()};
    for (const fs::path& folder : folders) {
      fs::create_directories(folder / "projects");
      std::ofstream(folder / "projects" / "session.jsonl") << "{}\n";
      fs::permissions(folder, fs::perms(0755));
      fs::permissions(folder / "projects", fs::perms(0755));
      fs::permissions(folder / "projects" / "session.jsonl", fs::perms(0644));
    }

    ASSERT_FALSE(launch({R"({"type":"system","subtype":"init","session_id":"s-1"})", "#exit 0"}).outcome.hasError());
    for (const fs::path& folder : folders) {
      const bool narrowed = folder == row.narrowed;
      EXPECT_EQ(fs::status(folder / "projects").permissions(), fs::perms(narrowed ? 0700 : 0755)) << folder;
      EXPECT_EQ(fs::status(folder / "projects" / "session.jsonl").permissions(), fs::perms(narrowed ? 0600 : 0644))
          << folder;
    }
  }
}

}  // namespace
}  // namespace roridud::testing
