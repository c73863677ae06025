/*
 * Records turns in a journal and turns batches of them into a style profile by way of the gateway.
 * journalTurn appends an entry and then lets maybeDistillStyleProfile decide whether enough has
 * gathered; forceStyleDistill is the manual way in, reached from the profile window. Both end in
 * startDistillation, whose task asks the gateway, commits the answer to the journal and reports to
 * the state display or the log. One in-flight flag, shared by both ways, keeps two distillations
 * from overlapping.
 */
#include "promptreview/personalization/StyleProfileJournal.hpp"

#include <time.h>

#include <algorithm>
#include <exception>

#include "base/Error.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

std::string prefix(std::string_view text, std::size_t characters) {
  return std::string(text::graphemePrefix(text, characters));
}

// "yyyy-MM-dd HH:mm" in local time.
std::string minuteStamp(Date date) {
  const auto seconds = static_cast<time_t>(date.unixSeconds());
  struct tm local {};
  // A time that cannot be converted gives an empty stamp instead of reading an unfilled struct.
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char buffer[32];
  const std::size_t written = strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
  return std::string(buffer, written);
}

}  // namespace

std::shared_ptr<StyleProfileJournal> StyleProfileJournal::make(Dependencies dependencies) {
  return std::shared_ptr<StyleProfileJournal>(new StyleProfileJournal(std::move(dependencies)));
}

std::shared_ptr<TurnJournal> StyleProfileJournal::journal() {
  // A null result is not remembered, so a later call tries to open the journal again.
  if (!journal_ && d_.openJournal) journal_ = d_.openJournal();
  return journal_;
}

void StyleProfileJournal::journalTurn(const std::string& mode, const std::string& raw, const std::string& final) {
  if (d_.syntheticQAActive()) return;
  const auto journal = this->journal();
  if (!journal) return;
  // A turn is skipped only when both texts are empty; one with just a raw or just a final text is
  // still recorded.
  if (raw.empty() && final.empty()) return;
  const TurnJournalEntry entry{.at = d_.clock.wallNow(),
                               .mode = mode,
                               .appName = prefix(d_.appNameAtStart ? d_.appNameAtStart() : "", entryAppNameCharacters),
                               .rawText = prefix(raw, entryTextCharacters),
                               .finalText = prefix(final, entryTextCharacters)};
  if (!journal->append(entry)) {
    d_.log("轮次日志持久化失败；本轮不会触发画像蒸馏");
    return;
  }
  maybeDistillStyleProfile(journal);
}

void StyleProfileJournal::maybeDistillStyleProfile(const std::shared_ptr<TurnJournal>& journal) {
  if (inFlight_ || !journal) return;
  const TurnJournalMetaPayload meta = journal->meta();
  // The journal's own count of relevant entries wins when present. Otherwise the distance between
  // the indexes serves: next 40 and last distilled 10 give 30, which passes the minimum of 25. A
  // negative distance counts as 0.
  const std::int64_t fresh = std::max<std::int64_t>(
      0, meta.styleRelevantSinceDistill.value_or(meta.nextEntryIndex - meta.lastDistilledAtIndex));
  if (fresh < automaticMinimumNewEntries) return;
  auto config = d_.gatewayConfig();
  // Consent is checked before a batch is captured, so without it no sample text is even gathered.
  if (!config || !d_.allowsRemotePersonalContextEgress()) return;
  auto batch = journal->captureDistillationBatch(sampleBudgetCharacters);
  // Returning here changes nothing in this object, so the next recorded turn runs the same checks
  // again.
  if (!batch || text::graphemeCount(batch->sampleText) < automaticMinimumSampleCharacters) return;
  startDistillation(Trigger::automatic, std::move(*config), std::move(*batch), journal);
}

// Unlike the automatic way, this one ignores the number of new entries and accepts a sample from
// 200 characters instead of 600.
void StyleProfileJournal::forceStyleDistill(const std::shared_ptr<TurnJournal>& journal) {
  if (inFlight_) {
    d_.setState(AppState::processing, "风格画像蒸馏已在进行…");
    return;
  }
  if (!journal) return;
  auto config = d_.gatewayConfig();
  if (!config) return;
  if (!d_.allowsRemotePersonalContextEgress()) {
    d_.setState(AppState::error, "远端个人上下文共享未开启；未发送风格样本");
    return;
  }
  auto batch = journal->captureDistillationBatch(sampleBudgetCharacters);
  if (!batch || text::graphemeCount(batch->sampleText) < manualMinimumSampleCharacters) {
    d_.setState(AppState::error, "口述样本不足，暂无法蒸馏画像");
    return;
  }
  d_.setState(AppState::processing, "正在蒸馏风格画像…");
  startDistillation(Trigger::manual, std::move(*config), std::move(*batch), journal);
}

void StyleProfileJournal::startDistillation(Trigger trigger, GatewayClientConfig config,
                                            TurnJournalDistillationBatch batch, std::shared_ptr<TurnJournal> journal) {
  // Set before the task is spawned, so a second request arriving while the first waits for the
  // gateway is turned away.
  inFlight_ = true;
  spawn(d_.main, distillation(weak_from_this(), trigger, GatewayClient(std::move(config), d_.http), std::move(batch),
                              std::move(journal)));
}

