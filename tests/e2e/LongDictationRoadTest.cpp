// A dictation longer than one checkpoint with the real `roridud` program on the shared desktop (ProgramRoad.hpp):
// a tap, 310 s of voice into the system editor (the microphone hears it as it plays, so the road takes as long),
// a tap. The first 300 s are checkpointed and transcribed on their own turn, the last 10 s on the next; the whole
// text lands where the focus was when the dictation started, once, under the checks a short dictation's write
// passes. The long-form export the outside runner (tools/qa-runner/long_dictation.py) armed holds the assembly,
// or, with a file already at its name, leaves that file alone and says so.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ProgramRoad.hpp"
#include "support/OracleOutput.hpp"

namespace roridud::e2e {
namespace {

const std::string kCheckpointPart = "第一段长听写 checkpoint/300";
const std::string kTailPart = "结尾 tail 2026";
constexpr std::size_t kDictatedSeconds = 310;
constexpr const char* kCheckpointed = "听写 checkpoint：第 1 段已加密保留并提交转写，录音继续";

class LongDictationRoadTest : public ProgramRoadsTest {
 protected:
  // A gateway that answers the first commit (the checkpoint's) with the first part and every later one with the
  // tail's.
  std::unique_ptr<fixtures::FakeGatewayProcess> longDictationGateway() {
    json::Value scenario = gatewayScenario(transcriptFinal(kTailPart, 0.92));
    json::Value checkpoint = transcriptFinal(kCheckpointPart, 0.93);
    checkpoint["result_id"] = "result-e2e-checkpoint";
    auto& rules = scenario["connections"][0]["rules"];
    rules.insert(rules.end() - 1, json::Value{{"on", "turn.commit"},
                                              {"times", 1},
                                              {"do", json::Value::array({json::Value{{"send", checkpoint}}})}});
    return desktop().startGateway(gatewayFiles_.path(), scenario);
  }

  // The runner's `action` on the export's folder, its report.
  json::Value runner(const std::string& action) {
    return json::parse(testing::oracleOutput((fs::path(RORIDUD_QA_RUNNER_DIR) / "long_dictation.py").string(),
                                             action + " --dir " + shellWord(exportFolder_.string())));
  }

  // The runner prepares the export (`occupied`: with its own file at the name) and the program starts with it
  // armed.
  void startWithTheExport(const fixtures::FakeGatewayProcess& gateway, bool occupied) {
    const json::Value prepared = runner(occupied ? "prepare --occupied" : "prepare");
    ASSERT_TRUE(prepared.contains("path")) << prepared.dump();
    extraEnvironment_[prepared["variable"].get<std::string>()] = prepared["path"].get<std::string>();
    startedAt_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_NO_FATAL_FAILURE(startProgram(gateway));
  }

  void tap() { key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}}); }

  // The program with the export, the system editor focused (`editor`), the voice, and a tap that starts the
  // dictation.
  void startDictatingInTheEditor(const fixtures::FakeGatewayProcess& gateway, bool occupiedExport,
                                 std::unique_ptr<testing::ChildProgram>& editor) {
    ASSERT_NO_FATAL_FAILURE(startWithTheExport(gateway, occupiedExport));
    editor = startSystemEditor("dictated-at-length.txt");
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(startVoice(kDictatedSeconds + 60));
    ASSERT_NO_FATAL_FAILURE(startTurn(gateway, [this] { tap(); }, [] {}));
  }

  // The voice until 310 s of it reached the gateway, and the tap that ends the dictation.
  void endDictatingAt310Seconds(const fixtures::FakeGatewayProcess& gateway) {
    // Read once a second: the record of five minutes of frames is long. A program that ended meanwhile is seen at
    // once, not after the five minutes.
    const auto heard = [&] { return receivedAudioBytes(gateway) >= kDictatedSeconds * kOneSecondOfAudio; };
    for (auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(kDictatedSeconds) + testing::processBudget;
         !heard() && program_->running() && std::chrono::steady_clock::now() < bound;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_TRUE(heard()) << "the gateway heard " << receivedAudioBytes(gateway) / kOneSecondOfAudio << " s\n"
                         << programLog();
    ASSERT_NE(programLog().find(kCheckpointed), std::string::npos) << programLog();
    tap();
  }

  // Whether the dictation's text was written, or kept on the result slip instead, within the budget.
  bool ended() {
    return eventually(
        [&] {
          const std::string log = programLog();
          return log.find("已上屏 ") != std::string::npos || log.find("写入降级为 Result Slip") != std::string::npos;
        },
        {.every = std::chrono::milliseconds(200)});
  }

  // The runner's check of the export after the program quit, given the program's log.
  json::Value verifyTheExport(bool occupied) {
    const fs::path log = gatewayFiles_.path() / "program.log";
    std::ofstream(log, std::ios::binary | std::ios::trunc) << programLog();
    return runner(std::string("verify --log ") + shellWord(log.string()) + (occupied ? " --occupied" : "") +
                  " --started-at " + std::to_string(startedAt_));
  }

  fs::path exportFolder_ = home_.path() / "longform-qa";
  double startedAt_ = 0;
};

