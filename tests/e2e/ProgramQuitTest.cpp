// Quitting the real `roridud` program at each stage of each road: SIGTERM, as a desktop session's end sends it,
// ends the process (built with AddressSanitizer, which would end it otherwise and say so) with status 0, leaves
// none of the processes it started (the coding agent's app server among them) and no file half written.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoundedRecordingRoad.hpp"
#include "CodingAgentRoad.hpp"
#include "ReviewedNotesServer.hpp"

namespace roridud::e2e {
namespace {

// Where the program stands when the signal comes.
enum class QuitStage {
  idleAfterLaunch,
  dictating,
  agentRoundHeld,
  answerSpoken,
  promptReviewShown,
  codingAgentWorking,
  personalMCPServerSearched,
  boundedRecording,
  uploadAwaited
};

// A process as it was when seen: its identifier and start time, so that a later process given the same
// identifier is not taken for it.
struct SeenProcess {
  pid_t pid = 0;
  std::string started;
  std::string command;
};

// Field `field` (counted from 1, the state being 3) of /proc/PID/stat, "" when the process is gone.
std::string quitStatField(pid_t pid, int field) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return "";
  // After the command's closing parenthesis, from the state on.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string value;
  for (int at = 3; at <= field && rest >> value; ++at) {
  }
  return value;
}

// Every process descended from `root` now.
std::vector<SeenProcess> descendantsOf(pid_t root) {
  std::vector<pid_t> parents{root};
  std::vector<SeenProcess> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const pid_t pid = std::stoi(name);
      if (std::ranges::find(parents, pid) != parents.end()) continue;
      const std::string parent = quitStatField(pid, 4);
      if (parent.empty() || std::ranges::find(parents, std::stoi(parent)) == parents.end()) continue;
      parents.push_back(pid);
      // Read by line (the arguments hold no line feed): a process that ends between the open and the read fails
      // the read (ESRCH), which getline takes as no line where an istreambuf_iterator threw out of the test.
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string command;
      std::getline(cmdline, command);
      std::replace(command.begin(), command.end(), '\0', ' ');
      found.push_back({pid, quitStatField(pid, 22), command});
      grew = true;
    }
  }
  return found;
}

// Whether `process` still runs (a zombie waits only for its reaping).
bool stillRuns(const SeenProcess& process) {
  const std::string state = quitStatField(process.pid, 3);
  return !state.empty() && state != "Z" && quitStatField(process.pid, 22) == process.started;
}

