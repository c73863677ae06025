/*
 * Checks the value types that supply the tray's wording, with no controller involved. Health and
 * task snapshots are built from lines and asked for their titles. Recent-result views are built
 * either from a bare state or from envelopes sealed by result(), and from these they derive a
 * state, a summary, a root title and, for several kept results, a list of entries. The fixture
 * fixes the time zone because entry titles print the local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "response/envelope/model/ResponseCompiler.hpp"
#include "statusmenu/lines/StatusMenuLines.hpp"

namespace roridud {
namespace {

using Level = StatusMenuHealthLevel;

// 2025-12-18 09:05:00 UTC.
constexpr Date kSealed = Date::fromUnixSeconds(1766048700);

// Seals a finished envelope with a given id, text, sensitivity and outcome. The seal time is
// fixed, so entry titles show 09:05, and an artifact outcome also gets the matching text source.
// The language is "zh" for each result, whatever its text.
ResponseEnvelope result(std::string id, std::string text, ResponseSensitivity sensitivity = ResponseSensitivity::personal,
                        ResponseOutcome outcome = ResponseOutcome::answer) {
  ResponseCompiler compiler(ResponseEnvelopeOpen(std::move(id), "T1", 7, "zh", sensitivity, outcome, {}, std::nullopt,
                                                 {}, false, ResponseDeliveryHint::automatic,
                                                 outcome == ResponseOutcome::artifact
                                                     ? ResponseTextMutationSource::fidelityArtifact
                                                     : ResponseTextMutationSource::none,
                                                 std::nullopt));
  return compiler.seal(std::move(text), std::nullopt, kSealed);
}

class StatusMenuLinesTest : public ::testing::Test {
 protected:
  // tzset() must follow setenv(): the C library may otherwise keep the zone it read earlier, and
  // "09:05" would depend on the machine.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// A line needing attention outside the exact session makes the titles count every attention line,
// the session's included: gateway and session give 2. If the session alone needs attention, the
// agent wording is used; if it is merely being checked, the checking wording; otherwise all is
// normal.
TEST_F(StatusMenuLinesTest, HealthTitlesFollowTheFirstRuleThatApplies) {
  const StatusMenuHealthLine checking{"精确会话", "检查中", Level::inactive};
  const StatusMenuHealthLine exactAttention{"精确会话", "未发现可用 Codex / Claude session", Level::attention};
  const StatusMenuHealthLine gateway{"Gateway", "正在重连", Level::attention};
  const StatusMenuHealthLine ready{"麦克风", "已允许", Level::ready};
  struct Case {
    std::vector<StatusMenuHealthLine> lines;
    std::string root;
    std::string summary;
    bool checking;
  };
  const std::vector<Case> cases = {
      {{}, "设置与健康 · 正常", "所有必要设置均正常", false},
      {{ready, checking}, "设置与健康 · 检查中", "正在检查精确 Codex / Claude session…", true},
      // Checking while something else needs attention: the count wins, and the snapshot still says checking.
      {{gateway, checking}, "设置与健康 · 1 项待处理", "有 1 项需要处理", true},
      {{ready, exactAttention}, "设置与健康 · Agent 未就绪", "听写可用 · Agent Prompt 尚未就绪", false},
      {{gateway, exactAttention}, "设置与健康 · 2 项待处理", "有 2 项需要处理", false},
      {{ready, {"精确会话", "Codex 1 · Claude 0", Level::ready}}, "设置与健康 · 正常", "所有必要设置均正常", false},
  };
  for (const Case& c : cases) {
    const StatusMenuHealthSnapshot snapshot{c.lines};
    EXPECT_EQ(snapshot.rootTitle(), c.root);
    EXPECT_EQ(snapshot.summaryTitle(), c.summary);
    EXPECT_EQ(snapshot.exactSessionIsChecking(), c.checking) << c.root;
  }
}

TEST_F(StatusMenuLinesTest, TaskTitlesAndRootCountWaitingBeforeRunning) {
  // The task number appears when there is one, here 2; the empty one in the next line leaves the
  // part out.
  EXPECT_EQ((StatusMenuTaskLine{"roridud", ProviderKind::claude, StatusMenuTaskState::running, 2}.title()),
            "roridud · Claude · 任务 2 · 运行中");
  EXPECT_EQ((StatusMenuTaskLine{"notes", ProviderKind::script, StatusMenuTaskState::confirming, {}}.title()),
            "notes · Script · 正在确认");

  EXPECT_EQ(StatusMenuTaskSnapshot{}.rootTitle(), "任务 · 暂无运行");
  StatusMenuTaskSnapshot three{{{"a", ProviderKind::codex, StatusMenuTaskState::running, {}},
                                {"b", ProviderKind::codex, StatusMenuTaskState::confirming, {}},
                                {"c", ProviderKind::codex, StatusMenuTaskState::running, {}}}};
  // Confirming counts as running: two running and one confirming give 3.
  EXPECT_EQ(three.rootTitle(), "任务 · 3 项运行中");
  three.lines[1].state = StatusMenuTaskState::waiting;
  // One waiting task hides the two still running, because it is the one that needs the user.
  EXPECT_EQ(three.rootTitle(), "任务 · 1 项待输入");
}

TEST_F(StatusMenuLinesTest, RecentResultStatesAndTitles) {
  struct Case {
    StatusMenuRecentResultView view;
    std::string root;
    std::string status;
  };
  using S = StatusMenuRecentResultState;
  // envelope() takes a pointer, null meaning no result; envelopes() takes a list and, optionally,
  // the ids that could not be saved.
  const ResponseEnvelope answer = result("r1", "明天上午十点开会");
  const ResponseEnvelope secret = result("r0", "token", ResponseSensitivity::secret);
  const std::vector<Case> cases = {
      {StatusMenuRecentResultView::envelope(nullptr), "最近结果 · 暂无", "当前没有可取回的结果"},
      {StatusMenuRecentResultView::withState(S::expired), "最近结果 · 已过期", "最近结果已到期并撤权"},
      {StatusMenuRecentResultView::envelope(&secret), "最近结果 · 不可保留", "敏感结果不进入历史或剪贴板"},
      {StatusMenuRecentResultView::withState(S::sensitiveOnly), "最近结果 · 敏感内容可查看",
       "仅在本机内存中，可明确打开；禁止复制"},
      {StatusMenuRecentResultView::envelope(&answer), "最近结果 · 可用", "安全摘要 · 明天上午十点开会"},
      {StatusMenuRecentResultView::envelopes({}), "最近结果 · 暂无", "当前没有可取回的结果"},
      {StatusMenuRecentResultView::envelopes({secret}), "最近结果 · 不可保留", "敏感结果不进入历史或剪贴板"},
      // Its file could not be written: a restart would lose it, and the tray says so.
      {StatusMenuRecentResultView::envelopes({answer}, {"r1"}),
       "最近结果 · 可用 · 1 条仅在内存中（磁盘空间不足，空间恢复后保存）", "安全摘要 · 明天上午十点开会"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.view.rootTitle(), c.root);
    EXPECT_EQ(c.view.statusTitle(), c.status);
    // None of these cases keeps more than one result, and a single one is described by the status
    // row without a list.
    EXPECT_TRUE(c.view.entries.empty());
  }
}

TEST_F(StatusMenuLinesTest, ASecretFirstResultLeavesTheOthersListedAndDrivingTheState) {
  // Three results go in and two come out: the secret one is dropped before the state, the summary
  // and the entries are worked out, so r1 supplies the summary.
  const StatusMenuRecentResultView view = StatusMenuRecentResultView::envelopes(
      {result("r0", "hidden", ResponseSensitivity::secret), result("r1", "第一条"),
       result("r2", "wrote notes.md", ResponseSensitivity::personal, ResponseOutcome::artifact)});
  EXPECT_EQ(view.state, StatusMenuRecentResultState::available);
  EXPECT_EQ(view.statusTitle(), "安全摘要 · 第一条");
  // An ASSERT, because the lines below index the entries.
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_EQ(view.entries[0].responseID, "r1");
  EXPECT_EQ(view.entries[0].title(), "回应 · 09:05 · 第一条");
  EXPECT_TRUE(view.entries[1].isArtifact);
  // The suffix appears because one of the two, r2, is an artifact.
  EXPECT_EQ(view.rootTitle(), "最近结果 · 2 条（含写入产物）");
  const StatusMenuRecentResultView unsaved = StatusMenuRecentResultView::envelopes(
      {result("r1", "第一条"), result("r2", "wrote notes.md", ResponseSensitivity::personal, ResponseOutcome::artifact)},
      {"r2"});
  // The ids in the second argument mark entries as held in memory: r2 matches, so the root counts
  // 1 and that entry's title gets a prefix, while r1 stays unmarked.
  EXPECT_EQ(unsaved.rootTitle(), "最近结果 · 2 条（含写入产物） · 1 条仅在内存中（磁盘空间不足，空间恢复后保存）");
  EXPECT_FALSE(unsaved.entries[0].inMemoryOnly);
  EXPECT_TRUE(unsaved.entries[1].title().starts_with("仅在内存中 · 写入产物 · ")) << unsaved.entries[1].title();
  // One kept result lists no entries.
  EXPECT_TRUE(StatusMenuRecentResultView::envelopes({result("r1", "a"), result("r0", "x", ResponseSensitivity::secret)})
                  .entries.empty());
}

TEST_F(StatusMenuLinesTest, UnsafeSummariesBecomeTheSafetySentenceAndLongOnesAreCut) {
  // A raw path is not credential-like: the result stays, its summary does not.
  const StatusMenuRecentResultView path = StatusMenuRecentResultView::envelopes(
      {result("r1", "日志在 /home/owner/.ssh/config 里"), result("r2", "see /etc/passwd now")});
  EXPECT_EQ(path.summary, "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。");
  ASSERT_EQ(path.entries.size(), 2u);
  // The replacement sentence is cut like any other entry summary, to 40 characters, even in the
  // middle of a word. It is English here and Chinese above although both results are opened as
  // "zh", so the text decides the language.
  EXPECT_EQ(path.entries[1].summary, "Sensitive or executable details are avai");

  const std::string hundred(100, 'a');
  // The second result is there because a single one would list no entries to measure.
  const StatusMenuRecentResultView long_ = StatusMenuRecentResultView::envelopes({result("r1", hundred), result("r2", "b")});
  // Two limits apply to the same 100 letters: 88 for the summary and 40 for an entry.
  EXPECT_EQ(long_.summary, std::string(88, 'a'));
  EXPECT_EQ(long_.entries[0].summary, std::string(40, 'a'));

  // Nothing left after trimming: the state falls back to its fixed words, an entry to its kind and time only.
  const StatusMenuRecentResultView blank =
      StatusMenuRecentResultView::envelopes({result("r1", "\u200b"), result("r2", "\u200b", ResponseSensitivity::personal,
                                                                            ResponseOutcome::artifact)});
  // U+200B is a zero-width space: the text is not empty, but nothing visible remains of it after
  // trimming.
  EXPECT_EQ(blank.statusTitle(), "安全摘要 · 结果可安全取回");
  // The separator before the missing summary is dropped as well.
  EXPECT_EQ(blank.entries[1].title(), "写入产物 · 09:05");
}

}  // namespace
}  // namespace roridud
