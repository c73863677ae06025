// A dispatch is durable before any provider sees it: a process killed at any point of a burst of dispatches
// leaves, for every run, all five records or none, and never a run the provider was asked for without them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConversationHarness.hpp"
#include "support/KilledChild.hpp"

namespace roridud::conversation_test {

using testing::reportToParent;
using testing::startReportingChild;

namespace {

constexpr const char* homeVariable = "RORIDUD_CONVERSATION_KILL_HOME";
constexpr int sessionCount = 40;

void report(const std::string& line) { reportToParent(line); }

// Runs only as the child of the kill test below: dispatches one prompt after another, each to the next of 40
// sessions, and reports every run the provider is asked for before the provider takes it, until it is killed.
TEST(ConversationDispatchKill, DISABLED_ChildDispatchesUntilKilled) {
  const char* home = std::getenv(homeVariable);
  ASSERT_NE(home, nullptr);
  ConversationWorld world(home);
  world.codex->duringDispatch = [](ScriptedDispatch& dispatch) {
    report("dispatched " + dispatch.request.runID.rawValue());
    dispatch.accept();
  };
  std::vector<SessionBinding> bindings;
  for (int index = 0; index < sessionCount; ++index) {
    bindings.push_back(world.ingest("thread-" + std::to_string(index)));
  }
  report("ready");
  for (std::size_t index = 0;; ++index) (void)world.dispatch(bindings[index % bindings.size()]);
}

struct ChildReport {
  std::vector<std::string> dispatched;
  bool timedOut = false;
};

// Reads the child's reports; once `wanted` dispatches were reported, waits `delay` and kills it.
ChildReport runAndKill(pid_t child, int readEnd, std::size_t wanted, std::chrono::microseconds delay) {
  ChildReport result;
  std::string pending;
  bool ready = false;
  bool killed = false;
  for (;;) {
    pollfd descriptor{readEnd, POLLIN, 0};
    if (::poll(&descriptor, 1, 120'000) <= 0) {
      result.timedOut = true;
      ::kill(child, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t count = ::read(readEnd, buffer, sizeof buffer);
    if (count <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line == "ready") ready = true;
      if (line.starts_with("dispatched ")) result.dispatched.push_back(line.substr(11));
    }
    if (!killed && ready && result.dispatched.size() >= wanted) {
      std::this_thread::sleep_for(delay);
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
  return result;
}

pid_t startChild(const std::string& home, int writeEnd) {
  return startReportingChild("ConversationDispatchKill.DISABLED_ChildDispatchesUntilKilled", homeVariable, home,
                             writeEnd);
}

TEST(ConversationDispatchKill, AKilledDispatchLeavesAllFiveRecordsOrNone) {
#if defined(__SANITIZE_THREAD__)
  // A hundred sanitized children are slow, and the children's deaths are the point here, not their threads.
  GTEST_SKIP() << "runs in the other builds";
#endif
  testing::TemporaryDirectory home;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<std::string> dispatched;

  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const pid_t child = startChild(home.path().string(), pipeEnds[1]);
    ASSERT_GE(child, 0);
    ::close(pipeEnds[1]);
    const std::size_t wanted = std::uniform_int_distribution<std::size_t>(0, 6)(random);
    const std::chrono::microseconds delay(std::uniform_int_distribution<int>(0, 5'000)(random));
    const ChildReport result = runAndKill(child, pipeEnds[0], wanted, delay);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with status " << status;
    dispatched.insert(result.dispatched.begin(), result.dispatched.end());

    testing::FixedKeyProvider keys;
    SecureLocalStore reopened(home.path() / "runtime.sqlite3", keys);
    const OwnerID owner("owner-1");
    const auto runs = reopened.list<AgentRunRecord>(owner, 10'000, 0);
    const auto turns = reopened.list<VoiceTurnRecord>(owner, 10'000, 0);
    // Every dispatch writes one turn and one run: a turn without its run is half a dispatch.
    ASSERT_EQ(runs.size(), turns.size());
    std::set<std::string> stored;
    for (const AgentRunRecord& run : runs) {
      stored.insert(run.id.rawValue());
      const auto turn = reopened.load<VoiceTurnRecord>(run.sourceTurnID.rawValue(), owner);
      const auto task = reopened.load<AgentTaskRecord>(run.taskID.rawValue(), owner);
      const auto binding = reopened.load<SessionBindingRecord>(run.bindingID.rawValue(), owner);
      EXPECT_EQ(binding.taskID, task.id);
      EXPECT_EQ(reopened.load<VoiceConversationRecord>(task.conversationID.rawValue(), owner).id, turn.conversationID);
    }
    for (const std::string& runID : dispatched) EXPECT_TRUE(stored.contains(runID)) << runID;
  }
  EXPECT_FALSE(dispatched.empty());
}

}  // namespace
}  // namespace roridud::conversation_test
