/*
 * Words what the status menu shows for health, tasks and recent results. Health and task titles
 * are computed from the snapshot's lines on each call, so nothing has to be kept in step with
 * them. Recent results pass through the factories first: envelope and envelopes drop what the
 * retention policy refuses and put the rest through statusMenuSafeSummary, and the title functions
 * then only join the stored pieces.
 */
#include "statusmenu/lines/StatusMenuLines.hpp"

#include <algorithm>
#include <ctime>

#include "base/Text.hpp"
#include "response/envelope/model/AgentEventResponseProjection.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

namespace {

// Both limits count graphemes, not bytes: the longer one is for the single status line, the
// shorter for entries listed side by side.
constexpr std::size_t kStateSummaryCharacters = 88;
constexpr std::size_t kEntrySummaryCharacters = 40;

std::string_view providerDisplayName(ProviderKind provider) {
  switch (provider) {
    case ProviderKind::codex:
      return "Codex";
    case ProviderKind::claude:
      return "Claude";
    case ProviderKind::script:
      return "Script";
  }
  return "Codex";
}

// Text that is not valid UTF-8 counts as holding none. The range leaves out kana and hangul, so a
// source written only in those gets the English notice in statusMenuSafeSummary.
bool holdsCJKIdeograph(std::string_view source) {
  const std::optional<std::u32string> scalars = text::decodeUtf8(source);
  if (!scalars) return false;
  for (const char32_t scalar : *scalars) {
    if (scalar >= 0x3400 && scalar <= 0x9FFF) return true;
  }
  return false;
}

std::string localHourMinute(Date date) {
  const auto seconds = static_cast<std::time_t>(date.unixSeconds());
  std::tm local{};
  // A time that cannot be converted still gives a placeholder of the same width, so the entry
  // title keeps its shape.
  if (localtime_r(&seconds, &local) == nullptr) return "--:--";
  // "HH:MM" and its terminator take 6 bytes, so the buffer suffices; strftime would return 0 if it
  // did not.
  char text[8];
  const std::size_t length = std::strftime(text, sizeof text, "%H:%M", &local);
  return std::string(text, length);
}

}  // namespace

std::string_view statusMenuHealthSymbol(StatusMenuHealthLevel level) {
  switch (level) {
    case StatusMenuHealthLevel::ready:
      return "checkmark.circle.fill";
    case StatusMenuHealthLevel::attention:
      return "exclamationmark.triangle.fill";
    case StatusMenuHealthLevel::inactive:
      return "minus.circle";
  }
  // Reached only by a value outside the enumerators, which then looks inactive and raises no
  // alarm.
  return "minus.circle";
}

std::size_t StatusMenuHealthSnapshot::attentionCount() const {
  std::size_t count = 0;
  for (const StatusMenuHealthLine& line : lines) count += line.level == StatusMenuHealthLevel::attention ? 1 : 0;
  return count;
}

bool StatusMenuHealthSnapshot::exactSessionIsOnlyAttention() const {
  // With the session row and the microphone row both at attention the count is 2, so this is false
  // and the titles fall back to the general count.
  if (attentionCount() != 1) return false;
  for (const StatusMenuHealthLine& line : lines) {
    if (line.label == kExactSessionLabel && line.level == StatusMenuHealthLevel::attention) return true;
  }
  return false;
}

bool StatusMenuHealthSnapshot::exactSessionIsChecking() const {
  for (const StatusMenuHealthLine& line : lines) {
    // The level alone is not enough: the detail is what marks the row as still loading.
    if (line.label == kExactSessionLabel && line.level == StatusMenuHealthLevel::inactive && line.detail == "检查中") {
      return true;
    }
  }
  return false;
}

std::string StatusMenuHealthSnapshot::rootTitle() const {
  const std::size_t attention = attentionCount();
  // A checking row is inactive and not counted, so without this test first the title would claim
  // all is normal. Once other rows need attention their number wins: checking plus 2 such rows
  // reads "2 项待处理".
  if (exactSessionIsChecking() && attention == 0) return "设置与健康 · 检查中";
  if (exactSessionIsOnlyAttention()) return "设置与健康 · Agent 未就绪";
  if (attention == 0) return "设置与健康 · 正常";
  return "设置与健康 · " + std::to_string(attention) + " 项待处理";
}