class ProgramQuitTest : public CodingAgentRoadTest, public ::testing::WithParamInterface<QuitStage> {
 protected:
  // Brings the program to `stage`; the gateway it talks to stays with the test.
  void reach(QuitStage stage) {
    const std::string task = "让 codex 在 roridud-demo 里加一个 README";
    const std::string draft = "在 roridud-demo 里加一个 README";
    switch (stage) {
      case QuitStage::idleAfterLaunch:
        gateway_ = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kQuestion, 0.92)));
        ASSERT_NO_FATAL_FAILURE(startProgram(*gateway_));
        return;
      case QuitStage::dictating:
        gateway_ = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kQuestion, 0.92)));
        ASSERT_NO_FATAL_FAILURE(startProgram(*gateway_));
        ASSERT_NO_FATAL_FAILURE(startSpeaking());
        // Held while the voice reaches the gateway; let go only once the program has ended.
        ASSERT_NO_FATAL_FAILURE(
            startTurn(*gateway_, [this] { key({{XCB_KEY_PRESS}}); }, [this] { key({{XCB_KEY_RELEASE}}); }));
        keyHeld_ = true;
        return;
      case QuitStage::uploadAwaited: {
        // The gateway asks for the committed turn again and then holds the whole-utterance upload unanswered.
        json::Value scenario = gatewayScenario(transcriptFinal(kQuestion, 0.92));
        scenario["concurrent"] = true;
        scenario["http_routes"] = {{"/v1/dictate", {{"after_file", (gatewayFiles_.path() / "never").string()}}}};
        for (auto& rule : scenario["connections"][0]["rules"]) {
          if (rule.value("on", "") != "turn.commit") continue;
          rule["do"] = json::Value::array({json::Value{{"send", {{"type", "turn.retry"},
                                                                 {"turn_id", "$turn_id"},
                                                                 {"generation", "$generation"},
                                                                 {"reason", "asr_restart"}}}}});
        }
        gateway_ = desktop().startGateway(gatewayFiles_.path(), scenario);
        ASSERT_NO_FATAL_FAILURE(startProgram(*gateway_));
        ASSERT_NO_FATAL_FAILURE(startSpeaking());
        ASSERT_NO_FATAL_FAILURE(
            startTurn(*gateway_, [this] { key({{XCB_KEY_PRESS}}); }, [this] { key({{XCB_KEY_RELEASE}}); }));
        key({{XCB_KEY_RELEASE}});
        ASSERT_TRUE(gateway_->waitForRecords([](const std::vector<json::Value>& records) {
          return std::ranges::any_of(records, [](const json::Value& record) {
            return record.value("kind", "") == "http" && record.value("target", "") == "/v1/dictate";
          });
        })) << programLog();
        return;
      }
      case QuitStage::agentRoundHeld: {
        // The agent's last event waits for a file nobody writes: the question is still in its round at the signal.
        const json::Value answer{{"kind", "answer"},
                                 {"deltas", json::Value::array({kAnswer})},
                                 {"ws", {{"final_after_file", (gatewayFiles_.path() / "never").string()}}}};
        gateway_ = desktop().startGateway(
            gatewayFiles_.path(),
            gatewayScenario(transcriptFinal(kQuestion, 0.92), json::Value{{"scripts", {{kQuestion, answer}}}}));
        const std::size_t rendersBefore = desktop().tts().records().size();
        ASSERT_NO_FATAL_FAILURE(startProgram(*gateway_));
        ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway_, Press::hold));
        ASSERT_TRUE(eventually([&] { return desktop().tts().records().size() > rendersBefore; })) << programLog();
        return;
      }
      case QuitStage::answerSpoken: {
        // Thirty seconds of answer: still playing when the signal comes, however slow this machine is.
        speech_ = desktop().startSpeechDouble(gatewayFiles_.path(), "none", 30);
        const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({kAnswer})}};
        gateway_ = desktop().startGateway(
            gatewayFiles_.path(),
            gatewayScenario(transcriptFinal(kQuestion, 0.92), json::Value{{"scripts", {{kQuestion, answer}}}}));
        ASSERT_NO_FATAL_FAILURE(startProgram(*gateway_, 1, RORIDUD_EXECUTABLE, speech_->host()));
        testing::MonitorRecording heard(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw", "heard");
        ASSERT_TRUE(heard.started());
        ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway_, Press::hold));
        ASSERT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 24'000; }, {.every = std::chrono::milliseconds(50)}))
            << "the answer was never heard: " << programLog();
        return;
      }
      case QuitStage::promptReviewShown:
        ASSERT_NO_FATAL_FAILURE(prepareAgents(R"([{"text": "OK"}])"));
        gateway_ = taskGateway(task, draft, "codex");
        ASSERT_NO_FATAL_FAILURE(sayTask(*gateway_));
        ASSERT_TRUE(awaitIdentified("roridud.prompt-preview.send")) << programLog();
        return;
      case QuitStage::codingAgentWorking: {
        // The model keeps the run's turn open for ten minutes: the run works until the signal ends it.
        ASSERT_NO_FATAL_FAILURE(prepareAgents(R"([{"text": "Done.", "delay_ms": 600000}])"));
        gateway_ = taskGateway(task, draft, "codex");
        ASSERT_NO_FATAL_FAILURE(sayTask(*gateway_));
        ASSERT_NO_FATAL_FAILURE(clickSend());
        ASSERT_TRUE(eventually([&] { return codexRunRequests() >= 1; })) << "the run never reached the model\n"
                                                                         << programLog();
        return;
      }
      case QuitStage::personalMCPServerSearched: {
        // The owner's MCP server, started by the program under its review, holds the search a held question's agent
        // asked for: the signal comes while the search is open, the turn's round just past or still waiting on it.
        ASSERT_NO_FATAL_FAILURE(testing::requireSDK());
        notes_ = std::make_unique<testing::ReviewedNotesServer>(home_.path(), "fact");
        ASSERT_NO_FATAL_FAILURE(notes_->writeReviewWithTheSearchGranted());
        // The round's events are let go at once, and the gateway says when it sent the last one.
        const fs::path sent = gatewayFiles_.path() / "round-may-end";
        std::ofstream(sent) << "go";
        const json::Value search{{"kind", "search"},
                                 {"query", "fault:delay:600000"},
                                 {"text", kAnswer},
                                 {"ws", {{"final_after_file", sent.string()}}}};
        gateway_ = desktop().startGateway(
            gatewayFiles_.path(),
            gatewayScenario(transcriptFinal(kQuestion, 0.92), json::Value{{"scripts", {{kQuestion, search}}}}));
        ASSERT_NO_FATAL_FAILURE(startProgram(*gateway_, 1, RORIDUD_EXECUTABLE, desktop().tts().host(),
                                             R"(,"allow_remote_personal_context_egress":true)"));
        ASSERT_TRUE(program_->waitForLine(testing::kPersonalMCPServerReady, testing::processBudget)) << programLog();
        ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway_, Press::hold));
        // The round that asked for the search has ended: the server holds the search for its whole timeout.
        ASSERT_TRUE(eventually([&] { return count(*gateway_, "agent_final_sent") >= 1; })) << programLog();
        return;
      }
      case QuitStage::boundedRecording:
        // A held request to record: the signal comes while the recording captures its first segment.
        gateway_ = desktop().startGateway(gatewayFiles_.path(), recordingScenario());
        ASSERT_NO_FATAL_FAILURE(startProgram(*gateway_));
        ASSERT_NO_FATAL_FAILURE(startSpeaking());
        ASSERT_NO_FATAL_FAILURE(
            startTurn(*gateway_, [this] { key({{XCB_KEY_PRESS}}); }, [this] { key({{XCB_KEY_RELEASE}}); }));
        key({{XCB_KEY_RELEASE, 500}});
        ASSERT_NO_FATAL_FAILURE(awaitCommit(*gateway_));
        ASSERT_TRUE(eventually([&] { return pillSays(program_->pid()) == kRecordingMicrophoneOn; },
                               {.every = std::chrono::milliseconds(100)}))
            << "the recording never started\n" << programLog();
        // Some of the recording's audio, for its segment to hold.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return;
    }
  }

  void TearDown() override {
    if (keyHeld_) key({{XCB_KEY_RELEASE}});
    CodingAgentRoadTest::TearDown();
  }

  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  std::unique_ptr<fixtures::FakeTtsProcess> speech_;
  std::unique_ptr<testing::ReviewedNotesServer> notes_;
  bool keyHeld_ = false;
};

