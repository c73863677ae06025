/*
 * Turns the gathered health inputs into labelled rows with a level, picks the personal MCP status
 * words, and sorts and numbers the task lines. The functions keep no state between calls: each
 * builds a new value from its arguments, and withDictationKey fills the `{key}` placeholder in the
 * rows that mention the key. Rows appear in the order they are pushed. Their levels, and for the
 * session row also its label and detail, are read back by StatusMenuHealthSnapshot when it words
 * the titles, so they are more than display text.
 */
#include "statusmenu/StatusMenuState.hpp"

#include <algorithm>
#include <tuple>

#include "base/DictationKeyName.hpp"
#include "base/RawValueEnum.hpp"
#include "speechout/FixedSpeechPrewarmer.hpp"

namespace roridud {

std::string microphoneOutputMonitorRow(const std::optional<std::string>& microphone) {
  // Without a source to suggest, the fixed text stands alone; otherwise the name goes in twice, so
  // `mic0` yields both "可用麦克风 mic0" and "PULSE_SOURCE=mic0".
  if (!microphone) return kMicrophoneOnlyOutputMonitor;
  return "默认输入是输出设备的监听源，不是麦克风；可用麦克风 " + *microphone + "（设为默认输入，或 PULSE_SOURCE=" +
         *microphone + "）";
}

namespace {

using Level = StatusMenuHealthLevel;

// An absent note adds no row at all, while a present one always counts towards attentionCount.
void addNote(std::vector<StatusMenuHealthLine>& lines, const char* label, const std::optional<std::string>& note) {
  if (note) lines.push_back({label, *note, Level::attention});
}

}  // namespace

StatusMenuHealthSnapshot makeStatusMenuHealthSnapshot(const StatusMenuHealthInputs& in) {
  std::vector<StatusMenuHealthLine> lines;
  // Notes go first, so a problem that has one sits above the standing rows; with none set and no
  // abnormal exit, the list starts at Gateway.
  addNote(lines, "麦克风采集", in.captureHealthNote);
  addNote(lines, "Memory 恢复", in.memoryRecoveryScanHealthNote);
  addNote(lines, "Memory 回执", in.memoryReviewReadbackHealthNote);
  addNote(lines, "Memory 清理", in.memoryMaintenanceHealthNote);
  addNote(lines, "Memory 完整性", in.memoryIntegrityHealthNote);
  addNote(lines, "文件夹权限", in.exposedFolderHealthNote);
  addNote(lines, "加密存储", in.storageHealthNote);
  if (in.lastAbnormalExit) lines.push_back({"上次退出", "异常（" + *in.lastAbnormalExit + "）", Level::attention});

  // Configuration is tested first, so the connected flag has no say until a gateway is configured.
  if (!in.gatewayConfigured) {
    lines.push_back({"Gateway", "未配置", Level::attention});
  } else {
    lines.push_back({"Gateway", in.gatewayConnected ? "已连接" : "正在重连",
                     in.gatewayConnected ? Level::ready : Level::attention});
  }

  // Each enumerator pushes exactly one row and there is no default, so a new enumerator adds no
  // microphone row until it gets a case here.
  switch (in.microphone) {
    case MicrophoneAuthorization::authorized:
      lines.push_back({"麦克风", "已允许", Level::ready});
      break;
    case MicrophoneAuthorization::denied:
      lines.push_back({"麦克风", "需要系统权限", Level::attention});
      break;
    case MicrophoneAuthorization::notDetermined:
      lines.push_back({"麦克风", "需要首次授权", Level::attention});
      break;
    case MicrophoneAuthorization::unavailable:
      lines.push_back({"麦克风", "未找到（声音服务器未运行或没有输入设备）", Level::attention});
      break;
    case MicrophoneAuthorization::onlyOutputMonitor:
      lines.push_back({"麦克风", microphoneOutputMonitorRow(in.microphoneBesideMonitor), Level::attention});
      break;
    case MicrophoneAuthorization::unknown:
      lines.push_back({"麦克风", "状态未知", Level::attention});
      break;
  }

  // Listening needs both grants, so the row is ready only when neither is missing.
  if (in.accessibilityGranted && in.keyListeningGranted) {
    lines.push_back({withDictationKey("{key} 键监听"), "已允许", Level::ready});
  } else {
    std::string missing;
    if (!in.accessibilityGranted) missing = "辅助功能";
    // The separator is added only after a first name: both missing reads "缺少辅助功能、输入监控", the second
    // alone "缺少输入监控".
    if (!in.keyListeningGranted) missing += std::string(missing.empty() ? "" : "、") + "输入监控";
    lines.push_back({withDictationKey("{key} 键监听"), "缺少" + missing, Level::attention});
  }

  if (in.screenCaptureGranted) {
    lines.push_back({"屏幕录制", "已允许", Level::ready});
  } else {
    // Without screen context on, a missing capture permission is asked for when it is first needed.
    const bool screenContextOn = in.screenContext == ScreenContextState::ready ||
                                 in.screenContext == ScreenContextState::capturing ||
                                 in.screenContext == ScreenContextState::paused;
    // Inactive rows are left out of attentionCount, so with screen context off a missing grant
    // does not change the health title.
    lines.push_back({"屏幕录制", "未授权（按需）", screenContextOn ? Level::attention : Level::inactive});
  }

  lines.push_back({"本地 Agent 运行时", in.runtimeEnvironmentPresent ? "加密存储正常" : "不可用",
                   in.runtimeEnvironmentPresent ? Level::ready : Level::attention});

  // Warming is already attention, so until speech is ready this row adds one to the pending count.
  switch (in.speechReadiness) {
    case FixedSpeechReadiness::warming:
      lines.push_back({"Voice 首声", withDictationKey("正在预热（{key} 听写可用）"), Level::attention});
      break;
    case FixedSpeechReadiness::ready:
      lines.push_back({"Voice 首声", "Fish 快路径已就绪", Level::ready});
      break;
    case FixedSpeechReadiness::unavailable:
      lines.push_back({"Voice 首声", withDictationKey("需要联网预热（{key} 听写可用）"), Level::attention});
      break;
  }

  // exactSessionIsChecking recognizes the loading state by this label, the inactive level and the
  // exact detail "检查中"; changing any of them here alone would make the titles miss it.
  const std::string exact(StatusMenuHealthSnapshot::kExactSessionLabel);
  if (!in.sessionsLoaded) {
    lines.push_back({exact, "检查中", Level::inactive});
  } else if (in.codexSessions + in.claudeSessions + in.otherSessions > 0) {
    lines.push_back({exact,
                     "Codex " + std::to_string(in.codexSessions) + " · Claude " + std::to_string(in.claudeSessions),
                     Level::ready});
  } else {
    lines.push_back({exact, "未发现可用 Codex / Claude session", Level::attention});
  }

  // Without a runtime environment the source count is not read, so the row is left out instead of
  // reporting a refused configuration.
  if (in.runtimeEnvironmentPresent) {
    const std::optional<int>& count = in.personalMCPSourceCount;
    const std::optional<PersonalMCPHealthSummary>& summary = in.personalMCPHealth;
    // The order matters: the count is checked for presence before it is dereferenced, and the
    // probe summary is consulted only once at least one source is known.
    if (!count) {
      lines.push_back({"Personal MCP", "配置被安全拒绝", Level::attention});
    } else if (*count <= 0) {
      lines.push_back({"Personal MCP", "未配置", Level::inactive});
    } else if (!summary) {
      lines.push_back({"Personal MCP", "已配置 " + std::to_string(*count) + " 个 · 检查中", Level::inactive});
    } else if (summary->configuredCount > 0 && summary->configuredCount == summary->healthyCount) {
      lines.push_back({"Personal MCP", "已连接 " + std::to_string(summary->configuredCount) + " 个来源", Level::ready});
    } else if (summary->healthyCount > 0 || summary->degradedCount > 0) {
      lines.push_back({"Personal MCP",
                       "部分可用 " + std::to_string(summary->healthyCount) + "/" +
                           std::to_string(summary->configuredCount),
                       Level::attention});
    } else {
      lines.push_back({"Personal MCP", "已配置但不可用", Level::attention});
    }
  }
  return StatusMenuHealthSnapshot{std::move(lines)};
}

// Follows the same sequence of cases as the Personal MCP health row, with its own wording and an
// answer for a missing runtime too. A change to the cases in one place needs the same change in
// the other, or the two menus will disagree.
std::string personalMCPMenuLabel(bool runtimeEnvironmentPresent, std::optional<int> sourceCount,
                                 const std::optional<PersonalMCPHealthSummary>& summary) {
  if (!runtimeEnvironmentPresent) return "运行时不可用";
  if (!sourceCount) return "配置被拒绝";
  if (*sourceCount < 1) return "未配置";
  if (!summary) return "已配置 " + std::to_string(*sourceCount) + " 个 · 检查中";
  if (summary->configuredCount > 0 && summary->healthyCount == summary->configuredCount) {
    return "已连接 " + std::to_string(summary->configuredCount) + " 个来源";
  }
  if (summary->healthyCount > 0 || summary->degradedCount > 0) {
    return "可用 " + std::to_string(summary->healthyCount) + "/" + std::to_string(summary->configuredCount);
  }
  return "已配置 " + std::to_string(summary->configuredCount) + " 个 · 不可用";
}

StatusMenuTaskSnapshot orderedStatusMenuTasks(const std::map<std::string, StatusMenuTaskLine>& byRunID) {
  std::vector<std::pair<std::string, StatusMenuTaskLine>> sorted(byRunID.begin(), byRunID.end());
  // Run ids are map keys and therefore unique, so the last comparison settles every tie and the
  // result does not depend on std::sort being stable.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    const bool aWaiting = a.second.state == StatusMenuTaskState::waiting;
    const bool bWaiting = b.second.state == StatusMenuTaskState::waiting;
    if (aWaiting != bWaiting) return aWaiting;
    return std::forward_as_tuple(a.second.projectTitle, rawValue(a.second.provider), a.first) <
           std::forward_as_tuple(b.second.projectTitle, rawValue(b.second.provider), b.first);
  });
  const auto groupKey = [](const StatusMenuTaskLine& line) {
    // The NUL keeps the end of the title from running into the provider. It is built as a
    // one-character string because appending the literal "\0" would add nothing.
    return line.projectTitle + std::string(1, '\0') + std::string(rawValue(line.provider));
  };
  // Group sizes need a full pass before numbering, since the first line of a group cannot tell
  // whether another follows.
  std::map<std::string, int> groupSizes;
  for (const auto& [runID, line] : sorted) ++groupSizes[groupKey(line)];
  std::map<std::string, int> nextOrdinal;
  StatusMenuTaskSnapshot snapshot;
  for (auto& [runID, line] : sorted) {
    const std::string key = groupKey(line);
    // Two lines for one project and provider get 1 and 2, and a third from another project stays
    // as it was. Numbers follow the sorted order, so a task that starts waiting can take over
    // number 1.
    if (groupSizes[key] >= 2) line.ordinal = ++nextOrdinal[key];
    // The line is moved from here, so the key has to be computed before this point.
    snapshot.lines.push_back(std::move(line));
  }
  return snapshot;
}

}  // namespace roridud