// Tests the same conditions in the same order as rootTitle, so the menu's title and the summary
// inside it describe the same situation.
std::string StatusMenuHealthSnapshot::summaryTitle() const {
  const std::size_t attention = attentionCount();
  if (exactSessionIsChecking() && attention == 0) return "正在检查精确 Codex / Claude session…";
  if (exactSessionIsOnlyAttention()) return "听写可用 · Agent Prompt 尚未就绪";
  if (attention == 0) return "所有必要设置均正常";
  return "有 " + std::to_string(attention) + " 项需要处理";
}

std::string_view statusMenuTaskStateWord(StatusMenuTaskState state) {
  switch (state) {
    case StatusMenuTaskState::confirming:
      return "正在确认";
    case StatusMenuTaskState::running:
      return "运行中";
    case StatusMenuTaskState::waiting:
      return "等待输入";
  }
  return "运行中";
}

// Project `app` on Claude with ordinal 2, waiting, reads "app · Claude · 任务 2 · 等待输入"; without an
// ordinal that part is left out together with its separator.
std::string StatusMenuTaskLine::title() const {
  std::string title = projectTitle + " · " + std::string(providerDisplayName(provider));
  if (ordinal) title += " · 任务 " + std::to_string(*ordinal);
  return title + " · " + std::string(statusMenuTaskStateWord(state));
}

std::size_t StatusMenuTaskSnapshot::waitingCount() const {
  std::size_t count = 0;
  for (const StatusMenuTaskLine& line : lines) count += line.state == StatusMenuTaskState::waiting ? 1 : 0;
  return count;
}

std::string StatusMenuTaskSnapshot::rootTitle() const {
  // Waiting tasks take over the title: 5 lines with 2 waiting show only "2 项待输入". When none waits,
  // lines still being confirmed are counted as running.
  if (const std::size_t waiting = waitingCount(); waiting > 0) return "任务 · " + std::to_string(waiting) + " 项待输入";
  if (lines.empty()) return "任务 · 暂无运行";
  return "任务 · " + std::to_string(lines.size()) + " 项运行中";
}

// An artifact held only in memory, sealed at 14:05 local time, reads "仅在内存中 · 写入产物 · 14:05",
// followed by the summary if there is one.
std::string StatusMenuRecentResultEntry::title() const {
  std::string title = inMemoryOnly ? "仅在内存中 · " : "";
  title += isArtifact ? "写入产物" : "回应";
  title += " · " + localHourMinute(sealedAt);
  if (!summary.empty()) title += " · " + summary;
  return title;
}

std::string statusMenuSafeSummary(const ResponseEnvelope& envelope, std::size_t maximumCharacters) {
  const std::string& source = envelope.spokenSummary() ? *envelope.spokenSummary() : envelope.canonicalText();
  // The speech gate every caller uses: the NFC text, its normalized form and its compatibility form, with
  // credentials asked of the one sensitive-data detector.
  std::string summary;
  // The whole source is judged before any cut, so unsafe content beyond the limit still replaces
  // the summary. The replacement is complete: no part of the source is kept.
  if (!SafeSpeechPolicy::unsafeContent(source)) {
    summary = SafeSpeechPolicy::normalizedUnicode(source);
  } else if (holdsCJKIdeograph(source)) {
    summary = "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。";
  } else {
    summary = "Sensitive or executable details are available only on the secure text surface.";
  }
  // Trimming comes after the cut, which may itself end on a space. The limit holds for the notices
  // too: the English one has 78 characters, so it fits in 88 but not in 40.
  return std::string(text::trimmed(text::graphemePrefix(summary, maximumCharacters)));
}

StatusMenuRecentResultView StatusMenuRecentResultView::withState(StatusMenuRecentResultState state) {
  StatusMenuRecentResultView view;
  view.state = state;
  return view;
}

StatusMenuRecentResultView StatusMenuRecentResultView::envelope(const ResponseEnvelope* envelope) {
  if (envelope == nullptr) return withState(StatusMenuRecentResultState::empty);
  // The policy is asked before any text is read, so a refused response leaves only its state in
  // the view.
  if (!ArtifactResponseSensitivityPolicy::permitsRecentResult(*envelope)) {
    return withState(StatusMenuRecentResultState::notRetained);
  }
  StatusMenuRecentResultView view = withState(StatusMenuRecentResultState::available);
  view.summary = statusMenuSafeSummary(*envelope, kStateSummaryCharacters);
  // Keeps statusTitle from ending in a bare separator when trimming leaves nothing.
  if (view.summary.empty()) view.summary = "结果可安全取回";
  return view;
}

