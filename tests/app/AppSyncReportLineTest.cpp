/*
 * Pins the exact text syncReportLine builds from a SyncReport: the three counts, the backlog still
 * waiting and the advice for a bound that was met.
 */
#include <gtest/gtest.h>

#include "app/AppSyncReportLine.hpp"

namespace roridud {
namespace {

TEST(AppSyncReportLine, SaysWhatIsStillWaiting) {
  sync::SyncReport done;
  done.pushed = 100;
  done.applied = 3;
  EXPECT_EQ(syncReportLine(done), "E2EE Sync 完成：push 100 · apply 3 · reject 0");
  sync::SyncReport backlog = done;
  backlog.pendingOutbox = 900;
  // The two backlogs are shown as one sum, 900 + 200 = 1100; with both at zero, as in done, the
  // whole suffix is absent.
  backlog.waitingToPublish = 200;
  EXPECT_EQ(syncReportLine(backlog), "E2EE Sync 完成：push 100 · apply 3 · reject 0 · 还有 1100 条待发布，请再次立即同步");
}

TEST(AppSyncReportLine, SaysWhichBoundWasMetAndWhatHelps) {
  struct Case {
    // A pointer to member lets one loop body raise a different flag on each fresh report.
    bool sync::SyncReport::*bound;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{
           {&sync::SyncReport::folderEntryBoundMet,
            " · 同步文件夹超过 50,000 个文件，只读取最新的：请在每台电脑上改选同一个新的空文件夹"},
           {&sync::SyncReport::seenEnvelopeBoundMet,
            " · 本机已记满 50,000 个同步对象，较早的不再读取：请在每台电脑上改选同一个新的空文件夹"},
           {&sync::SyncReport::mergedEntryBoundMet,
            " · 同步记录已达 10,000 条上限：已有记录照常同步，新的纠错只留在本机（本机学习不受影响）"},
       }) {
    sync::SyncReport report;
    report.applied = 2;
    report.*c.bound = true;
    EXPECT_EQ(syncReportLine(report), "E2EE Sync 完成：push 0 · apply 2 · reject 0" + c.says);
  }
}

}  // namespace
}  // namespace roridud