// Five minutes and ten seconds into the system editor: the checkpoint's text and the tail's, in order, are
// written once where the dictation started, and the export holds the same assembly.
TEST_F(LongDictationRoadTest, AFiveMinuteDictationIsTypedWhereItWasSaidOnceAndExported) {
  const auto gateway = longDictationGateway();
  std::unique_ptr<testing::ChildProgram> editor;
  ASSERT_NO_FATAL_FAILURE(startDictatingInTheEditor(*gateway, false, editor));
  ASSERT_NO_FATAL_FAILURE(endDictatingAt310Seconds(*gateway));

  const std::string whole = kCheckpointPart + "\n\n" + kTailPart;
  ASSERT_TRUE(ended()) << programLog();
  EXPECT_EQ(desktop().focusedText(editor->pid(), whole), whole);
  EXPECT_EQ(count(*gateway, "text", "turn.commit"), 2U);
  EXPECT_EQ(occurrences("已上屏 "), 1U);
  for (const char* never : {"写入降级为 Result Slip", "输入目标已变化", "未发送文本", "回读未确认"}) {
    EXPECT_EQ(programLog().find(never), std::string::npos) << never << "\n" << programLog();
  }
  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());

  const json::Value report = verifyTheExport(false);
  EXPECT_TRUE(report.value("ok", false)) << report.dump();
  const json::Value& exported = report["document"];
  ASSERT_TRUE(exported.is_object()) << report.dump();
  EXPECT_EQ(exported["final_text"], whole);
  EXPECT_EQ(exported["raw_text"], kCheckpointPart + "\n" + kTailPart);
  EXPECT_EQ(exported["checkpoint_count"], 1);
}

// The focus moves to another editor while the dictation goes on: its whole text is written into neither, and the
// result slip keeps it, saying that the target changed, as it says for a short dictation. The export finds a
// file of the runner's at its name, leaves it as it was and says it could not write.
TEST_F(LongDictationRoadTest, AFocusMovedDuringTheDictationKeepsTheTextOnTheResultSlipAndAnOccupiedExportIsRefused) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  const auto gateway = longDictationGateway();
  std::unique_ptr<testing::ChildProgram> started;
  ASSERT_NO_FATAL_FAILURE(startDictatingInTheEditor(*gateway, true, started));
  const auto [item, menu] = trayMenu();
  ASSERT_FALSE(menu.empty());
  // Once the first five minutes are checkpointed.
  ASSERT_TRUE(program_->waitForLine(kCheckpointed, std::chrono::seconds(kDictatedSeconds) + testing::processBudget))
      << programLog();
  const auto other = startEditor("line");
  ASSERT_NO_FATAL_FAILURE(endDictatingAt310Seconds(*gateway));

  const std::string changed = "Roridud · 原输入目标权限已变化；结果保留在 Roridud";
  const auto kept = trayHost_->awaitLayout(item, menu, [&](const TrayMenuEntry& root) {
    return root.find(changed) != nullptr && offersAKeptResult(root);
  });
  ASSERT_TRUE(kept && kept->find(changed) != nullptr && offersAKeptResult(*kept)) << programLog();
  EXPECT_TRUE(widgetHolds(*other, "")) << other->errorOutput();
  EXPECT_EQ(programLog().find("已上屏"), std::string::npos) << programLog();
  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());

  const json::Value report = verifyTheExport(true);
  EXPECT_TRUE(report.value("ok", false)) << report.dump();
}

}  // namespace
}  // namespace roridud::e2e