// Static, with its parameters taken by value: they live in the coroutine's frame across the
// suspension, while the object itself may be destroyed in the meantime.
Task<void> StyleProfileJournal::distillation(std::weak_ptr<StyleProfileJournal> weak, Trigger trigger,
                                             GatewayClient client, TurnJournalDistillationBatch batch,
                                             std::shared_ptr<TurnJournal> journal) {
  std::optional<std::string> answer;
  // The exception is kept rather than handled in the catch block, so success and failure both pass
  // through the one place that resets the in-flight flag.
  std::exception_ptr failure;
  try {
    answer = co_await client.analyze("style_profile", batch.sampleText, "");
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = weak.lock();
  // Once the owner is gone the answer is dropped and nothing is committed.
  if (!self) co_return;
  // Cleared before any of the returns below; otherwise a failed request would block later
  // distillations.
  self->inFlight_ = false;
  const bool manual = trigger == Trigger::manual;
  if (failure) {
    const std::string description = describeFailure(failure);
    if (manual) {
      self->d_.setState(AppState::error, "画像蒸馏失败：" + description);
    } else {
      self->d_.log("风格画像蒸馏失败（数据无损，稍后自动重试）：" + description);
    }
    co_return;
  }
  if (answer->empty()) co_return;
  const StyleProfilePayload profile{.markdown = *answer,
                                    .updatedAt = self->d_.clock.wallNow(),
                                    .sampleTurnCount = batch.sampleEntryCount};
  // The batch is the one captured before the request, so turns recorded during the wait are
  // neither in its sample nor in the profile's turn count.
  if (journal->commitDistilled(batch, profile)) {
    if (manual) {
      self->d_.setState(AppState::idle, "风格画像已更新");
    } else {
      self->d_.log("风格画像已更新（样本 " + std::to_string(batch.sampleEntryCount) + " 轮，" +
                   std::to_string(text::graphemeCount(*answer)) + " 字）");
    }
  } else if (manual) {
    self->d_.setState(AppState::error, "画像已生成但本机提交失败；样本不会被标记为已处理");
  } else {
    self->d_.log("风格画像本机提交失败；蒸馏 cursor 未推进，稍后可安全重试");
  }
}

StyleProfileAlert StyleProfileJournal::alertFor(const std::optional<StyleProfilePayload>& profile) {
  StyleProfileAlert alert{.messageText = "Roridud 风格画像", .informativeText = {}, .buttons = {}};
  if (profile && !profile->markdown.empty()) {
    alert.informativeText = "更新于 " + minuteStamp(profile->updatedAt) + "（样本 " +
                            std::to_string(profile->sampleTurnCount) + " 轮）。画像只含组织模式与术语，" +
                            "永不存原文；注入扩写/重组时始终是 untrusted 数据。\n\n" +
                            prefix(profile->markdown, windowMarkdownCharacters);
    alert.buttons = {"Close", "重新蒸馏", "清空画像"};
  } else {
    alert.informativeText =
        "还没有风格画像。多用「发起任务」口述派活，累计 ~25 轮后自动蒸馏；也可以现在手动蒸馏一次。";
    alert.buttons = {"Close", "立即蒸馏"};
  }
  return alert;
}

void StyleProfileJournal::showStyleProfile(StyleProfilePresenting& presenter) {
  if (d_.syntheticQAActive()) return;
  const auto journal = this->journal();
  if (!journal) return;
  const StyleProfileAlert alert = alertFor(journal->styleProfile());
  const std::size_t chosen = presenter.runModal(alert);
  // Choices are read by position, so the order set in alertFor matters: index 1 distils in both
  // layouts, and index 2 clears only in the layout with three buttons.
  if (chosen == 2 && alert.buttons.size() == 3) {
    if (journal->clearStyleProfile()) {
      d_.setState(AppState::idle, "风格画像已清空");
    } else {
      d_.setState(AppState::error, "风格画像清理未持久化；本机存储需要检查");
    }
  } else if (chosen == 1) {
    forceStyleDistill(journal);
  }
}

std::vector<std::string> StyleProfileJournal::contextLines(const std::string& markdown, std::size_t limit) {
  std::vector<std::string> bullets;
  std::size_t start = 0;
  // The last line needs no newline, because a failed find is clamped to the size and the next
  // start then lies past it. A trailing newline adds one empty piece, which is skipped.
  while (start <= markdown.size() && bullets.size() < limit) {
    const std::size_t end = std::min(markdown.find('\n', start), markdown.size());
    const std::string_view piece = text::trimmed(std::string_view(markdown).substr(start, end - start));
    // Only the first character decides, and the mark stays in the kept line.
    if (!piece.empty() && (piece.front() == '-' || piece.front() == '*')) {
      bullets.push_back(prefix(piece, profileLineCharacters));
    }
    start = end + 1;
  }
  if (bullets.empty()) return {};
  // The header comes on top of the limit: a limit of 3 can return four strings.
  bullets.insert(bullets.begin(), std::string(profileHeader));
  return bullets;
}

std::vector<std::string> StyleProfileJournal::styleProfileContextLines(std::size_t limit) {
  if (d_.syntheticQAActive()) return {};
  const auto journal = this->journal();
  if (!journal) return {};
  const auto profile = journal->styleProfile();
  if (!profile || profile->markdown.empty()) return {};
  return contextLines(profile->markdown, limit);
}

}  // namespace roridud
