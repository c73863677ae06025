// The real program with its home on a small filesystem the test fills and frees while it runs (FullDiskRoad.hpp):
// what the user says while the disk is full is typed or kept and the tray says why, the store that could not open
// opens when space returns, and the log keeps whole lines throughout.

#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "FullDiskRoad.hpp"

namespace roridud::e2e {
namespace {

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
  EXPECT_TRUE(awaitTraySays(item, menu, "加密存储 · 无法打开（store_sqlite_13）：磁盘空间不足"));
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
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  EXPECT_EQ(desktop().focusedText(editor->pid(), kDictated + second), kDictated + second) << programLog();
  EXPECT_TRUE(awaitTraySays(item, menu, "最近结果 · 可用"));
  EXPECT_EQ(occurrences("本次交付不可持久"), 1U) << "the second dictation was not durable: " << programLog();

  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2));
  const auto [again, againMenu] = trayMenu();
  EXPECT_TRUE(awaitTraySays(again, againMenu, "最近结果 · 可用"));
  EXPECT_EQ(tornLogLines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace roridud::e2e