TEST_P(ProgramQuitTest, SIGTERMEndsTheProgramWithNothingRunningOrHalfWritten) {
  const QuitStage stage = GetParam();
  ASSERT_NO_FATAL_FAILURE(reach(stage));
  const std::vector<SeenProcess> children = descendantsOf(program_->pid());
  if (stage == QuitStage::codingAgentWorking) {
    ASSERT_FALSE(children.empty()) << "the run's agent is not the program's child";
  }
  if (stage == QuitStage::personalMCPServerSearched) {
    ASSERT_TRUE(std::ranges::any_of(children, [](const SeenProcess& child) {
      return child.command.find("node") != std::string::npos;
    })) << "the MCP server is not the program's child";
  }

  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());
  for (const SeenProcess& child : children) {
    EXPECT_FALSE(stillRuns(child)) << "process " << child.pid << " (" << child.command << ") outlived the program";
  }
  if (stage == QuitStage::dictating) {
    EXPECT_EQ(count(*gateway_, "text", "turn.commit"), 0U) << "a turn ended by the exit was committed";
  }
  if (stage == QuitStage::boundedRecording) {
    // The quit waited for the recording's last segment to be sealed.
    const auto segments = sealedSegments(home_.path());
    ASSERT_EQ(segments.size(), 1U) << programLog();
    EXPECT_GT(segments[0].pcmBytes, 0U);
    EXPECT_EQ(programLog().find("有界录音 fail-closed"), std::string::npos) << programLog();
  }
  if (stage == QuitStage::promptReviewShown) {
    EXPECT_EQ(codexRunRequests(), 0U) << "the quit sent the reviewed task";
  }
  if (stage == QuitStage::uploadAwaited) {
    EXPECT_EQ(programLog().find("转写失败"), std::string::npos) << "the quit failed the dictation\n" << programLog();
  }
}

INSTANTIATE_TEST_SUITE_P(Stages, ProgramQuitTest,
                         ::testing::Values(QuitStage::idleAfterLaunch, QuitStage::dictating, QuitStage::agentRoundHeld,
                                           QuitStage::answerSpoken,
                                           QuitStage::promptReviewShown, QuitStage::codingAgentWorking,
                                           QuitStage::personalMCPServerSearched, QuitStage::boundedRecording,
                                           QuitStage::uploadAwaited),
                         [](const ::testing::TestParamInfo<QuitStage>& info) {
                           switch (info.param) {
                             case QuitStage::idleAfterLaunch: return std::string("IdleAfterLaunch");
                             case QuitStage::dictating: return std::string("WhileDictating");
                             case QuitStage::agentRoundHeld:
                               return std::string("WhileAHeldQuestionWaitsOnItsAgentRound");
                             case QuitStage::answerSpoken: return std::string("WhileAnAnswerIsSpoken");
                             case QuitStage::promptReviewShown: return std::string("WhileAPromptReviewIsShown");
                             case QuitStage::codingAgentWorking: return std::string("WhileACodingAgentRunWorks");
                             case QuitStage::personalMCPServerSearched:
                               return std::string("WithAPersonalMCPServerSearched");
                             case QuitStage::boundedRecording: return std::string("WhileABoundedRecordingCaptures");
                             case QuitStage::uploadAwaited: return std::string("WhileAnUploadAwaitsTheGateway");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace roridud::e2e
