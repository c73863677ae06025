// The coding-agent road with Claude Code: a task said for "claude" is reviewed on the island and sent to the
// Claude Code session the sessions document lists beside a Codex thread of the same project; its answer is shown
// and its report heard. While a run works, the island's "Stop run" ends the child's whole process group.

#include <dirent.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "CodingAgentRoad.hpp"
#include "island/AgentIslandModel.hpp"

namespace roridud::e2e {
namespace {

// Not naming the project, which both listed sessions share: the review would then offer both, Codex first.
const std::string kClaudeTask = "让 claude 加一个 README";
const std::string kClaudeDraft = "加一个 README";
const std::string kClaudeReport = "README 已经加好了。";

// What /proc says of one process: its parent, its process group and its state letter.
struct ClaudeRoadProcess {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = 0;
  std::string commandLine;
};

std::vector<ClaudeRoadProcess> claudeRoadProcesses() {
  std::vector<ClaudeRoadProcess> found;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return found;
  while (const dirent* entry = ::readdir(processes)) {
    const std::string_view name(entry->d_name);
    ClaudeRoadProcess process;
    if (std::from_chars(name.data(), name.data() + name.size(), process.pid).ec != std::errc()) continue;
    std::ifstream stat("/proc/" + std::string(name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command's name may hold spaces and parentheses: the fields follow the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream(line.substr(close + 2)) >> process.state >> process.parent >> process.group;
    std::ifstream command("/proc/" + std::string(name) + "/cmdline");
    std::getline(command, process.commandLine, '\0');
    found.push_back(std::move(process));
  }
  ::closedir(processes);
  return found;
}

// The members of process group `group` that may still act (zombies have ended).
std::set<pid_t> claudeRoadGroupMembers(pid_t group) {
  std::set<pid_t> members;
  for (const ClaudeRoadProcess& process : claudeRoadProcesses()) {
    if (process.group == group && process.state != 'Z') members.insert(process.pid);
  }
  return members;
}

class CodingAgentClaudeRoadTest : public CodingAgentRoadTest {
 protected:
  // The road's agents, with a Claude Code session in the same project beside the Codex thread, listed first;
  // `claudeTurns` follow the session's first answer.
  void prepareClaude(const std::string& claudeTurns) {
    json::Value turns = json::parse(claudeTurns);
    turns.insert(turns.begin(), json::Value{{"text", "Ready."}});
    ASSERT_NO_FATAL_FAILURE(prepareAgents("[]", json::write(turns)));
    std::string error;
    claudeSession_ = surroundings_->startClaudeSession(error);
    ASSERT_FALSE(claudeSession_.empty()) << error << "\n" << surroundings_->outsideAttempts();
    const auto listed = [&](const std::string& source, const std::string& sessionID) {
      PublishedSession session;
      session.source = source;
      session.sessionID = sessionID;
      session.cwd = surroundings_->project().string();
      session.projectTitle = CodingAgentSurroundings::kProject;
      return session;
    };
    surroundings_->publish({listed("claude", claudeSession_), listed("codex", codexThread_)});
  }

  // The task said for Claude Code, its review on the island, and Send clicked.
  void sendReviewedClaudeTask() {
    gateway_ = taskGateway(kClaudeTask, kClaudeDraft, "claude");
    ASSERT_NO_FATAL_FAILURE(sayTask(*gateway_));
    const testing::AtspiObject send = awaitIdentified("roridud.prompt-preview.send");
    ASSERT_TRUE(send) << programLog();
    const testing::AtspiObject session = awaitIdentified("roridud.prompt-preview.session");
    ASSERT_TRUE(session);
    EXPECT_NE(testing::atspiText(atspi_accessible_get_name(session.get(), nullptr)).find("Claude"), std::string::npos);
    EXPECT_EQ(claudeRunRequests(), 0U) << "dispatched before Send";
    ASSERT_NO_FATAL_FAILURE(click(send.get()));
  }

  // Clicks the program's object whose accessible name `matches`, once it is on screen.
  void clickNamed(const std::function<bool(const std::string&)>& matches) {
    testing::AtspiObject found;
    ASSERT_TRUE(eventually(
        [&] {
          return (found = testing::atspiFindInApplication(program_->pid(), [&](AtspiAccessible* node) {
                    return matches(testing::atspiText(atspi_accessible_get_name(node, nullptr)));
                  })) != nullptr;
        },
        {.every = std::chrono::milliseconds(100)}))
        << programLog();
    ASSERT_NO_FATAL_FAILURE(click(found.get()));
  }

  void click(AtspiAccessible* object) {
    std::optional<std::pair<int, int>> centre;
    ASSERT_TRUE(eventually([&] { return (centre = testing::atspiCentre(object)).has_value(); }));
    ASSERT_TRUE(testing::clickAt(desktop().display().c_str(), centre->first, centre->second));
  }

  // The Messages double's turns that the program's runs asked for (the session's first turn and side requests,
  // such as token counts, left out).
  std::size_t claudeRunRequests() const {
    const auto requests = surroundings_->claudeModelRequests();
    const auto turns = std::count_if(requests.begin(), requests.end(), [](const json::Value& request) {
      return request.value("method", "") == "POST" && request.value("path", "").starts_with("/v1/messages") &&
             request.value("path", "").find("count_tokens") == std::string::npos;
    });
    return turns == 0 ? 0 : static_cast<std::size_t>(turns) - 1;
  }

  // The Claude Code child the program runs: its child leading a group of its own with "claude" in its command.
  std::optional<ClaudeRoadProcess> claudeChild() const {
    for (const ClaudeRoadProcess& process : claudeRoadProcesses()) {
      if (process.parent == program_->pid() && process.group == process.pid && process.state != 'Z' &&
          process.commandLine.find("claude") != std::string::npos) {
        return process;
      }
    }
    return std::nullopt;
  }

  // The user's Claude Code in ~/.local/bin, where the program looks first: its first start takes `seconds` longer
  // than the pinned program's, as a machine busy on every core made it; every later start is the pinned program's.
  void installLateClaude(int seconds) {
    const fs::path bin = home_.path() / ".local/bin";
    fs::create_directories(bin);
    const fs::path started = home_.path() / "tmp/claude-started-once";
    std::ofstream(bin / "claude") << "#!/bin/sh\nif [ ! -e '" << started.string() << "' ]; then : > '" << started.string()
                                  << "'; sleep " << seconds << "; fi\nexec '"
                                  << CodingAgentSurroundings::claudeProgram().string() << "' \"$@\"\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
  }

  // The task said again with the key held (the `turn`th turn), its review shown and Send taken.
  void sendTheTaskAgain(std::size_t turn) {
    ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway_, Press::hold, turn));
    ASSERT_TRUE(eventually([&] { return occurrences(kReviewShown) == turn; })) << programLog();
    ASSERT_NO_FATAL_FAILURE(clickSend());
  }

  std::string claudeSession_;
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
};

TEST_F(CodingAgentClaudeRoadTest, ATaskForClaudeReviewedAndSentRunsOnceInClaudeCodeAndItsReportIsHeard) {
  ASSERT_NO_FATAL_FAILURE(prepareClaude(R"([{"text": "我在 roridud-demo 里写好了 README。\nRORIDUD_VOICE_SUMMARY: )" +
                                        kClaudeReport + R"(", "chunks": 3, "delay_ms": 300}])"));
  ASSERT_NO_FATAL_FAILURE(sendReviewedClaudeTask());

