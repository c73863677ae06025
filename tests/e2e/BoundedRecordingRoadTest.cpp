// The bounded recording's road with the real `roridud` program on the shared desktop (ProgramRoad.hpp): a held
// request to record, answered by the agent with a recording's start, starts a bounded recording on the
// microphone (the monitor of the null sink a voice plays into); the privacy pill shows it, as an assistive tool
// reads it; its audio is sealed in segments into the encrypted segment store in the data folder, at the
// five-minute checkpoint while the capture goes on into the next segment; the pill's stop (its shortcut), the key or a screen
// lock (the mock logind's) seals the segment under way and ends the capture.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BoundedRecordingRoad.hpp"
#include "ProgramRoad.hpp"

namespace roridud::e2e {
namespace {

// Five minutes of voice make one segment sealed at the checkpoint; the capture goes on into the next segment,
// which the pill's stop seals; the pill goes away. Neither segment holds the voice in the clear.
TEST_F(BoundedRecordingRoadTest, ACheckpointSealsASegmentWhileTheCaptureGoesOnUntilThePillStopsIt) {
  const auto gateway = recordingGateway();
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  startVoice(600);
  ASSERT_NO_FATAL_FAILURE(askToRecord(*gateway));
  EXPECT_TRUE(pillOnScreen());
  EXPECT_TRUE(sealedSegments().empty());

  // The checkpoint comes five minutes into the recording.
  ASSERT_TRUE(awaitSealed(1, std::chrono::seconds(300) + testing::processBudget)) << programLog();
  ASSERT_TRUE(awaitPill(kRecordingMicrophoneOn)) << "the capture did not go on after the checkpoint\n" << programLog();
  const auto checkpointed = sealedSegments();
  ASSERT_EQ(checkpointed.size(), 1U);
  // However loaded the machine, most of five minutes was heard, and no more than the engine's limit.
  EXPECT_GE(checkpointed[0].pcmBytes, 120 * kOneSecondOfAudio);
  EXPECT_LE(checkpointed[0].pcmBytes, 300 * kOneSecondOfAudio);
  EXPECT_EQ(checkpointed[0].ordinal, 0U);

  // A few seconds into the next segment the pill's stop seals it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_NO_FATAL_FAILURE(pressPillStopChord());
  ASSERT_TRUE(awaitSealed(2)) << programLog();
  EXPECT_TRUE(eventually([] { return !pillOnScreen(); })) << "the pill is still shown";
  EXPECT_TRUE(awaitNoRecordStream()) << "after the recording";
  const auto segments = sealedSegments();
  ASSERT_EQ(segments.size(), 2U);
  EXPECT_EQ(segments[1].sessionID, segments[0].sessionID);
  EXPECT_EQ(segments[1].ordinal, 1U);
  EXPECT_GT(segments[1].pcmBytes, 0U);
  EXPECT_EQ(temporaries(), std::vector<fs::path>{});
  expectNoFailure();
}

// A screen lock seals the segment under way and ends the recording at once; a recording the process was killed
// in leaves the sealed segments as they were, and the next start records and seals anew; the key (pressed once)
// stops that one.
TEST_F(BoundedRecordingRoadTest, AScreenLockSealsAtOnceAndAKilledRecordingLeavesWhatWasSealed) {
  const auto gateway = recordingGateway(2);
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  startVoice(200);
  ASSERT_NO_FATAL_FAILURE(askToRecord(*gateway));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  lockSession(true);
  ASSERT_TRUE(program_->waitForLine("隐私/系统边界触发：reason=screenLocked", testing::processBudget)) << programLog();
  ASSERT_TRUE(awaitSealed(1)) << "the lock sealed nothing\n" << programLog();
  EXPECT_TRUE(eventually([] { return !pillOnScreen(); })) << "the pill is still shown after the lock";
  lockSession(false);
  const auto locked = sealedSegments();
  ASSERT_EQ(locked.size(), 1U);
  EXPECT_GT(locked[0].pcmBytes, 0U);
  expectNoFailure();

  // A second recording, and the process killed in it: its segment under way is lost, the sealed one stays.
  ASSERT_NO_FATAL_FAILURE(askToRecord(*gateway, 2));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  program_->signal(SIGKILL);
  ASSERT_TRUE(program_->waitForExit(testing::processBudget).has_value());

  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2));
  ASSERT_NO_FATAL_FAILURE(askToRecord(*gateway, 3));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The key: a press pauses the recording, sealing its segment; the release is the press's own.
  key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}});
  ASSERT_TRUE(awaitSealed(2)) << "the key sealed nothing\n" << programLog();
  const auto segments = sealedSegments();
  ASSERT_EQ(segments.size(), 2U);
  const auto before = std::ranges::find(segments, locked[0].file, &SealedSegment::file);
  ASSERT_NE(before, segments.end()) << "the segment sealed before the kill is gone";
  EXPECT_EQ(before->bytes, locked[0].bytes) << "the segment sealed before the kill changed";
  const auto after = std::ranges::find_if(segments, [&](const SealedSegment& s) { return s.file != locked[0].file; });
  EXPECT_NE(after->sessionID, locked[0].sessionID);
  EXPECT_GT(after->pcmBytes, 0U);
  EXPECT_EQ(temporaries(), std::vector<fs::path>{});
  EXPECT_TRUE(eventually([&] { return pillSays(program_->pid()).starts_with("Recording. Paused. Microphone off."); },
                         {.every = std::chrono::milliseconds(100)}))
      << "the pill says: " << pillSays(program_->pid()) << "\n" << programLog();
  expectNoFailure();
}

// A tap of the key pauses the recording: its segment is sealed, the pill says paused (not ending) and still offers
// its stop, and the tray says how to go on; the pill's chord then ends the paused recording, which seals nothing
// more.
TEST_F(BoundedRecordingRoadTest, ATapPausesTheRecordingAndTheChordEndsThePausedRecording) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  const auto gateway = recordingGateway();
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto [item, menu] = trayMenu();
  startVoice(200);
  ASSERT_NO_FATAL_FAILURE(askToRecord(*gateway));
  ASSERT_TRUE(stopOffered("Stop recording")) << "the recording's pill offers no stop";
  std::this_thread::sleep_for(std::chrono::seconds(2));

  key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}});
  ASSERT_TRUE(awaitSealed(1)) << "the tap sealed nothing\n" << programLog();
  EXPECT_TRUE(awaitPill(kRecordingPaused)) << programLog();
  EXPECT_TRUE(stopOffered("Stop recording")) << "the paused recording's pill offers no stop";
  const auto paused = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry& root) {
    return root.find("Roridud · 录音已暂停 · 再按 右 Ctrl 说继续或结束录音") != nullptr;
  });
  EXPECT_TRUE(paused && paused->find("Roridud · 录音已暂停 · 再按 右 Ctrl 说继续或结束录音") != nullptr)
      << "the tray never said the recording was paused";

  ASSERT_NO_FATAL_FAILURE(pressPillStopChord());
  EXPECT_TRUE(eventually([] { return !pillOnScreen(); })) << "the chord did not end the paused recording\n"
                                                          << programLog();
  const auto ended = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry& root) {
    return root.find("Roridud · 录音已结束 · 已写入本地加密分段") != nullptr;
  });
  EXPECT_TRUE(ended && ended->find("Roridud · 录音已结束 · 已写入本地加密分段") != nullptr)
      << "the tray never said the recording ended";
  EXPECT_EQ(sealedSegments().size(), 1U);
  EXPECT_EQ(temporaries(), std::vector<fs::path>{});
  expectNoFailure();
}

}  // namespace
}  // namespace roridud::e2e
