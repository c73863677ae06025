/*
 * Checks the text that the status menu shows for health and for running tasks. The health tests
 * fill a plain inputs struct, build a snapshot from it and compare the resulting rows, so no
 * microphone, gateway or store is touched. Personal MCP wording is tested twice per case, as the
 * menu label and as the detail of the health line, because the two differ. The last test covers
 * order and numbering of tasks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "speechout/FixedSpeechPrewarmer.hpp"
#include "statusmenu/StatusMenuState.hpp"

namespace roridud {
namespace {

// Flattens each line to "label · detail symbol", so a single vector comparison covers wording,
// severity and row order together.
std::vector<std::string> rows(const StatusMenuHealthSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& line : snapshot.lines) {
    out.push_back(line.label + " · " + line.detail + " " + std::string(statusMenuHealthSymbol(line.level)));
  }
  return out;
}

TEST(StatusMenuStateTest, HealthLinesInOrderFromTheGatheredState) {
  // The healthy baseline: permissions granted and speech ready, while gateway, runtime and session
  // fields keep their defaults. Those defaults already give "未配置", "不可用" and "检查中", and no
  // Personal MCP row appears.
  StatusMenuHealthInputs bare;
  bare.microphone = MicrophoneAuthorization::authorized;
  bare.accessibilityGranted = bare.keyListeningGranted = bare.screenCaptureGranted = true;
  bare.speechReadiness = FixedSpeechReadiness::ready;
  EXPECT_EQ(rows(makeStatusMenuHealthSnapshot(bare)),
            (std::vector<std::string>{"Gateway · 未配置 exclamationmark.triangle.fill",
                                      "麦克风 · 已允许 checkmark.circle.fill", "右 Ctrl 键监听 · 已允许 checkmark.circle.fill",
                                      "屏幕录制 · 已允许 checkmark.circle.fill",
                                      "本地 Agent 运行时 · 不可用 exclamationmark.triangle.fill",
                                      "Voice 首声 · Fish 快路径已就绪 checkmark.circle.fill",
                                      "精确会话 · 检查中 minus.circle"}));

  // Starts from the baseline, so only the fields set below can change rows. The capture note and
  // the abnormal exit each add a row at the top, which moves Gateway from index 0 to index 2.
  StatusMenuHealthInputs busy = bare;
  busy.captureHealthNote = "采集中断";
  busy.lastAbnormalExit = "SIGSEGV";
  busy.gatewayConfigured = true;
  busy.keyListeningGranted = false;
  busy.screenCaptureGranted = false;
  busy.runtimeEnvironmentPresent = true;
  busy.personalMCPSourceCount = 2;
  // A summary of 2, 0, 0, 2 for two sources yields "已配置但不可用", an attention row at the end.
  busy.personalMCPHealth = PersonalMCPHealthSummary{2, 0, 0, 2, Date{}};
  busy.sessionsLoaded = true;
  busy.codexSessions = 2;
  const StatusMenuHealthSnapshot snapshot = makeStatusMenuHealthSnapshot(busy);
  EXPECT_EQ(rows(snapshot),
            (std::vector<std::string>{"麦克风采集 · 采集中断 exclamationmark.triangle.fill",
                                      "上次退出 · 异常（SIGSEGV） exclamationmark.triangle.fill",
                                      "Gateway · 正在重连 exclamationmark.triangle.fill",
                                      "麦克风 · 已允许 checkmark.circle.fill",
                                      "右 Ctrl 键监听 · 缺少输入监控 exclamationmark.triangle.fill",
                                      // Screen context is off: a missing capture permission is not a fault.
                                      "屏幕录制 · 未授权（按需） minus.circle",
                                      "本地 Agent 运行时 · 加密存储正常 checkmark.circle.fill",
                                      "Voice 首声 · Fish 快路径已就绪 checkmark.circle.fill",
                                      "精确会话 · Codex 2 · Claude 0 checkmark.circle.fill",
                                      "Personal MCP · 已配置但不可用 exclamationmark.triangle.fill"}));
  // Counts the warning triangles: capture, last exit, Gateway, key listening and Personal MCP. The
  // screen recording row carries minus.circle and adds nothing.
  EXPECT_EQ(snapshot.attentionCount(), 5u);

  // With key listening already denied, both missing permissions share one row, joined by "、". The
  // indexes below rely on the two extra rows at the top: key listening is 4, screen recording 5. A
  // paused screen context is enough to turn the missing capture permission into attention.
  busy.accessibilityGranted = false;
  busy.screenContext = ScreenContextState::paused;
  const StatusMenuHealthSnapshot both = makeStatusMenuHealthSnapshot(busy);
  EXPECT_EQ(both.lines[4].detail, "缺少辅助功能、输入监控");
  EXPECT_EQ(both.lines[5].level, StatusMenuHealthLevel::attention);

  // The store is open on a disk that filled since: the runtime's row no longer says its storage is sound.
  busy.storageHealthNote = "磁盘空间不足：最近结果仅在内存中；腾出空间后自动恢复";
  busy.storageFull = true;
  const std::vector<std::string> full = rows(makeStatusMenuHealthSnapshot(busy));
  // Searches for the whole row instead of using an index, so this check doesn't fix where the
  // storage row stands.
  EXPECT_NE(std::ranges::find(full, "加密存储 · 磁盘空间不足：最近结果仅在内存中；腾出空间后自动恢复 "
                                    "exclamationmark.triangle.fill"),
            full.end());
  EXPECT_NE(std::ranges::find(full, "本地 Agent 运行时 · 磁盘空间不足，暂不能保存 exclamationmark.triangle.fill"),
            full.end());
}

TEST(StatusMenuStateTest, PersonalMCPWordsInTheMenuAndTheHealthLine) {
  struct Case {
    bool runtime;
    std::optional<int> count;
    std::optional<PersonalMCPHealthSummary> summary;
    std::string label;
    std::string healthDetail;  // empty: no line
  };
  // The first case has a source but no runtime, so the health line is left out. A missing count
  // means the configuration was rejected, which differs from a count of 0. With a count but no
  // summary the state is still being checked.
  const std::vector<Case> cases = {
      {false, 1, std::nullopt, "运行时不可用", ""},
      {true, std::nullopt, std::nullopt, "配置被拒绝", "配置被安全拒绝"},
      {true, 0, std::nullopt, "未配置", "未配置"},
      {true, 2, std::nullopt, "已配置 2 个 · 检查中", "已配置 2 个 · 检查中"},
      {true, 1, PersonalMCPHealthSummary{1, 1, 0, 0, Date{}}, "已连接 1 个来源", "已连接 1 个来源"},
      {true, 2, PersonalMCPHealthSummary{2, 0, 1, 1, Date{}}, "可用 0/2", "部分可用 0/2"},
      {true, 2, PersonalMCPHealthSummary{2, 0, 0, 2, Date{}}, "已配置 2 个 · 不可用", "已配置但不可用"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(personalMCPMenuLabel(c.runtime, c.count, c.summary), c.label);
    StatusMenuHealthInputs inputs;
    inputs.runtimeEnvironmentPresent = c.runtime;
    inputs.personalMCPSourceCount = c.count;
    inputs.personalMCPHealth = c.summary;
    const StatusMenuHealthSnapshot snapshot = makeStatusMenuHealthSnapshot(inputs);
    // Personal MCP comes last when it is present, so looking at the back row is enough to tell
    // whether it exists.
    const bool hasLine = snapshot.lines.back().label == "Personal MCP";
    EXPECT_EQ(hasLine, !c.healthDetail.empty()) << c.label;
    if (hasLine) {
      EXPECT_EQ(snapshot.lines.back().detail, c.healthDetail);
    }
  }
}

TEST(StatusMenuStateTest, TasksSortWaitingFirstAndNumberSharedProjects) {
  using S = StatusMenuTaskState;
  // Given out of order on purpose: the waiting task is last, and the two Codex tasks of one
  // project arrive as run-b, then run-a.
  const StatusMenuTaskSnapshot snapshot = orderedStatusMenuTasks({
      {"run-b", {"roridud", ProviderKind::codex, S::running, {}}},
      {"run-a", {"roridud", ProviderKind::codex, S::confirming, {}}},
      {"run-c", {"roridud", ProviderKind::claude, S::running, {}}},
      {"run-d", {"zeta", ProviderKind::script, S::waiting, {}}},
  });
  std::vector<std::string> titles;
  for (const auto& line : snapshot.lines) titles.push_back(line.title());
  // Waiting moves ahead of the rest, but confirming does not pass Claude's running task. Numbers
  // appear only where project and provider both repeat: run-a becomes 任务 1 and run-b 任务 2, while
  // the lone Claude task in the same project has none.
  EXPECT_EQ(titles, (std::vector<std::string>{"zeta · Script · 等待输入", "roridud · Claude · 运行中",
                                              "roridud · Codex · 任务 1 · 正在确认",
                                              "roridud · Codex · 任务 2 · 运行中"}));
}

}  // namespace
}  // namespace roridud
