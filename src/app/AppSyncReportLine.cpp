#include "app/AppSyncReportLine.hpp"

namespace roridud {

std::string syncReportLine(const sync::SyncReport& report) {
  std::string line = "E2EE Sync 完成：push " + std::to_string(report.pushed) + " · apply " +
                     std::to_string(report.applied) + " · reject " + std::to_string(report.rejected.size());
  // A backlog goes out a bounded number of envelopes per pass; the user is told it is not all out yet.
  if (const std::int64_t waiting = report.pendingOutbox + report.waitingToPublish; waiting > 0) {
    line += " · 还有 " + std::to_string(waiting) + " 条待发布，请再次立即同步";
  }
  return line;
}

}  // namespace roridud
