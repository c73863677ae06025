// The third road with the real `roridud` program and the real coding agents, offline: a task said with the key
// held comes back from the agent loop as a proposal, is reviewed on the island without taking the editor's focus,
// is sent, and runs once in the agent; the island follows the run and its report is spoken.

#include <chrono>
#include <memory>
#include <string>

#include "CodingAgentSurroundings.hpp"
#include "ProgramRoad.hpp"
#include "support/AtspiFind.hpp"

namespace roridud::e2e {
namespace {

const std::string kTask = "让 codex 在 roridud-demo 里加一个 README";
const std::string kDraft = "在 roridud-demo 里加一个 README";
const std::string kReport = "README 已经加好了。";

class CodingAgentRoadTest : public ProgramRoadsTest {
 protected:
  void TearDown() override {
    ProgramRoadsTest::TearDown();
    if (surroundings_ && HasFailure()) {
      std::cerr << "connections the proxy refused:\n" << surroundings_->outsideAttempts();
    }
    surroundings_.reset();
  }

  // The agents' surroundings in the test's home, a Codex thread in the project that the sessions document lists,
  // and the program's environment pointed at them. `codexTurns` follow the thread's first answer.
  void prepareAgents(const std::string& codexTurns, const std::string& claudeTurns = R"([{"text": "OK"}])") {
    for (const fs::path& program : {CodingAgentSurroundings::codexProgram(), CodingAgentSurroundings::claudeProgram()}) {
      ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " is missing: run scripts/install-agents";
    }
    json::Value turns = json::parse(codexTurns);
    turns.insert(turns.begin(), json::Value{{"text", "Ready."}});
    surroundings_ = std::make_unique<CodingAgentSurroundings>(home_.path(), json::write(turns), claudeTurns);
    ASSERT_TRUE(surroundings_->started()) << "the model doubles did not start";
    std::string error;
    codexThread_ = surroundings_->startCodexThread(error);
    ASSERT_FALSE(codexThread_.empty()) << error << "\n" << surroundings_->outsideAttempts();
    surroundings_->publish({{.source = "codex",
                             .sessionID = codexThread_,
                             .cwd = surroundings_->project().string(),
                             .projectTitle = CodingAgentSurroundings::kProject,
                             .status = "idle",
                             .pendingRequestID = "",
                             .pendingAction = ""}});
    surroundings_->addTo(extraEnvironment_);
  }

  // A gateway whose agent loop answers `spoken` with a task proposal of `draft` for `target`.
  std::unique_ptr<fixtures::FakeGatewayProcess> taskGateway(const std::string& spoken, const std::string& draft,
                                                            const std::string& target) {
    const json::Value task{{"kind", "task"}, {"draft", draft}, {"target", target}};
    return desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(spoken, 0.93),
                                                                        json::Value{{"scripts", {{spoken, task}}}}));
  }

  // The program started with `gateway`, the editor focused, the loudspeaker recorded, and the task said with the
  // key held.
  void sayTask(const fixtures::FakeGatewayProcess& gateway) {
    ASSERT_NO_FATAL_FAILURE(startProgram(gateway));
    editor_ = startEditor("line");
    heard_ = std::make_unique<testing::MonitorRecording>(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw",
                                                         "heard");
    ASSERT_TRUE(heard_->started());
    rendersBefore_ = desktop().tts().records().size();
    ASSERT_NO_FATAL_FAILURE(dictateOnce(gateway, Press::hold));
  }

  // The program's object published as `identifier`, once it is there.
  testing::AtspiObject awaitIdentified(const std::string& identifier) {
    testing::AtspiObject found;
    eventually([&] { return (found = testing::atspiFindIdentified(program_->pid(), identifier)) != nullptr; },
               std::chrono::milliseconds(100));
    return found;
  }

  // Whether the program shows an object whose accessible name holds `text`, within the budget.
  bool shows(const std::string& text) {
    return eventually(
        [&] {
          return testing::atspiFindInApplication(program_->pid(), [&](AtspiAccessible* node) {
                   return testing::atspiText(atspi_accessible_get_name(node, nullptr)).find(text) != std::string::npos;
                 }) != nullptr;
        },
        std::chrono::milliseconds(100));
  }

  // The Codex model double's requests that the program's runs made (the thread's first turn left out).
  std::size_t codexRunRequests() const { return surroundings_->codexModelRequests().size() - 1; }

  // Whether a request of the program's runs carried `text` to the model.
  bool modelWasAsked(const std::string& text) const {
    const auto requests = surroundings_->codexModelRequests();
    return std::any_of(requests.begin() + 1, requests.end(),
                       [&](const json::Value& request) { return request.dump().find(text) != std::string::npos; });
  }

  // How many times the speech service rendered `text`, from its `from`th render on.
  static std::size_t rendered(const std::string& text, std::size_t from) {
    const auto records = desktop().tts().records();
    return static_cast<std::size_t>(std::count_if(
        records.begin() + static_cast<std::ptrdiff_t>(from), records.end(), [&](const json::Value& record) {
          return json::parse(record["body"].get<std::string>()).value("text", "").find(text) != std::string::npos;
        }));
  }

  std::unique_ptr<CodingAgentSurroundings> surroundings_;
  std::string codexThread_;
  std::unique_ptr<testing::ChildProgram> editor_;
  std::unique_ptr<testing::MonitorRecording> heard_;
  std::size_t rendersBefore_ = 0;  // the speech service's renders before the task was said
};

TEST_F(CodingAgentRoadTest, ASpokenTaskReviewedOnTheIslandAndSentRunsOnceInCodexAndItsReportIsHeard) {
  ASSERT_NO_FATAL_FAILURE(prepareAgents(R"([{"text": ")" + kReport + R"(", "chunks": 3, "delay_ms": 300}])"));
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

  std::optional<std::pair<int, int>> centre;
  ASSERT_TRUE(eventually([&] { return (centre = testing::atspiCentre(send.get())).has_value(); }));
  ASSERT_TRUE(testing::clickAt(desktop().display().c_str(), centre->first, centre->second));

  // One run in Codex, followed on the island, its report spoken and heard.
  EXPECT_TRUE(eventually([&] { return codexRunRequests() >= 1; })) << programLog();
  EXPECT_TRUE(modelWasAsked("README"));
  EXPECT_TRUE(shows(kReport)) << programLog();
  EXPECT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 18'000; }, std::chrono::milliseconds(50)))
      << "heard " << audibleSamples(heard.samples()) << " samples\n" << programLog();
  heard.stop();
  // The speech service writes its record once the render is answered, which may follow the first samples.
  EXPECT_TRUE(eventually([&] { return rendered(kReport, rendersBefore) >= 1; }));
  EXPECT_EQ(rendered(kReport, rendersBefore), 1U);
  EXPECT_EQ(codexRunRequests(), 1U);
  EXPECT_EQ(desktop().focusedText(editor->pid(), ""), "");
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

}  // namespace
}  // namespace roridud::e2e
