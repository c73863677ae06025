#include "app/AppSyncReportLine.hpp"

namespace roridud {

std::string syncReportLine(const sync::SyncReport& report) {
  std::string line = "E2EE Sync 完成：push " + std::to_string(report.pushed) + " · apply " +
                     std::to_string(report.applied) + " · reject " + std::to_string(report.rejected.size());
  // A backlog goes out a bounded number of envelopes per pass; the user is told it is not all out yet.
  if (const std::int64_t waiting = report.pendingOutbox + report.waitingToPublish; waiting > 0) {
    line += " · 还有 " + std::to_string(waiting) + " 条待发布，请再次立即同步";
  }
  // Past a bound the newest still sync; the user is told which bound it was and what helps.
  if (report.folderEntryBoundMet) {
    line += " · 同步文件夹超过 50,000 个文件，只读取最新的：请在每台电脑上改选同一个新的空文件夹";
  }
  if (report.seenEnvelopeBoundMet) {
    line += " · 本机已记满 50,000 个同步对象，较早的不再读取：请在每台电脑上改选同一个新的空文件夹";
  }
  if (report.mergedEntryBoundMet) {
    line += " · 同步记录已达 10,000 条上限：已有记录照常同步，新的纠错只留在本机（本机学习不受影响）";
  }
  return line;
}

}  // namespace roridud
