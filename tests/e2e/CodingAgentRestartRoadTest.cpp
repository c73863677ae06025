// The third road's keyboard and restart cases with the real `roridud` program and the real Codex app server,
// offline: a review sent from the keyboard once Shift+Super+I gave it the focus runs once and hands the focus back
// to the editor; a program quit while Codex works settles that run at its next start as of unknown outcome, says
// so aloud and on the island, says it at no later start, and sends nothing again.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "CodingAgentRoad.hpp"

namespace roridud::e2e {
namespace {

const std::string kRestartRoadTask = "让 codex 在 roridud-demo 里加一个 README";
const std::string kRestartRoadDraft = "在 roridud-demo 里加一个 README";
const std::string kRestartRoadReport = "README 已经加好了。";
// What the restart says of a run whose outcome it cannot know, in the task's language.
const std::string kRestartRoadUnknownOutcome = "应用重启前未能持久确认精确结果，请在原会话安全重试。";

constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kSuperL = 0xffeb;
constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kReturn = 0xff0d;

// `keysym` pressed and let go while `modifiers` are held, as a user's chord.
bool restartRoadChord(const std::string& display, std::initializer_list<std::uint32_t> modifiers, std::uint32_t keysym) {
  bool sent = true;
  for (const std::uint32_t modifier : modifiers) {
    sent = sent && testing::sendKeyEvents(display.c_str(), modifier, {{XCB_KEY_PRESS}});
  }
  sent = sent && testing::sendKeyEvents(display.c_str(), keysym, {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}});
  for (auto modifier = std::rbegin(modifiers); modifier != std::rend(modifiers); ++modifier) {
    sent = testing::sendKeyEvents(display.c_str(), *modifier, {{XCB_KEY_RELEASE}}) && sent;
  }
  return sent;
}

TEST_F(CodingAgentRoadTest, TheFocusShortcutGivesTheReviewTheKeyboardAndItsSendKeyRunsTheTaskOnce) {
  ASSERT_NO_FATAL_FAILURE(prepareAgents(R"([{"text": ")" + kRestartRoadReport + R"(", "chunks": 3}])"));
  const auto gateway = taskGateway(kRestartRoadTask, kRestartRoadDraft, "codex");
  ASSERT_NO_FATAL_FAILURE(sayTask(*gateway));
  const std::string display = desktop().display();

  ASSERT_TRUE(awaitIdentified("roridud.prompt-preview.send")) << programLog();
  ASSERT_TRUE(awaitIdentified("roridud.prompt-preview.editor")) << programLog();
  ASSERT_TRUE(desktop().waitUntilFocused(editor_->pid())) << "the review took the editor's focus";

  // The island may be on screen before the window manager manages it, and a request to activate a window it does
  // not manage yet is dropped: the shortcut is pressed again until the program has the keyboard.
  bool focused = false;
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       !focused && std::chrono::steady_clock::now() < bound;) {
    ASSERT_TRUE(restartRoadChord(display, {kShiftL, kSuperL}, 'i'));
    focused = desktop().waitUntilFocused(program_->pid());
  }
  ASSERT_TRUE(focused) << "Shift+Super+I gave the review no focus\n" << programLog();
  EXPECT_EQ(codexRunRequests(), 0U) << "the shortcut sent the review";

  // Return alone is a line in the draft; Control+Return is Send.
  ASSERT_TRUE(restartRoadChord(display, {kControlL}, kReturn));
  EXPECT_TRUE(eventually([&] { return codexRunRequests() >= 1; })) << programLog();
  EXPECT_TRUE(modelWasAsked(kRestartRoadDraft));
  EXPECT_TRUE(shows(kRestartRoadReport)) << programLog();
  EXPECT_TRUE(desktop().waitUntilFocused(editor_->pid())) << "Send kept the focus\n" << programLog();
  EXPECT_TRUE(eventually([&] { return rendered(kRestartRoadReport, rendersBefore_) >= 1; })) << programLog();
  EXPECT_EQ(codexRunRequests(), 1U);
  EXPECT_EQ(desktop().focusedText(editor_->pid(), ""), "");
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

TEST_F(CodingAgentRoadTest, AProgramQuitWhileCodexWorksSettlesTheRunAsUnknownAtItsNextStartAndSendsNothingAgain) {
  // The run's answer waits long beyond the test: Codex is still working when the program quits.
  ASSERT_NO_FATAL_FAILURE(
      prepareAgents(R"([{"text": ")" + kRestartRoadReport + R"(", "delay_ms": 600000}])"));
  const json::Value task{{"kind", "task"}, {"draft", kRestartRoadDraft}, {"target", "codex"}};
  json::Value scenario = gatewayScenario(transcriptFinal(kRestartRoadTask, 0.93),
                                         json::Value{{"scripts", {{kRestartRoadTask, task}}}});
  // The gateway takes the program's stream again after each of the two restarts.
  scenario["connections"].push_back(scenario["connections"][0]);
  scenario["connections"].push_back(scenario["connections"][0]);
  scenario["concurrent"] = true;
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), scenario);
  ASSERT_NO_FATAL_FAILURE(sayTask(*gateway));

  ASSERT_NO_FATAL_FAILURE(clickSend());
  ASSERT_TRUE(eventually([&] { return codexRunRequests() >= 1; })) << programLog();

  // The user quits.
  program_->signal(SIGTERM);
  const auto status = program_->waitForExit(testing::processBudget);
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << programLog();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << programLog();
  const std::string firstLog = program_->errorOutput();
  heard_->stop();

  testing::MonitorRecording heard(desktop().pulse().server(), gatewayFiles_.path() / "heard-again.raw",
                                  "heard");
  ASSERT_TRUE(heard.started());
  const std::size_t rendersBeforeRestart = desktop().tts().records().size();
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2)) << firstLog;

  EXPECT_TRUE(eventually([&] { return rendered(kRestartRoadUnknownOutcome, rendersBeforeRestart) >= 1; }))
      << firstLog << "\n--- after the restart:\n" << programLog();
  EXPECT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 18'000; }, {.every = std::chrono::milliseconds(50)}))
      << "heard " << audibleSamples(heard.samples()) << " samples\n" << programLog();
  heard.stop();
  EXPECT_TRUE(shows(kRestartRoadUnknownOutcome)) << programLog();
  EXPECT_EQ(rendered(kRestartRoadUnknownOutcome, rendersBeforeRestart), 1U);
  EXPECT_EQ(rendered(kRestartRoadReport, rendersBefore_), 0U);

  // Heard in full, the notice is never offered again: the next start settles nothing and says nothing.
  ASSERT_TRUE(program_->waitForLine("播报已完整播出", testing::processBudget)) << programLog();
  program_->signal(SIGTERM);
  ASSERT_TRUE(program_->waitForExit(testing::processBudget).has_value()) << programLog();
  const std::size_t rendersBeforeThirdStart = desktop().tts().records().size();
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 3));
  // The listed agent is started once the recovery has run: whatever that offered again, the log said by then.
  ASSERT_TRUE(program_->waitForLine("Codex app-server request initialize written", testing::processBudget))
      << programLog();
  EXPECT_EQ(programLog().find("已结算上次未完成的工作"), std::string::npos) << programLog();
  EXPECT_EQ(rendered(kRestartRoadUnknownOutcome, rendersBeforeThirdStart), 0U);
  EXPECT_EQ(codexRunRequests(), 1U) << "the run was sent again";
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

}  // namespace
}  // namespace roridud::e2e
