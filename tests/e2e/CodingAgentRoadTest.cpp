// The third road with the real `roridud` program and the real coding agents, offline: a task said with the key
// held comes back from the agent loop as a proposal, is reviewed on the island without taking the editor's focus,
// is sent, and runs once in the agent; the island follows the run and its report, the summary line the prompt asks
// the agent to end with, is shown and spoken without its marker.

#include <chrono>
#include <string>

#include "CodingAgentRoad.hpp"

namespace roridud::e2e {
namespace {

const std::string kTask = "让 codex 在 roridud-demo 里加一个 README";
const std::string kDraft = "在 roridud-demo 里加一个 README";
// The agent's answer as JSON string content: its work, then the summary line.
const std::string kAgentAnswer = "我在 roridud-demo 里加了 README，并检查了格式。\\nRORIDUD_VOICE_SUMMARY: 已为演示项目加好说明文档";
const std::string kReport = "已为演示项目加好说明文档";
constexpr std::string_view kMarker = "RORIDUD_VOICE_SUMMARY";

TEST_F(CodingAgentRoadTest, ASpokenTaskReviewedOnTheIslandAndSentRunsOnceInCodexAndItsReportIsHeard) {
  ASSERT_NO_FATAL_FAILURE(prepareAgents(R"([{"text": ")" + kAgentAnswer + R"(", "chunks": 3, "delay_ms": 300}])"));
  const auto gateway = taskGateway(kTask, kDraft, "codex");
  ASSERT_NO_FATAL_FAILURE(sayTask(*gateway));
  auto& heard = *heard_;
  const auto& editor = editor_;
  const std::size_t rendersBefore = rendersBefore_;

  // One proposal, built from the production task capability the request offered.
  ASSERT_TRUE(program_->waitForLine("统一回路终态：task_review proposals=1", testing::processBudget)) << programLog();
  EXPECT_EQ(count(*gateway, "text", "agent.request"), 1U);
  bool offersTheTaskCapability = false;
  for (const json::Value& record : gateway->records()) {
    if (record.value("kind", "") != "text") continue;
    const json::Value frame = json::parse(record["text"].get<std::string>());
    if (frame.value("type", "") != "agent.request") continue;
    for (const json::Value& capability : frame["context"]["capabilities"]) {
      offersTheTaskCapability |= capability.value("name", "") == "propose_agent_task";
    }
  }
  EXPECT_TRUE(offersTheTaskCapability);

  // The review is on the island with the draft and its destination, and the editor keeps the focus.
  const testing::AtspiObject send = awaitIdentified("roridud.prompt-preview.send");
  ASSERT_TRUE(send) << programLog();
  ASSERT_TRUE(awaitIdentified("roridud.prompt-preview.editor")) << programLog();
  EXPECT_TRUE(awaitIdentified("roridud.prompt-preview.session"));
  EXPECT_TRUE(desktop().waitUntilFocused(editor->pid()));
  EXPECT_EQ(codexRunRequests(), 0U) << "dispatched before Send";
  // The listed session's agent was started with the program, before any Send (whether its handshake made the
  // deadline depends on the machine's load; a late one is tried again).
  EXPECT_TRUE(program_->waitForLine("Codex app-server request initialize written", testing::processBudget))
      << programLog();

  ASSERT_NO_FATAL_FAILURE(clickSend());

  // One run in Codex, followed on the island, its report spoken and heard.
  EXPECT_TRUE(eventually([&] { return codexRunRequests() >= 1; })) << programLog();
  EXPECT_TRUE(modelWasAsked("README"));
  EXPECT_TRUE(shows(kReport)) << programLog();
  EXPECT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 18'000; }, {.every = std::chrono::milliseconds(50)}))
      << "heard " << audibleSamples(heard.samples()) << " samples\n" << programLog();
  heard.stop();
  // The speech service writes its record once the render is answered, which may follow the first samples.
  EXPECT_TRUE(eventually([&] { return rendered(kReport, rendersBefore) >= 1; }));
  EXPECT_EQ(rendered(kReport, rendersBefore), 1U);
  EXPECT_EQ(rendered(std::string(kMarker), rendersBefore), 0U);
  EXPECT_FALSE(showsNow(std::string(kMarker))) << "the island shows the summary's marker";
  EXPECT_EQ(codexRunRequests(), 1U);
  EXPECT_EQ(desktop().focusedText(editor->pid(), ""), "");
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

}  // namespace
}  // namespace roridud::e2e
