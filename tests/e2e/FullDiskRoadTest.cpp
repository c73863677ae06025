// The real program with its home on a small filesystem the test fills and frees while it runs (FullDiskRoad.hpp):
// what the user says while the disk is full is typed or kept and the tray says why, the store that could not open
// opens when space returns, and the log keeps whole lines throughout.

#include <signal.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "FullDiskRoad.hpp"

namespace roridud::e2e {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A store that could not open on a full disk at launch: the tray names storage with the reason, the dictation is
// still typed, and once the user frees space the store opens by itself, without a restart: the tray no longer
// names it, the next dictation is durable and kept, and still kept after a restart. The log has no torn line.
TEST_F(FullDiskRoadTest, AStoreClosedByAFullDiskAtLaunchOpensWhenSpaceReturns) {
  const std::string second = "空间回来以后 second";
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), finalsInTurn({kDictated, second}, 2));
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  // The configuration's folder first, as the user's is there: then nothing is left for the store.
  fs::create_directories(disk() / ".config/roridud");
  ASSERT_TRUE(fillDisk(64 << 10));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto [item, menu] = trayMenu();
  EXPECT_TRUE(awaitTraySays(item, menu, "Roridud · 磁盘空间不足"));
  EXPECT_TRUE(awaitTraySays(item, menu, "加密存储 · 无法打开：磁盘空间不足"));
  const auto editor = startEditor("line");
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway));
  EXPECT_EQ(desktop().focusedText(editor->pid(), kDictated), kDictated) << programLog();

  freeDisk();
  ASSERT_TRUE(eventually([&] {
    (void)trayHost_->aboutToShow(item, menu, 0);
    const auto layout = trayHost_->layout(item, menu);
    return layout && !traySays(*layout, "磁盘空间不足") && !traySays(*layout, "加密存储 · ");
  })) << "the store never opened again: " << programLog();
  EXPECT_TRUE(awaitTraySays(item, menu, "Roridud · 就绪"));
  ASSERT_NO_FATAL_FAILURE(dictateDurablyAndRestart(*gateway, editor->pid(), kDictated, second, 2, 1, "最近结果 · 可用"));
}

// Every part that keeps its settings in the store (the voices, the response mode, the corrections and their count,
// the memories, sync, the agents' runtime) was made without it at a launch on a full disk: once space returns and
// the store opens, the tray shows each as a launch with the store open does, and no longer "设置存储异常".
TEST_F(FullDiskRoadTest, AStoreOpenedWhenSpaceReturnsGivesTheTrayWhatALaunchWithItShows) {
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), finalsInTurn({kDictated}, 2));
  ASSERT_NO_FATAL_FAILURE(startOnAFullDisk(*gateway));
  auto [item, menu] = trayMenu();
  ASSERT_TRUE(awaitTraySays(item, menu, "设置存储异常"));

  freeDisk();
  // Read once every answer taken off the main loop (the corrections' count, the first phrases, the MCP check) is in.
  std::vector<std::string> reopened;
  ASSERT_TRUE(eventually([&] {
    reopened = trayLines(item, menu).value_or(std::vector<std::string>{});
    return !reopened.empty() && std::ranges::none_of(reopened, [](const std::string& line) {
      return line.find("磁盘空间不足") != std::string::npos || line.find("设置存储异常") != std::string::npos ||
             line.find("检查中") != std::string::npos || line.find("正在预热") != std::string::npos ||
             line.find("运行时不可用") != std::string::npos;
    });
  })) << "the tray still shows the store closed:\n" << joined(reopened) << programLog();

  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2));
  std::tie(item, menu) = trayMenu();
  std::vector<std::string> launched;
  EXPECT_TRUE(eventually([&] {
    launched = trayLines(item, menu).value_or(std::vector<std::string>{});
    return launched == reopened;
  })) << "opened when space returned:\n" << joined(reopened) << "\nopened at a launch:\n"
      << joined(launched);
}

// Space returns and the user presses at once, before the next check of the free space: the press opens the store
// for its own turn, whose dictation is durable and kept across a restart.
TEST_F(FullDiskRoadTest, ThePressRightAfterSpaceReturnsOpensTheStoreForItsOwnDictation) {
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), finalsInTurn({kDictated}, 2));
  ASSERT_NO_FATAL_FAILURE(startOnAFullDisk(*gateway));
  const auto [item, menu] = trayMenu();
  EXPECT_TRUE(awaitTraySays(item, menu, "Roridud · 磁盘空间不足"));
  const auto editor = startEditor("line");
  freeDisk();
  ASSERT_NO_FATAL_FAILURE(dictateDurablyAndRestart(*gateway, editor->pid(), "", kDictated, 1, 0, "最近结果 · 可用"));
}

