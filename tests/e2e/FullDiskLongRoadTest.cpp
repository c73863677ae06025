// The real program with its home on a small filesystem the test fills (FullDiskRoad.hpp), for what a full disk
// must not silence: a question's answer whose voice the full disk took is said to be unheard and kept, and a long
// dictation whose 300-second checkpoint meets the full disk is typed from memory, its stop said, and the user's
// closing tap starts nothing.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FullDiskRoad.hpp"

namespace roridud::e2e {
namespace {

constexpr const char* kLeaseLost = "Agent Voice ownership lease unavailable: disk full (ENOSPC)";
constexpr const char* kUnheard = "磁盘已满：回答未播报，文字在最近结果";

// How many times the speech service was asked to render `text`.
std::size_t rendersOf(const std::string& text) {
  std::size_t found = 0;
  for (const json::Value& record : EndToEndDesktop::shared().tts().records()) {
    if (json::parse(record["body"].get<std::string>()).value("text", "") == text) ++found;
  }
  return found;
}

// A question asked once the disk is full: the voice's lease cannot be renewed, so the answer is not spoken (no
// render is asked), the tray says why instead of "正在回答…", and the answer is kept among the recent results.
TEST_F(FullDiskRoadTest, AQuestionWhileTheDiskIsFullSaysItsAnswerIsUnheardAndKeepsIt) {
  const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({kAnswer})}};
  const auto gateway = desktop().startGateway(
      gatewayFiles_.path(), finalsInTurn({kQuestion}, 1, json::Value{{"scripts", {{kQuestion, answer}}}}));
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto [item, menu] = trayMenu();
  ASSERT_TRUE(trayHost_->awaitLayout(item, menu, showsTheVoices)) << "the store never opened: " << programLog();
  const std::size_t rendersBefore = rendersOf(kAnswer);

  ASSERT_TRUE(fillDisk());
  ASSERT_TRUE(eventually([&] { return programLog().find(kLeaseLost) != std::string::npos; })) << programLog();
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  ASSERT_TRUE(eventually([&] { return count(*gateway, "text", "agent.request") == 1U; })) << programLog();

  EXPECT_TRUE(awaitTraySays(item, menu, std::string("Roridud · ") + kUnheard)) << programLog();
  const auto kept = trayHost_->awaitLayout(item, menu, offersAKeptResult);
  EXPECT_TRUE(kept && offersAKeptResult(*kept)) << "the answer was not kept: " << programLog();
  EXPECT_EQ(rendersOf(kAnswer), rendersBefore) << "the answer was rendered without the voice";
  (void)trayHost_->aboutToShow(item, menu, 0);
  const auto layout = trayHost_->layout(item, menu);
  EXPECT_TRUE(layout && !traySays(*layout, "正在回答")) << "the tray still says the answer is spoken";

  freeDisk();
  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());
  EXPECT_EQ(tornLogLines(), std::vector<std::string>{});
}

// Long enough to take its own processor: five minutes of voice before the checkpoint.
class FullDiskLongDictationRoadTest : public FullDiskRoadTest {};

// A tapped dictation whose disk fills before its 300-second checkpoint: the segment cannot be kept, so the
// recording stops there and its turn, which the gateway heard whole, is transcribed and typed into the editor the
// dictation started in; the program says it stopped and claims no kept segment, and the tap the user then makes
// to end the dictation starts no new recording.
TEST_F(FullDiskLongDictationRoadTest, ACheckpointOnAFullDiskIsTypedFromMemoryAndTheClosingTapStartsNothing) {
  const std::string part = "满盘 checkpoint 第一段";
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), finalsInTurn({part}));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startSystemEditor("dictated-on-a-full-disk.txt");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(startVoice(400));
  const auto tap = [this] { key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}}); };
  ASSERT_NO_FATAL_FAILURE(startTurn(*gateway, tap, [] {}));

  // Read once a second: the record of five minutes of frames is long.
  const auto heardSeconds = [&] { return receivedAudioBytes(*gateway) / kOneSecondOfAudio; };
  for (auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(290) + testing::processBudget;
       heardSeconds() < 290 && std::chrono::steady_clock::now() < bound;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ASSERT_GE(heardSeconds(), 290U) << programLog();
  ASSERT_EQ(count(*gateway, "text", "turn.commit"), 0U) << "the checkpoint came early: " << programLog();
  ASSERT_TRUE(fillDisk());

  ASSERT_TRUE(eventually([&] { return programLog().find("已上屏 ") != std::string::npos; },
                         {.every = std::chrono::milliseconds(500)}))
      << programLog();
  EXPECT_EQ(desktop().focusedText(editor->pid(), part), part);
  const std::string log = programLog();
  EXPECT_NE(log.find("听写 checkpoint 无法加密保留（磁盘已满或恢复队列不可用）；已停止录音，本段在内存中转写"),
            std::string::npos)
      << log;
  for (const char* never : {"旧段仍安全保留", "紧急落盘失败", "本轮未伪装成交付"}) {
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
  }

  const std::size_t starts = count(*gateway, "text", "turn.start");
  tap();  // the user, who did not see the recording stop, ends the dictation
  EXPECT_TRUE(eventually([&] {
    return programLog().find("录音自动停止后的按键只作确认，未开始录音") != std::string::npos;
  })) << programLog();
  EXPECT_EQ(count(*gateway, "text", "turn.start"), starts) << "the closing tap started a new recording";
  EXPECT_EQ(occurrences("已上屏 "), 1U);

  freeDisk();
  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());
  EXPECT_EQ(tornLogLines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace roridud::e2e
