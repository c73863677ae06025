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
  backlog.waitingToPublish = 200;
  EXPECT_EQ(syncReportLine(backlog), "E2EE Sync 完成：push 100 · apply 3 · reject 0 · 还有 1100 条待发布，请再次立即同步");
}

}  // namespace
}  // namespace roridud
