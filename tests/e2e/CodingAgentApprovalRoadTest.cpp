// The third road's approval with the real `roridud` program and the real Codex app server, offline: the reviewed
// task makes the model ask for a command that needs approval; the island shows the approval, the program speaks
// it with its challenge spelled out and shows the command and the phrase to say; a code that names no waiting
// approval is refused on the spot and said so; the user holds the key and says "approve challenge" with the
// shown token; the approval reaches the app server once, the command runs and the run completes.

#include <cctype>
#include <fstream>
#include <optional>
#include <string>

#include "CodingAgentRoad.hpp"
#include "agentvoice/ApprovalGuidance.hpp"

namespace roridud::e2e {
namespace {

const std::string kApprovalTask = "让 codex 在 roridud-demo 里建一个 approved.txt";
const std::string kApprovalDraft = "在 roridud-demo 里建一个 approved.txt";
const std::string kApprovalReport = "approved.txt 已经建好了。";
// The model asks to create the file with escalated permissions, so the app server asks for approval; once the
// command has run it reports.
const std::string kApprovalTurns =
    R"([{"tool": "exec_command", "arguments": {"cmd": "touch approved.txt", "sandbox_permissions": "require_escalated", "justification": "Create the requested file"}, "call_id": "call_1"},
        {"text": ")" + kApprovalReport + R"("}])";
constexpr std::string_view kChallengeCue = "approve challenge ";

// The challenge token a menu entry below `entry` shows, if any.
std::optional<std::string> shownChallenge(const TrayMenuEntry& entry) {
  if (const auto at = entry.label.find(kChallengeCue); at != std::string::npos) {
    std::string token;
    for (std::size_t i = at + kChallengeCue.size();
         i < entry.label.size() && std::isxdigit(static_cast<unsigned char>(entry.label[i])); ++i) {
      token += entry.label[i];
    }
    if (!token.empty()) return token;
  }
  for (const TrayMenuEntry& child : entry.children) {
    if (auto token = shownChallenge(child)) return token;
  }
  return std::nullopt;
}

// The label of the menu entry below `entry` that shows a challenge, or empty.
std::string challengeLine(const TrayMenuEntry& entry) {
  if (entry.label.find(kChallengeCue) != std::string::npos) return entry.label;
  for (const TrayMenuEntry& child : entry.children) {
    if (std::string line = challengeLine(child); !line.empty()) return line;
  }
  return {};
}

// Whether a menu entry below `entry` has a label holding `text`.
bool labelled(const TrayMenuEntry& entry, std::string_view text) {
  if (entry.label.find(text) != std::string::npos) return true;
  return std::any_of(entry.children.begin(), entry.children.end(),
                     [&](const TrayMenuEntry& child) { return labelled(child, text); });
}

// The model double's requests that carried the output of the approved command.
std::size_t commandOutputsSent(const CodingAgentSurroundings& surroundings) {
  std::size_t sent = 0;
  for (const json::Value& request : surroundings.codexModelRequests()) {
    const std::string text = request.dump();
    if (text.find("function_call_output") != std::string::npos && text.find("call_1") != std::string::npos) ++sent;
  }
  return sent;
}

