// The third road with the real `roridud` program and the real coding agents, offline: a task said with the key
// held comes back from the agent loop as a proposal for review.

#include <chrono>
#include <memory>
#include <string>

#include "CodingAgentSurroundings.hpp"
#include "ProgramRoad.hpp"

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

  // The program started with `gateway`, the editor focused, and the task said with the key held.
  void sayTask(const fixtures::FakeGatewayProcess& gateway) {
    ASSERT_NO_FATAL_FAILURE(startProgram(gateway));
    editor_ = startEditor("line");
    ASSERT_NO_FATAL_FAILURE(dictateOnce(gateway, Press::hold));
  }

  // The Codex model double's requests that the program's runs made (the thread's first turn left out).
  std::size_t codexRunRequests() const { return surroundings_->codexModelRequests().size() - 1; }

  std::unique_ptr<CodingAgentSurroundings> surroundings_;
  std::string codexThread_;
  std::unique_ptr<testing::ChildProgram> editor_;
};

// The road as far as the application takes it today: the task comes back from the agent loop as one proposal
// for review, built from the production task capability the request offered, and nothing reaches the coding agent
// before the user sends it, nor goes beyond this machine.
TEST_F(CodingAgentRoadTest, ASpokenTaskBecomesOneProposalAndNothingRunsBeforeItIsSent) {
  ASSERT_NO_FATAL_FAILURE(prepareAgents(R"([{"text": ")" + kReport + R"("}])"));
  const auto gateway = taskGateway(kTask, kDraft, "codex");
  ASSERT_NO_FATAL_FAILURE(sayTask(*gateway));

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
  EXPECT_TRUE(desktop().waitUntilFocused(editor_->pid()));
  EXPECT_EQ(desktop().focusedText(editor_->pid(), ""), "");
  EXPECT_EQ(codexRunRequests(), 0U) << "dispatched before Send";
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

}  // namespace
}  // namespace roridud::e2e