  EXPECT_TRUE(eventually([&] { return claudeRunRequests() >= 1; })) << programLog();
  EXPECT_TRUE(shows(kClaudeReport)) << programLog();
  EXPECT_TRUE(eventually([&] { return audibleSamples(heard_->samples()) >= 18'000; }, {.every = std::chrono::milliseconds(50)}))
      << "heard " << audibleSamples(heard_->samples()) << " samples\n" << programLog();
  heard_->stop();
  EXPECT_TRUE(eventually([&] { return rendered(kClaudeReport, rendersBefore_) >= 1; }));
  EXPECT_EQ(rendered(kClaudeReport, rendersBefore_), 1U);
  // Once, to Claude Code alone: the resumed session carried the task to the model.
  EXPECT_EQ(claudeRunRequests(), 1U);
  EXPECT_EQ(codexRunRequests(), 0U);
  const auto requests = surroundings_->claudeModelRequests();
  EXPECT_NE(requests.back().dump().find("README"), std::string::npos);
  EXPECT_NE(requests.back().dump().find("Ready."), std::string::npos) << "the listed session was not resumed";
  EXPECT_TRUE(eventually([&] { return !claudeChild(); })) << "the finished run's child still runs";
  EXPECT_EQ(desktop().focusedText(editor_->pid(), ""), "");
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

TEST_F(CodingAgentClaudeRoadTest, StopOnTheIslandEndsTheWorkingChildsWholeProcessGroup) {
  // The model holds the turn far longer than the test.
  ASSERT_NO_FATAL_FAILURE(prepareClaude(R"([{"text": "late", "delay_ms": 600000}])"));
  ASSERT_NO_FATAL_FAILURE(sendReviewedClaudeTask());

  // The agent works: the model was asked and the child's group is alive.
  ASSERT_TRUE(eventually([&] { return claudeRunRequests() >= 1; })) << programLog();
  std::optional<ClaudeRoadProcess> child;
  ASSERT_TRUE(eventually([&] { return (child = claudeChild()).has_value(); })) << programLog();
  const pid_t group = child->group;
  ASSERT_FALSE(claudeRoadGroupMembers(group).empty());

  // On the island: the working pill opens the sessions, the run's row its detail, where it is stopped.
  ASSERT_NO_FATAL_FAILURE(clickNamed([](const std::string& name) { return name == "Show all agent sessions"; }));
  ASSERT_NO_FATAL_FAILURE(clickNamed([](const std::string& name) {
    return name.starts_with(std::string(CodingAgentSurroundings::kProject) + ", ");
  }));
  ASSERT_NO_FATAL_FAILURE(clickNamed([](const std::string& name) { return name == "Stop run"; }));

  // The island shows a stopped run for a few seconds only, which a loaded machine's walk of the accessibility
  // tree can miss: its log says when it took the run's cancelled output, once the provider saw the group end.
  EXPECT_TRUE(eventually([&] { return programLog().find("Agent Island shows a cancelled output") != std::string::npos; }))
      << programLog();
  EXPECT_TRUE(eventually([&] { return claudeRoadGroupMembers(group).empty(); }))
      << "still in the group: " << claudeRoadGroupMembers(group).size() << "\n" << programLog();
  // Nothing of the group is left to ask the model again.
  EXPECT_EQ(claudeRunRequests(), 1U);
  EXPECT_EQ(codexRunRequests(), 0U);
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

// Claude Code starting later than the run's acknowledgement allows leaves the dispatch's outcome uncertain: the
// session's lane freezes and refuses the next task for it, while the island keeps the uncertain run's "Stop run"
// and says that it releases the session, and so does the spoken report; the refusal is heard once, saying so too;
// the stop releases the session, and the task said after it reaches Claude Code once.
TEST_F(CodingAgentClaudeRoadTest, ALateStartFreezesTheSessionUntilTheIslandsStopReleasesIt) {
  ASSERT_NO_FATAL_FAILURE(prepareClaude(R"([{"text": "我在 roridud-demo 里写好了 README。\nRORIDUD_VOICE_SUMMARY: )" +
                                        kClaudeReport + R"("}])"));
  installLateClaude(20);
  ASSERT_NO_FATAL_FAILURE(sendReviewedClaudeTask());
  const std::string hint(std::string_view(AgentIslandModel::releaseHint).substr(std::string_view(" · ").size()));
  ASSERT_TRUE(shows(hint)) << "the island never said how to release the session\n" << programLog();
  EXPECT_EQ(claudeRunRequests(), 0U);
  EXPECT_TRUE(eventually([&] { return rendered("Stop run", rendersBefore_) >= 1; }))
      << "the spoken report never said how to release the session\n" << programLog();

  // Refused while the lane is frozen.
  const std::size_t refusals = occurrences("精确 session dispatch 被拒绝");
  const std::size_t rendersBeforeRefusal = desktop().tts().records().size();
  ASSERT_NO_FATAL_FAILURE(sendTheTaskAgain(2));
  ASSERT_TRUE(eventually([&] { return occurrences("精确 session dispatch 被拒绝") > refusals; })) << programLog();
  EXPECT_TRUE(eventually([&] { return rendered("Stop run", rendersBeforeRefusal) >= 1; }))
      << "the refusal was never heard saying how to go on\n" << programLog();

  // The island's stop of the uncertain run releases the lane.
  // The button by its exact name: the reports of the uncertain and the refused run name it in their text too.
  const auto offersStopRun = [this] {
    return testing::atspiFindInApplication(program_->pid(), [](AtspiAccessible* node) {
             return testing::atspiText(atspi_accessible_get_name(node, nullptr)) == "Stop run";
           }) != nullptr;
  };
  if (!offersStopRun()) {
    ASSERT_NO_FATAL_FAILURE(clickNamed([](const std::string& name) { return name == "Show all agent sessions"; }));
    ASSERT_NO_FATAL_FAILURE(clickNamed([](const std::string& name) {
      return name.starts_with(std::string(CodingAgentSurroundings::kProject) + ", ");
    }));
  }
  ASSERT_NO_FATAL_FAILURE(clickNamed([](const std::string& name) { return name == "Stop run"; }));
  EXPECT_TRUE(eventually([&] { return !offersStopRun(); })) << "the stop was not taken\n" << programLog();

  // The next task is sent, once.
  const std::size_t refusedBefore = occurrences("精确 session dispatch 被拒绝");
  ASSERT_NO_FATAL_FAILURE(sendTheTaskAgain(3));
  EXPECT_TRUE(eventually([&] { return claudeRunRequests() >= 1; })) << programLog();
  EXPECT_TRUE(shows(kClaudeReport)) << programLog();
  EXPECT_EQ(claudeRunRequests(), 1U);
  EXPECT_EQ(occurrences("精确 session dispatch 被拒绝"), refusedBefore) << programLog();
  EXPECT_EQ(codexRunRequests(), 0U);
  // By the next task's report everything said before it was heard: the refusal once.
  EXPECT_TRUE(eventually([&] { return rendered(kClaudeReport, rendersBeforeRefusal) >= 1; })) << programLog();
  const std::size_t failures = rendered("遇到错误", rendersBeforeRefusal) + rendered(" hit an error. ", rendersBeforeRefusal);
  EXPECT_EQ(failures, 1U) << "the refusal was not heard exactly once\n" << programLog();
}

}  // namespace
}  // namespace roridud::e2e