TEST_F(CodingAgentRoadTest, ASpokenChallengeApprovesTheCommandOnceAndTheRunCompletes) {
  trayHost_ = std::make_unique<StatusNotifierHost>(
      desktop().programEnvironment(home_.path(), runtime_.path()).at("DBUS_SESSION_BUS_ADDRESS").value_or(""));
  ASSERT_EQ(trayHost_->error(), "");
  ASSERT_NO_FATAL_FAILURE(prepareAgents(kApprovalTurns));
  // The first commit carries the task; the second the words the test writes once the program showed the challenge.
  const fs::path approvalWords = gatewayFiles_.path() / "approval-words";
  const json::Value task{{"kind", "task"}, {"draft", kApprovalDraft}, {"target", "codex"}};
  json::Value scenario =
      gatewayScenario(transcriptFinal(kApprovalTask, 0.93), json::Value{{"scripts", {{kApprovalTask, task}}}});
  auto& rules = scenario["connections"][0]["rules"];
  rules[rules.size() - 1]["times"] = 1;
  rules.push_back(json::Value{
      {"on", "turn.commit"},
      {"do", json::Value::array({json::Value{{"send", transcriptFinal("$file:" + approvalWords.string(), 0.95)}}})}});
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), scenario);
  ASSERT_NO_FATAL_FAILURE(sayTask(*gateway));
  const auto [item, menu] = trayMenu();

  ASSERT_NO_FATAL_FAILURE(clickSend());

  // The island shows the exact command, the program speaks the approval, and its challenge stays shown for the
  // user to read once the announcement has been heard.
  ASSERT_TRUE(shows("touch approved.txt")) << programLog();
  EXPECT_TRUE(eventually([&] {
    return rendered("需要精确批准", rendersBefore_) + rendered("needs exact approval", rendersBefore_) >= 1;
  })) << "the approval was not spoken";
  const auto challenged = trayHost_->awaitLayout(
      item, menu, [](const TrayMenuEntry& root) { return shownChallenge(root).has_value(); });
  ASSERT_TRUE(challenged && shownChallenge(*challenged)) << "no challenge was shown\n" << programLog();
  const std::string token = *shownChallenge(*challenged);
  // The line shows the command and the phrase, not the provider's method or request id.
  const std::string line = challengeLine(*challenged);
  EXPECT_NE(line.find("touch approved.txt"), std::string::npos) << line;
  EXPECT_EQ(line.find("requestApprova"), std::string::npos) << line;
  EXPECT_EQ(line.find("request "), std::string::npos) << line;
  // The approval is spoken with its code, one character at a time in the task's language.
  EXPECT_TRUE(eventually([&] {
    return rendered(ApprovalGuidance::spelledCode(token, "zh-Hans"), rendersBefore_) >= 1;
  })) << "the challenge was not spoken\n" << programLog();
  EXPECT_FALSE(fs::exists(surroundings_->project() / "approved.txt")) << "ran before the approval";
  EXPECT_EQ(commandOutputsSent(*surroundings_), 0U);
  // Opened meanwhile, the tray's tasks list the run as waiting for the owner, and offer the island's keyboard entry.
  ASSERT_TRUE(trayHost_->aboutToShow(item, menu, 0)) << trayHost_->error();
  const auto tasks = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry& root) {
    const TrayMenuEntry* focus = root.find("键盘操作 Agent Island（Shift+Super+I）");
    return root.find("任务 · 1 项待输入") != nullptr && focus != nullptr && focus->enabled;
  });
  EXPECT_TRUE(tasks && tasks->find("任务 · 1 项待输入") != nullptr) << "the tasks do not show the waiting run";

  // A code that names no waiting approval is refused here, said so, and never reaches the gateway's agent.
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::size_t rendersBeforeWrong = desktop().tts().records().size();
  std::ofstream(approvalWords) << kChallengeCue << wrong;
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, 2));
  ASSERT_TRUE(program_->waitForLine("approval_challenge_refused", testing::processBudget)) << programLog();
  EXPECT_TRUE(eventually([&] {
    return rendered(ApprovalGuidance::unmatchedChallengeSentence("en"), rendersBeforeWrong) >= 1;
  })) << programLog();
  EXPECT_EQ(count(*gateway, "text", "agent.request"), 1U);
  EXPECT_FALSE(fs::exists(surroundings_->project() / "approved.txt")) << "a wrong code approved the command";

  // Held key, the challenge said with the token.
  std::ofstream(approvalWords, std::ios::trunc) << kChallengeCue << token;
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, 3));
  ASSERT_TRUE(program_->waitForLine("approval_challenge_reply", testing::processBudget)) << programLog();

  // The command runs once, the model hears its output once, and the run completes with its report.
  EXPECT_TRUE(eventually([&] { return fs::exists(surroundings_->project() / "approved.txt"); })) << programLog();
  EXPECT_TRUE(shows(kApprovalReport)) << programLog();
  // The menu opened before follows the run's end without being opened again.
  const auto ended = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry& root) {
    return root.find("任务 · 暂无运行") != nullptr;
  });
  EXPECT_TRUE(ended && ended->find("任务 · 暂无运行") != nullptr) << "the tasks still show the ended run";
  EXPECT_EQ(commandOutputsSent(*surroundings_), 1U);
  EXPECT_EQ(codexRunRequests(), 2U);
  // The words went to the agent, not to the agent loop or the editor.
  EXPECT_EQ(count(*gateway, "text", "agent.request"), 1U);
  EXPECT_EQ(desktop().focusedText(editor_->pid(), ""), "");
  const std::string log = programLog();
  std::size_t consumed = 0;
  for (auto at = log.find("approval_challenge_reply"); at != std::string::npos;
       at = log.find("approval_challenge_reply", at + 1)) {
    ++consumed;
  }
  EXPECT_EQ(consumed, 1U);
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