StatusMenuRecentResultView StatusMenuRecentResultView::envelopes(const std::vector<ResponseEnvelope>& envelopes,
                                                                 const std::vector<std::string>& inMemoryOnly) {
  if (envelopes.empty()) return withState(StatusMenuRecentResultState::empty);
  // Points into the caller's vector, which outlives these pointers; the view itself receives
  // copies or computed values.
  std::vector<const ResponseEnvelope*> kept;
  for (const ResponseEnvelope& candidate : envelopes) {
    if (ArtifactResponseSensitivityPolicy::permitsRecentResult(candidate)) kept.push_back(&candidate);
  }
  // Results existed but none may be kept, which the user sees worded differently from having no
  // results.
  if (kept.empty()) return withState(StatusMenuRecentResultState::notRetained);
  // The first permitted result, in the caller's order, supplies the summary for the status line.
  StatusMenuRecentResultView view = envelope(kept.front());
  const auto onlyInMemory = [&](const ResponseEnvelope& result) {
    return std::ranges::find(inMemoryOnly, result.responseID()) != inMemoryOnly.end();
  };
  // Counts only permitted results, and does so even for a single one, because the root title
  // reports unsaved results without needing entries.
  view.inMemoryOnly = static_cast<std::size_t>(
      std::ranges::count_if(kept, [&](const ResponseEnvelope* result) { return onlyInMemory(*result); }));
  // A single result is already covered by the view's own summary, so entries stay empty. With 3
  // envelopes and 1 refused, 2 entries are listed.
  if (kept.size() >= 2) {
    for (const ResponseEnvelope* result : kept) {
      view.entries.push_back({result->responseID(), result->outcome() == ResponseOutcome::artifact,
                              result->sealedAt(), statusMenuSafeSummary(*result, kEntrySummaryCharacters),
                              onlyInMemory(*result)});
    }
  }
  return view;
}

std::string StatusMenuRecentResultView::rootTitle() const {
  switch (state) {
    case StatusMenuRecentResultState::empty:
      return "最近结果 · 暂无";
    case StatusMenuRecentResultState::expired:
      return "最近结果 · 已过期";
    case StatusMenuRecentResultState::notRetained:
      return "最近结果 · 不可保留";
    case StatusMenuRecentResultState::sensitiveOnly:
      return "最近结果 · 敏感内容可查看";
    case StatusMenuRecentResultState::available:
      break;
  }
  // Until space returns and they are saved, a restart would lose them: the user is told.
  const std::string unsaved =
      inMemoryOnly == 0 ? "" : " · " + std::to_string(inMemoryOnly) + " 条仅在内存中（磁盘空间不足，空间恢复后保存）";
  // Entries are filled only from two results on, so fewer means one available result and no number
  // is shown.
  if (entries.size() < 2) return "最近结果 · 可用" + unsaved;
  bool anyArtifact = false;
  for (const StatusMenuRecentResultEntry& entry : entries) anyArtifact = anyArtifact || entry.isArtifact;
  // Three entries, one of them an artifact and one unsaved, give "最近结果 · 3 条（含写入产物）" followed by
  // the note for 1 unsaved result.
  return "最近结果 · " + std::to_string(entries.size()) + (anyArtifact ? " 条（含写入产物）" : " 条") + unsaved;
}

std::string StatusMenuRecentResultView::statusTitle() const {
  switch (state) {
    case StatusMenuRecentResultState::empty:
      return "当前没有可取回的结果";
    case StatusMenuRecentResultState::expired:
      return "最近结果已到期并撤权";
    case StatusMenuRecentResultState::notRetained:
      return "敏感结果不进入历史或剪贴板";
    case StatusMenuRecentResultState::sensitiveOnly:
      return "仅在本机内存中，可明确打开；禁止复制";
    case StatusMenuRecentResultState::available:
      break;
  }
  // Only the available state gets here; the others return fixed sentences and never touch the
  // summary.
  return "安全摘要 · " + summary;
}

}  // namespace roridud