// The disk fills while the program runs, before a dictation: the text is typed (nothing durable could replay it),
// the tray says the disk is full and what that stops, its health names the full disk, and the recent results say
// the text is held in memory only. Space freed, it is saved without a word from the user, the tray stops naming
// the disk, the next dictation is durable, and a restart keeps both.
TEST_F(FullDiskRoadTest, ADictationOnADiskThatFilledIsTypedKeptInMemoryAndSavedWhenSpaceReturns) {
  const std::string second = "空间回来以后 second";
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), finalsInTurn({kDictated, second}, 2));
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto [item, menu] = trayMenu();
  ASSERT_TRUE(awaitTraySays(item, menu, "Roridud · 就绪"));
  const auto editor = startEditor("line");
  ASSERT_TRUE(fillDisk());
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway));
  EXPECT_EQ(desktop().focusedText(editor->pid(), kDictated), kDictated) << programLog();
  EXPECT_TRUE(awaitTraySays(item, menu, "Roridud · 磁盘空间不足：文字已写入"));
  EXPECT_TRUE(awaitTraySays(item, menu, "最近结果 · 可用 · 1 条仅在内存中"));
  // The health names the full disk while it lasts, and what it stops (the voice's lease cannot be renewed either),
  // and the runtime's row no longer says its storage is sound.
  EXPECT_TRUE(awaitTraySays(item, menu, "加密存储 · 磁盘空间不足：回答不播报，最近结果仅在内存中；腾出空间后自动恢复"));
  EXPECT_TRUE(awaitTraySays(item, menu, "本地 Agent 运行时 · 磁盘空间不足"));

  freeDisk();
  ASSERT_TRUE(eventually([&] {
    (void)trayHost_->aboutToShow(item, menu, 0);
    const auto layout = trayHost_->layout(item, menu);
    return layout && traySays(*layout, "最近结果 · 可用") && !traySays(*layout, "仅在内存中");
  })) << "the kept text was never saved: " << programLog();
  // Space is back: nothing on the tray speaks of a full disk any more, the status line included.
  EXPECT_TRUE(eventually([&] {
    (void)trayHost_->aboutToShow(item, menu, 0);
    const auto layout = trayHost_->layout(item, menu);
    return layout && !traySays(*layout, "磁盘空间不足") && traySays(*layout, "本地 Agent 运行时 · 加密存储正常");
  })) << "the tray still names the full disk: " << programLog();
  EXPECT_TRUE(awaitTraySays(item, menu, "Roridud · 就绪"));
  ASSERT_NO_FATAL_FAILURE(dictateDurablyAndRestart(*gateway, editor->pid(), kDictated, second, 2, 1, "最近结果 · 2 条"));
}

// The disk fills 10 s into a 25 s dictation: the whole text is typed or kept, and the tray says why and is idle.
TEST_F(FullDiskRoadTest, TheDiskFillingDuringADictationLosesNothingOfIt) {
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), finalsInTurn({kDictated}));
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto [item, menu] = trayMenu();
  const auto editor = startEditor("line");
  ASSERT_NO_FATAL_FAILURE(startSpeaking());
  const auto tap = [this] { key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}}); };
  ASSERT_NO_FATAL_FAILURE(startTurn(*gateway, tap, [] {}));
  ASSERT_TRUE(gateway->waitForRecords([&](const auto&) { return receivedAudioBytes(*gateway) >= 10 * kOneSecondOfAudio; }));
  ASSERT_TRUE(fillDisk());
  ASSERT_TRUE(gateway->waitForRecords([&](const auto&) { return receivedAudioBytes(*gateway) >= 25 * kOneSecondOfAudio; }));
  tap();
  ASSERT_NO_FATAL_FAILURE(awaitCommit(*gateway));
  const std::string typed = desktop().focusedText(editor->pid(), kDictated).value_or("");
  if (typed != kDictated) {
    EXPECT_EQ(typed, "");
    EXPECT_TRUE(slipOnScreen());
    EXPECT_TRUE(awaitTraySays(item, menu, "最近结果 · 可用"));
  }
  EXPECT_TRUE(awaitTraySays(item, menu, "Roridud · 磁盘空间不足"));
  freeDisk();
  EXPECT_EQ(tornLogLines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace roridud::e2e