// A chained command cannot be approved from the program: the island and the status line say so, the approval is
// spoken with what the user can do, and a second task to that session, held behind it, says why it waits.
TEST_F(CodingAgentRoadTest, AChainedCommandSaysItCannotBeApprovedHereAndATaskHeldBehindItSaysWhy) {
  trayHost_ = std::make_unique<StatusNotifierHost>(
      desktop().programEnvironment(home_.path(), runtime_.path()).at("DBUS_SESSION_BUS_ADDRESS").value_or(""));
  ASSERT_EQ(trayHost_->error(), "");
  const std::string chainedTask = "让 codex 在 roridud-demo 里列出文件再建一个 chained.txt";
  const std::string chainedDraft = "在 roridud-demo 里列出文件再建一个 chained.txt";
  const std::string secondTask = "让 codex 在 roridud-demo 里加一个 README";
  const std::string secondDraft = "在 roridud-demo 里加一个 README";
  ASSERT_NO_FATAL_FAILURE(prepareAgents(
      R"([{"tool": "exec_command", "arguments": {"cmd": "ls; touch chained.txt", "sandbox_permissions": "require_escalated", "justification": "List and create the file"}, "call_id": "call_1"},
          {"text": "chained.txt 已经建好了。"}])"));
  const fs::path secondWords = gatewayFiles_.path() / "second-words";
  const json::Value first{{"kind", "task"}, {"draft", chainedDraft}, {"target", "codex"}};
  const json::Value second{{"kind", "task"}, {"draft", secondDraft}, {"target", "codex"}};
  json::Value scenario = gatewayScenario(transcriptFinal(chainedTask, 0.93),
                                         json::Value{{"scripts", {{chainedTask, first}, {secondTask, second}}}});
  auto& rules = scenario["connections"][0]["rules"];
  rules[rules.size() - 1]["times"] = 1;
  rules.push_back(json::Value{
      {"on", "turn.commit"},
      {"do", json::Value::array({json::Value{{"send", transcriptFinal("$file:" + secondWords.string(), 0.95)}}})}});
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), scenario);
  ASSERT_NO_FATAL_FAILURE(sayTask(*gateway));
  const auto [item, menu] = trayMenu();
  ASSERT_NO_FATAL_FAILURE(clickSend());

  // Shown and said: it cannot be approved here or by voice, and stopping the run is the way on.
  ASSERT_TRUE(shows("PROVIDER SESSION REQUIRED")) << programLog();
  EXPECT_TRUE(shows("Can't be approved here or by voice")) << programLog();
  EXPECT_TRUE(eventually([&] {
    return rendered("无法用语音或在浮岛上批准", rendersBefore_) >= 1;
  })) << programLog();
  const auto lined = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry& root) {
    return labelled(root, "无法语音或在浮岛批准");
  });
  EXPECT_TRUE(lined) << "the status line does not say why\n" << programLog();
  EXPECT_FALSE(fs::exists(surroundings_->project() / "chained.txt"));

  // A second task to the same session waits behind that approval, and the user hears why and what frees it.
  const std::size_t rendersBeforeSecond = desktop().tts().records().size();
  std::ofstream(secondWords) << secondTask;
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, 2));
  ASSERT_NO_FATAL_FAILURE(clickSend());
  EXPECT_TRUE(eventually([&] {
    return rendered(ApprovalGuidance::heldBehindApprovalSentence("zh-Hans", false), rendersBeforeSecond) >= 1;
  })) << programLog();
  EXPECT_EQ(codexRunRequests(), 1U) << "the second task ran past the waiting approval";
  EXPECT_FALSE(fs::exists(surroundings_->project() / "chained.txt"));
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

}  // namespace
}  // namespace roridud::e2e
